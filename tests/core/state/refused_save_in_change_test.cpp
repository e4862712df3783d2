// A store whose save is refused in the middle of a change across stores keeps what the change saved
// before (it stands in the change's staged files) and drops only the edit that was refused; the
// commit then puts that state in place, and memory and file agree.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/fixed_clock.hpp"
#include "support/recording_logger.hpp"
#include "support/store_write_faults.hpp"
#include "support/temp_dir.hpp"
#include "util/store_file.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;

// One store: its file, an edit saved as part of the change under a name, what memory (and the file
// read again) holds, as one text of the names present.
struct StoreCase {
  // One row for each store. The functions work through the pointers declared in the test, so open
  // has to run before edit, held or read_again is of use.
  const char* name;
  const char* file;
  std::function<void(const fs::path& dir)> open;
  std::function<bool(const std::string& name, util::store_file::Batch* change)> edit;  // false: refused
  std::function<std::string()> held;
  std::function<std::string(const fs::path& dir)> read_again;
};

// The order of steps is the same for each store: open, save one edit into the change, have the
// second refused, look at memory and disk, commit, look at the disk again.
TEST(RefusedSaveInAChange, KeepsWhatTheChangeSavedBeforeAndDropsOnlyTheRefusedEdit) {
  test::FixedClock clock;
  test::RecordingLogger log;
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  // Empty until the row's open fills them; the functions in the table hold them by reference and
  // so see the store opened last.
  std::unique_ptr<RuleSetStore> rule_sets;
  std::unique_ptr<SubSourceStore> sources;
  std::unique_ptr<StrategyStore> strategies;
  std::unique_ptr<SettingsStore> settings;
  // Writes the names as one text, "first;" after the first edit, so that a plain comparison shows
  // a missing, an extra or a reordered entry.
  auto set_names = [](RuleSetStore& s) {
    std::string out;
    for (const auto& e : s.list_rule_sets())
      if (!e.builtin) out += e.name + ";";
    return out;
  };
  auto source_names = [](SubSourceStore& s) {
    std::string out;
    for (const auto& x : s.list_sources()) out += x.name + ";";
    return out;
  };
  auto strategy_names = [](StrategyStore& s) {
    std::string out;
    for (const auto& x : s.list()) out += x.name + ";";
    return out;
  };
  const StoreCase cases[] = {
      {"rule sets", "rulesets.json", [&](const fs::path& dir) { rule_sets = std::make_unique<RuleSetStore>(dir, clock, log, secrets); },
       [&](const std::string& name, util::store_file::Batch* change) {
         RuleSetEntry e;
         e.id = "set_" + name;
         e.name = name;
         e.type = "LOCAL";
         return rule_sets->put_rule_set(e, change).ok();
       },
       [&] { return set_names(*rule_sets); },
       [&](const fs::path& dir) {
         // A second store on the same folder, which knows only what is on disk; the store under
         // test stays open with its own memory.
         RuleSetStore again(dir, clock, log, secrets);
         return set_names(again);
       }},
      {"sources", "subscription_sources.json",
       [&](const fs::path& dir) { sources = std::make_unique<SubSourceStore>(dir / "subscription_sources.json", clock, log, secrets); },
       [&](const std::string& name, util::store_file::Batch* change) {
         SubSource s;
         s.id = "src_" + name;
         s.name = name;
         s.url = "https://provider.example/" + name;
         // The outcome is not taken from this call but from whether the source is held afterwards,
         // so false from this edit means the refused source is already gone from memory.
         sources->upsert_source(s, change);
         return sources->get_source(s.id).has_value();
       },
       [&] { return source_names(*sources); },
       [&](const fs::path& dir) {
         SubSourceStore again(dir / "subscription_sources.json", clock, log, secrets);
         return source_names(again);
       }},
      {"strategies", "strategies.json", [&](const fs::path& dir) { strategies = std::make_unique<StrategyStore>(dir, log); },
       [&](const std::string& name, util::store_file::Batch* change) {
         Strategy s;
         s.id = "sg_" + name;
         s.name = name;
         s.kind = "selector";
         return strategies->upsert(s, change).ok();
       },
       [&] { return strategy_names(*strategies); },
       [&](const fs::path& dir) {
         StrategyStore again(dir, log);
         return strategy_names(again);
       }},
      {"settings", "settings.json", [&](const fs::path& dir) { settings = std::make_unique<SettingsStore>(dir, secrets, SettingsStore::Languages{}, log); },
       [&](const std::string& name, util::store_file::Batch* change) {
         // The name becomes part of the key, so the second edit adds a member of its own and
         // cannot overwrite the first.
         return settings->update_json({{"uiTheme_" + name, true}}, change).ok();
       },
       [&] {
         std::string out;
         // The settings hold many defaults besides, so only the two keys that the edits can add
         // are looked for.
         for (const char* k : {"uiTheme_first", "uiTheme_second"})
           if (settings->get().contains(k)) out += std::string(k) + ";";
         return out;
       },
       [&](const fs::path& dir) {
         SettingsStore again(dir, secrets, SettingsStore::Languages{}, log);
         std::string out;
         for (const char* k : {"uiTheme_first", "uiTheme_second"})
           if (again.get().contains(k)) out += std::string(k) + ";";
         return out;
       }},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.open(dir.path());
    // What a fresh store holds is taken as the base line, not assumed to be empty.
    const std::string before = c.held();
    {
      util::store_file::Batch change(dir.path());
      ASSERT_TRUE(c.edit("first", &change));
      const std::string first = c.held();
      // Without this an edit that changed nothing would let the later comparisons pass.
      ASSERT_NE(first, before);
      {
        // The fault is bound to this store's file and to this block. It has to end before the
        // commit below, which is expected to succeed.
        test::FailStoreWrites refused(EACCES, c.file);
        EXPECT_FALSE(c.edit("second", &change)) << "the save of the second edit is refused";
      }
      // Tells a refused edit apart from a rollback of the whole change, which would bring back the
      // state from before the first edit.
      EXPECT_EQ(c.held(), first) << "the first edit stays, the refused one is gone";
      // The first edit is saved only in the staged files so far, so a store opened now still reads
      // the old state.
      EXPECT_EQ(c.read_again(dir.path()), before) << "nothing is in place before the commit";
      ASSERT_TRUE(change.commit().ok());
      // The same text as in memory, so neither was the first edit lost nor did the refused one
      // reach the file.
      EXPECT_EQ(c.read_again(dir.path()), first) << "the commit puts in place what memory holds";
    }
  }
}

}  // namespace
}  // namespace zephlin

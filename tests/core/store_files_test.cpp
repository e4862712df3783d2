// Every store's file as it may be found at start: the forms a store reads, and those it cannot, which
// are moved aside as "<name>.corrupt-<stamp>" with their bytes, one warning logged, while the store
// starts empty and takes changes again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/fixed_clock.hpp"
#include "support/recording_logger.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"

namespace zephlin {
namespace {

namespace fs = std::filesystem;
using util::Json;

// Runs the stores through one table: stores() gives a file name, callbacks that open a store over
// a folder, and the contents to plant there. The test writes a content into a fresh folder before
// the store is opened, because opening is what moves or copies the file. It then compares the
// record count, the folder and the log with the table's row. Forms share the clock and the secret
// backend, but no folder or logger. Where a store has change_after, it is opened once more to show
// that it can write while the bytes set aside stay as they were.
enum class Aside { no, moved, copied };
// The count and the fate of the file are separate expectations: a rule set file without "presets"
// gives 1 and copied, while "{}" as subscription sources gives 0 and no.
struct Form {
  // Compared byte for byte with the file set aside. Built from a literal, it would end at the
  // first NUL byte, so a form with one needs an explicit length.
  std::string content;
  std::size_t loaded;  // records the store holds after reading it
  // With no, the file stays and nothing may be logged. With moved, the original name is gone; with
  // copied, both files exist. The last two expect exactly one warning.
  Aside set_aside;
};

struct StoreFiles {
  const char* store;
  // May name a subfolder, as the profile rows do; the file set aside is then looked for in that
  // subfolder.
  fs::path file;  // in the data folder
  // Opens the store over the folder and answers the records it read.
  std::function<std::size_t(const fs::path& dir, util::Logger& log)> open;
  std::vector<Form> forms;
  // After a file set aside: opens the store again, makes one change and answers the records a store
  // opened after it reads back. Not every store has one here.
  std::function<std::size_t(const fs::path& dir, util::Logger& log)> change_after = {};
};

// Built on the first call and kept until the program ends, so a store may hold the reference for
// as long as it lives.
test::FixedClock& clock() {
  static test::FixedClock c{std::chrono::system_clock::from_time_t(1714528800)};
  return c;
}

// Most openers build the store as a temporary that is gone once its count is returned, so a later
// open has to read from disk again. The profile rows have no list to count and turn "has a value"
// into 1 or 0.
std::vector<StoreFiles> stores() {
  // The lambdas capture this pointer by value: they run after stores() has returned, when a
  // reference to the local would dangle.
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  return {
      {"strategies", "strategies.json",
       [](const fs::path& d, util::Logger& l) { return StrategyStore(d, l).list().size(); },
       {
           {" \n[{\"name\":\"a\",\"kind\":\"k\",\"members\":[]}]\t\r\n", 1, Aside::no},
           {R"({"name":"a","kind":"k","members":[]})", 0, Aside::moved},
           {"\xEF\xBB\xBF[{\"name\":\"a\",\"kind\":\"k\",\"members\":[]}]", 1, Aside::no},  // a byte-order mark is skipped
           {R"([{"kind":"k","members":[]}])", 0, Aside::moved},  // its one record without a name
           {R"([] [])", 0, Aside::moved},
           {"[", 0, Aside::moved},
       }},
      {"nodes", "nodes.json",
       [secrets](const fs::path& d, util::Logger& l) { return node_store::load(d, secrets, l)->list_nodes().size(); },
       {
           {"{}", 0, Aside::moved},
           {"[1]", 0, Aside::moved},
           {"not json", 0, Aside::moved},
           {"[] []", 0, Aside::moved},
           {R"([{"id":"a","name":"n","type":"t","server":"s","port":1,"port":2}])", 0, Aside::moved},
           {std::string("[\"\xFF\"]"), 0, Aside::moved},
           {"", 0, Aside::moved},
       }},
      {"snapshots", "snapshots.json",
       [secrets](const fs::path& d, util::Logger& l) {
         // Declared ahead of the store, so that it outlives the temporary on the next line.
         test::SequenceIds ids;
         return SnapshotStore(d, secrets, l, clock(), ids).list().size();
       },
       {
           {R"({"snapshots":[]})", 0, Aside::moved},
           {R"([{"id":"s","at":"t","nodeCount":1}])", 0, Aside::moved},
           {R"([{"id":"s","id":"s","at":"t","nodeCount":1,"by":"b"}])", 0, Aside::moved},
           {R"([{"id":"s","at":"t","nodeCount":-1,"by":"b"}])", 0, Aside::moved},
           {R"([] [])", 0, Aside::moved},
           {"[", 0, Aside::moved},
       }},
      {"profile index", fs::path("profiles") / "index.json",
       [](const fs::path& d, util::Logger& l) { return ProfileStore(d, l).active_id().has_value() ? 1u : 0u; },
       {
           {R"({"active":"a","active":"b"})", 0, Aside::moved},
           {R"({"active":"custom"} 1)", 0, Aside::moved},
           {R"({"active":["custom"]})", 0, Aside::moved},
           {"nope", 0, Aside::moved},
       }},
      {"profile document", fs::path("profiles") / "custom.json",
       [](const fs::path& d, util::Logger& l) { return ProfileStore(d, l).load_profile("custom").has_value() ? 1u : 0u; },
       {
           {R"({"rules":[],"rules":[]})", 0, Aside::moved},
       }},
      {"templates", "templates.json",
       [](const fs::path& d, util::Logger& l) { return TemplateStore(d, l).list().size(); },
       {
           {"not json", 0, Aside::moved},
           {R"({"templates":[]})", 0, Aside::moved},
           {R"([{"id":"b","name":"B"}])", 0, Aside::moved},
           {R"([{"id":"a","name":"A","mode":"m","active":null}])", 0, Aside::moved},
           {R"([{"id":"a","id":"a","name":"A","mode":"m"}])", 0, Aside::moved},
           {R"([{"id":"../evil","name":"A","mode":"m"}])", 0, Aside::moved},
           {"\xff\xfe[]", 0, Aside::moved},
       }},
      {"rules", "rules.json",
       [](const fs::path& d, util::Logger& l) { return RuleStore(d, l).list_rules().size(); },
       {
           {R"([{"id":"b","value":"v"}])", 0, Aside::moved},  // its one element without type
           {R"([] x)", 0, Aside::moved},                      // text after the array
           {"\xFF\xFE", 0, Aside::moved},                     // not UTF-8
       }},
      // The settings start from their defaults: valid JSON that is not an object cannot be repaired by
      // any update either.
      {"settings", "settings.json",
       [secrets](const fs::path& d, util::Logger& l) {
         // The 56 in the forms is the size of the defaults, so a default added or removed changes
         // it in each settings form.
         return SettingsStore(d, secrets, [] { return std::vector<std::string>{}; }, l).get().size();
       },
       {
           {"", 56, Aside::moved},
           {"{\"a\":", 56, Aside::moved},
           {"{} x", 56, Aside::moved},
           {"[1,2]", 56, Aside::moved},
           {"null", 56, Aside::moved},
           {"\"text\"", 56, Aside::moved},
       }},
      {"network tests", "net_tests.json",
       [](const fs::path& d, util::Logger& l) { return net_test_store::NetTestStore(d, clock(), l).lock().size(); },
       {
           {"[1,2]", 0, Aside::moved},
           {"{\"a\": {", 0, Aside::moved},
           {"", 0, Aside::moved},
       },
       [](const fs::path& d, util::Logger& l) {
         // The temporary store is destroyed at the end of this statement, before the file is read
         // below.
         net_test_store::NetTestStore(d, clock(), l).put("x", Json::object());
         // Reads the file itself, not through a store. One entry, "x", gives 1; had the old
         // "[1,2]" still been there, the size would be 2, and parsing an empty file would throw.
         return Json::parse(test::read_file(d / "net_tests.json")).size();
       }},
      {"subscription sources", "subscription_sources.json",
       [](const fs::path& d, util::Logger& l) { return sub_source_store::load(d, clock(), l)->list_sources().size(); },
       {
           {"[]", 0, Aside::moved},
           {R"({"a":{"id":"a","name":"n"}})", 0, Aside::moved},
           {R"({"a":{"id":"a","name":"n","url":"u","nodeCount":-1}})", 0, Aside::moved},
           {R"({"a":{"id":"a","name":"n","url":"u","url":"v"}})", 0, Aside::moved},
           {"{", 0, Aside::moved},
           {"", 0, Aside::moved},
           {"{}", 0, Aside::no},  // an empty store, not a fault
       },
       [](const fs::path& d, util::Logger& l) {
         // Stays open to the end of the lambda, so the second load below finds the new source only
         // if upsert_source has already written it.
         auto store = sub_source_store::load(d, clock(), l);
         SubSource s;
         s.id = "new";
         s.name = "n";
         // Needed for the record to be read back: the forms above show a source without "url"
         // getting its file set aside.
         s.url = "u";
         s.sourceType = "subscription";
         s.autoUpdate = "off";
         s.updateChannel = "direct";
         store->upsert_source(s);
         auto now = store->list_sources();
         EXPECT_EQ(now.size(), 1u);
         // EXPECT_EQ carries on after a failure, so the empty case is guarded before now[0].
         // ASSERT_EQ cannot stand here, as it needs a function returning void.
         EXPECT_EQ(now.empty() ? "" : now[0].id, "new");
         return sub_source_store::load(d, clock(), l)->list_sources().size();
       }},
      {"rule sets", "rulesets.json",
       [](const fs::path& d, util::Logger& l) { return RuleSetStore(d, util::system_clock(), l).list_rule_sets().size(); },
       {
           {R"({"rule_sets":{},"presets":{}})", 0, Aside::no},
           {R"({"presets":{},"rule_sets":{"a":{"id":"a","name":"n","type":"LOCAL","entries":0,"autoUpdate":"off","channel":"direct","cached":false}},"default_preset_id":null,"junk":[1]})",
            1, Aside::no},
           {R"([{"a":{"id":"a","name":"n","type":"LOCAL","entries":0,"autoUpdate":"off","channel":"direct","cached":false}},{}])",
            1, Aside::no},
           {R"({"rule_sets":{"a":{"id":"a","name":"n","type":"LOCAL","entries":0,"autoUpdate":"off","channel":"direct","cached":false}}})",
            1, Aside::copied},  // no "presets": the sets are kept, the file copied aside
           {R"({"rule_sets":{},"presets":{}} x)", 0, Aside::moved},
           {"\xEF\xBB\xBF{\"rule_sets\":{},\"presets\":{}}", 0, Aside::no},  // a byte-order mark is skipped
           {R"([{}])", 0, Aside::moved},
           {R"({"rule_sets":{},"rule_sets":{},"presets":{}})", 0, Aside::moved},
           {R"({"rule_sets":[],"presets":{}})", 0, Aside::moved},
           {R"({"rule_sets":{"a":{"id":"a"}},"presets":{}})", 0, Aside::moved},
           {R"({"rule_sets":{},"presets":{"p":["p","n","m",[]]}})", 0, Aside::moved},
           {"", 0, Aside::moved},
       }},
  };
}

// An ASSERT that fails ends the whole test, leaving the remaining forms and stores unchecked; a
// failed EXPECT lets the loops go on.
TEST(StoreFiles, UnreadableFilesAreSetAsideAndTheStoreStartsEmpty) {
  for (const StoreFiles& s : stores()) {
    for (const Form& f : s.forms) {
      // Names the store and the content in any failure of this iteration, since the same lines run
      // for every form.
      SCOPED_TRACE(std::string(s.store) + ": " + f.content);
      // A new folder for each form, so a file set aside by an earlier one cannot disturb the count
      // of one below.
      test::TempDir d;
      const fs::path file = d / s.file;
      test::write_file(file, f.content);
      test::RecordingLogger log;
      EXPECT_EQ(s.open(d.path(), log), f.loaded);

      // Searched for beside the original: for "profiles/index.json" that is the profiles folder,
      // not the data folder.
      const auto aside = test::set_aside_files(file.parent_path(), file.filename().string());
      const bool set_aside = f.set_aside != Aside::no;
      // Fatal, because aside[0] is read further down and would be out of range on an empty list.
      ASSERT_EQ(aside.size(), set_aside ? 1u : 0u);
      // Also holds a readable file to silence: one logged line there fails the form. The count is
      // taken before change_after, which writes to the same logger.
      ASSERT_EQ(log.lines.size(), set_aside ? 1u : 0u);
      if (!set_aside) {
        EXPECT_TRUE(fs::exists(file));
        continue;
      }
      EXPECT_EQ(test::read_file(aside[0]), f.content);
      // The one check that tells copied from moved: both leave one file aside and one warning, but
      // only a copy leaves the original in place.
      EXPECT_EQ(fs::exists(file), f.set_aside == Aside::copied);
      EXPECT_EQ(log.lines[0].level, util::LogLevel::warn);
      // Kept where it is until the store writes a file of its own in its place.
      if (s.change_after) {
        // The store started empty, so one change must read back as exactly one record.
        EXPECT_EQ(s.change_after(d.path(), log), 1u);
      }
      // Compared a second time because change_after has opened the store and written since;
      // neither may touch the bytes kept aside.
      EXPECT_EQ(test::read_file(aside[0]), f.content);
    }
  }
}

}  // namespace
}  // namespace zephlin

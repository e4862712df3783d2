// One bad record in a store file found at start costs that record only: the others load, the fault
// is reported, the whole file is kept aside as it was, and the store's file is sound again after.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/state/list_salvage/list_salvage.hpp"
#include "util/json_parts.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/fixed_clock.hpp"
#include "support/store_fixture.hpp"
#include "util/json_limits.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;

// Gives the opening brackets, then as many closing ones: 3 gives [[[]]], an array three levels
// deep. The count must not be negative, since the cast to size_t would turn it into a huge length.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// Keeps the order of the records, so a comparison with {"g1", "g2"} checks order as well as
// presence. The ids are copied out, because the callers pass lists taken from a store that lives
// only for that one expression.
template <class Records>
std::vector<std::string> ids_of(const Records& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// How a file holds its records: list is an array, map an object keyed by id, and ruleset_sections
// an object whose "rule_sets" member is such a map beside the presets and the default preset.
enum class Layout { list, map, ruleset_sections };

// One row of the table of stores. Each call of open builds the store anew from the folder, so a
// second call stands for the next start of the program.
struct Store {
  const char* file;
  Layout layout;
  // A sound record with the given id.
  std::function<std::string(const std::string& id)> good;
  // Opens the store on dir and gives the ids it holds.
  std::function<std::vector<std::string>(const fs::path& dir, util::Logger& log)> open;
};

// The levels a record's own value sits under in its file.
int outer_levels(Layout l) { return l == Layout::ruleset_sections ? 2 : 1; }

// Pastes the record texts in as they are, so a text that is no JSON reaches the file unchanged. In
// a list the id argument is not used, as the record carries its own; in the other layouts it
// becomes the member name, as in {"g1": {...}}.
std::string file_text(Layout l, const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [id, text] : records) {
    if (!body.empty()) body += ",\n";
    body += l == Layout::list ? text : "\"" + id + "\": " + text;
  }
  if (l == Layout::list) return "[" + body + "]";
  if (l == Layout::map) return "{" + body + "}";
  // A record here sits inside the root object and inside "rule_sets", which is why outer_levels
  // gives 2 for this layout.
  return R"({"rule_sets": {)" + body + R"(}, "presets": {}, "default_preset_id": null})";
}

// Runs each store against each bad record and opens the same folder twice: the first start has to
// repair the file, the second has to find nothing left to repair.
TEST(StoreSalvage, OneBadRecordAmongGoodOnesCostsThatRecordOnly) {
  test::FixedClock clock;
  test::SequenceIds ids;
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  const std::vector<Store> stores = {
      {"rules.json", Layout::list,
       [](const std::string& id) { return R"({"id":")" + id + R"(","type":"t","value":"v"})"; },
       [](const fs::path& d, util::Logger& log) { return ids_of(RuleStore(d, log).list_rules()); }},
      {"strategies.json", Layout::list,
       [](const std::string& id) { return R"({"id":")" + id + R"(","name":"s","kind":"k","members":[]})"; },
       [](const fs::path& d, util::Logger& log) { return ids_of(StrategyStore(d, log).list()); }},
      {"templates.json", Layout::list,
       [](const std::string& id) { return R"({"id":")" + id + R"(","name":"T","mode":"m"})"; },
       [](const fs::path& d, util::Logger& log) { return ids_of(TemplateStore(d, log).list()); }},
      {"subscription_sources.json", Layout::map,
       [](const std::string& id) { return R"({"id":")" + id + R"(","name":"n","url":"u"})"; },
       [&clock](const fs::path& d, util::Logger& log) { return ids_of(sub_source_store::load(d, clock, log)->list_sources()); }},
      {"rulesets.json", Layout::ruleset_sections,
       [](const std::string& id) {
         return R"({"id":")" + id +
                R"(","name":"n","type":"LOCAL","entries":0,"autoUpdate":"off","channel":"direct","cached":false})";
       },
       [&clock](const fs::path& d, util::Logger& log) {
         std::vector<std::string> kept;
         // The list may also hold built-in entries, which do not come from the file; they are left
         // out so that the result can be compared with the two written ids.
         for (const auto& e : RuleSetStore(d, clock, log).list_rule_sets())
           if (!e.builtin) kept.push_back(e.id);
         return kept;
       }},
      {"nodes.json", Layout::list,
       [](const std::string& id) {
         return R"({"id":")" + id + R"(","name":"A","type":"trojan","server":"a.example","port":443})";
       },
       [&secrets](const fs::path& d, util::Logger& log) {
         return ids_of(node_store::load(d, secrets, log)->list_nodes());
       }},
      {"snapshots.json", Layout::list,
       [](const std::string& id) { return R"([")" + id + R"(",3,"t",0,"b"])"; },
       [&](const fs::path& d, util::Logger& log) { return ids_of(SnapshotStore(d, secrets, log, clock, ids).list()); }},
  };
  struct Bad {
    const char* what;
    std::function<std::string(int outer)> text;
  };
  // Snapshot records are arrays, so for that store these objects are also of another shape than
  // the good ones. In the last row the levels add up to the limit: with outer 1, one level around
  // the record, one for its own object and kDepthLimit - 2 arrays inside it.
  const std::vector<Bad> bads = {
      {"fields of the wrong type", [](int) { return std::string(R"({"id":"bad","name":[1],"type":[1]})"); }},
      {"a repeated key", [](int) { return std::string(R"({"id":"bad","id":"bad","name":"n"})"); }},
      {"not JSON", [](int) { return std::string(R"({"id":"bad","name":tru})"); }},
      // The file reaches exactly the limit through this record alone.
      {"nested too deep",
       [](int outer) { return R"({"id":"bad","x":)" + nested(util::kDepthLimit - outer - 1) + "}"; }},
  };
  for (const auto& store : stores) {
    for (const auto& bad : bads) {
      SCOPED_TRACE(std::string(store.file) + ", " + bad.what);
      // A fresh folder and logger for each pair, since the counts of log lines and of files set
      // aside below must belong to this pair alone.
      test::TempDir d;
      test::RecordingLogger log;
      // The bad record stands between the good ones, so g2 is found only if reading goes on behind
      // the fault.
      const std::string text = file_text(
          store.layout,
          {{"g1", store.good("g1")}, {"bad", bad.text(outer_levels(store.layout))}, {"g2", store.good("g2")}});
      test::write_file(d / store.file, text);

      // Opening alone does the repair; no save is called here, and the checks below look at what
      // this call left in the folder.
      EXPECT_EQ(store.open(d.path(), log), (std::vector<std::string>{"g1", "g2"}));
      // Stops the test on an empty log, because the next line reads the first entry.
      ASSERT_FALSE(log.lines.empty());
      EXPECT_NE(log.lines[0].message.find("1 records could not be read"), std::string::npos) << log.lines[0].message;
      auto aside = test::set_aside_files(d.path(), store.file);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(test::read_file(aside[0]), text) << "the whole file is kept as it was";

      // Written back without the bad record: the next start reads it whole, quietly.
      test::RecordingLogger again;
      EXPECT_EQ(store.open(d.path(), again), (std::vector<std::string>{"g1", "g2"}));
      // The message after << is evaluated only when the check fails, that is when there is an
      // entry, so lines[0] exists whenever it is read.
      EXPECT_TRUE(again.lines.empty()) << again.lines[0].message;
      // Still the one copy from the first start: a sound file is not set aside again.
      EXPECT_EQ(test::set_aside_files(d.path(), store.file).size(), 1u);
    }
  }
}

TEST(StoreSalvage, SplitFindsRecordsWithoutReadingThemAndRefusesABrokenWhole) {
  struct Case {
    const char* text;
    list_salvage::Shape shape;
    std::vector<std::string> parts;  // empty with ok=false: refused
    bool ok;
  };
  using S = list_salvage::Shape;
  const std::vector<Case> cases = {
      {" [ ] ", S::list, {}, true},
      {R"([1, "a,]\"", {"b":[}], tru])", S::list, {"1", R"("a,]\"")", R"({"b":[}])", "tru"}, true},
      {R"({"k": {"x":1}, "l\u0041": [2]})", S::map, {"k={\"x\":1}", "lA=[2]"}, true},
      {"[1, 2", S::list, {}, false},
      {R"(["open)", S::list, {}, false},
      {"[1 2]", S::list, {}, false},
      {"[1] x", S::list, {}, false},
      {R"({"k" 1})", S::map, {}, false},
      {"{1:2}", S::map, {}, false},
      {"{}", S::list, {}, false},
      {"", S::map, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = list_salvage::split(c.text, c.shape);
    ASSERT_EQ(parts.ok(), c.ok) << (parts.ok() ? "" : parts.error());
    if (!c.ok) continue;
    std::vector<std::string> got;
    // Joins key and text with "=" so that one list of strings checks both; a part without a key,
    // as in a list, is compared by its text alone.
    for (const auto& p : *parts) got.push_back(p.key.empty() ? std::string(p.text) : p.key + "=" + std::string(p.text));
    EXPECT_EQ(got, c.parts);
  }
}

// Where split refuses an unclosed whole such as "[1, 2", split_parts_to_end accepts one that
// merely stops early and gives what was complete by then.
TEST(StoreSalvage, AFileCutOffKeepsTheRecordsClosedBeforeTheCut) {
  struct Case {
    const char* text;
    list_salvage::Shape shape;
    std::vector<std::string> parts;
    // True when the text ended before the whole was closed, even if no part was lost, as in the
    // row that lacks only the last bracket.
    bool cut;
    bool ok = true;
  };
  using S = list_salvage::Shape;
  // An object or a string shows by its own closing mark that it is complete, so {"b":2} is kept at
  // the very end of the text, while 23 is not. A key whose value never came is dropped with it.
  const std::vector<Case> cases = {
      {"[1, 2]", S::list, {"1", "2"}, false},
      {R"([{"a":1}, {"b":2}, {"c":)", S::list, {R"({"a":1})", R"({"b":2})"}, true},
      {R"([{"a":1}, {"b":2})", S::list, {R"({"a":1})", R"({"b":2})"}, true},
      {"[1, 23", S::list, {"1"}, true},  // the last number may have lost digits
      {"[", S::list, {}, true},
      {R"({"k": "v", "l": "w)", S::map, {"k=\"v\""}, true},
      {R"({"k": "v", "l)", S::map, {"k=\"v\""}, true},
      {"[1 2]", S::list, {}, false, false},  // a fault before the end still refuses the whole
      {"{}", S::list, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto split = util::split_parts_to_end(c.text, c.shape);
    ASSERT_EQ(split.ok(), c.ok) << (split.ok() ? "" : split.error());
    if (!c.ok) continue;
    std::vector<std::string> got;
    for (const auto& p : split->parts)
      got.push_back(p.key.empty() ? std::string(p.text) : p.key + "=" + std::string(p.text));
    EXPECT_EQ(got, c.parts);
    EXPECT_EQ(split->cut, c.cut);
  }
}

}  // namespace
}  // namespace zephlin

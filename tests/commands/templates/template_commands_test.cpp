/*
 * Runs the template commands from import and preview through activation, rollback and deletion,
 * and compares each outcome with the stores and settings. Templates are parsed from a small
 * document and saved inactive, so routing appears only once a command applies one. Two helpers
 * carry most of the checks: one lists the active ids, the other counts the rules, strategies and
 * rule sets that name a template. Failures are provoked on disk, by a folder in place of a file or
 * by a hook that fails a write step, to tell a change that stands from one that is refused.
 */
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "util/store_file.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "core/templates/template_store/template_store.hpp"

namespace zephlin::test {
namespace {

// Adds seeding and two ways of looking at the stores to the node fixture.
class TemplateCommandsTest : public NodeCommandsTest {
 protected:
  // A stored template made from a small Clash document.
  std::string add_template(const std::string& id, const std::string& name, bool tun = false) {
    // One rule goes to a group, one uses the provider's rule set and the last is the catch-all, so
    // applying this fills all three stores that from_template counts.
    Json doc = Json::parse(R"({
      "proxy-groups": [{"name":"Proxy","type":"select","proxies":["A"]}],
      "rule-providers": {"ads": {"url": "https://rules.example/ads.srs"}},
      "rules": ["DOMAIN-SUFFIX,google.com,Proxy", "RULE-SET,ads,REJECT", "MATCH,DIRECT"]
    })");
    // Without the flag the document does not mention the adapter at all, which is different from
    // turning it off.
    if (tun) doc["tun"] = {{"enable", true}};
    auto rec = template_import::parse_template(doc, name, std::nullopt, std::nullopt, st().clock(), st().ids());
    EXPECT_TRUE(rec.ok());
    TemplateRecord r = rec.value();
    r.id = id;
    EXPECT_TRUE(st().template_store->upsert(r).ok());
    return id;
  }
  // Returns every active id, so comparing with a list of one also proves that no second template
  // is active.
  std::vector<std::string> active_ids() {
    std::vector<std::string> out;
    for (const auto& r : st().template_store->list())
      if (r.active) out.push_back(r.id);
    return out;
  }
  // Each comparison adds 0 or 1, and a record without a template link never matches. Zero
  // therefore means that no trace of the template is left in the routing.
  std::size_t from_template(const std::string& id) {
    std::size_t n = 0;
    for (const auto& r : st().rule_store->list_rules()) n += r.sourceTemplateId == id;
    for (const auto& s : st().strategy_store->list()) n += s.sourceTemplateId == id;
    for (const auto& s : st().ruleset_store->list_rule_sets()) n += s.sourceTemplateId == id;
    return n;
  }
};

TEST_F(TemplateCommandsTest, ImportAndPreviewReadWithoutStoring) {
  struct Row {
    Json input;
    const char* name;
    const char* mode;
    Json layers;
  };
  // The first row is YAML without a mode and gets the default name and "custom". In the second, a
  // mode that is a number also falls back to "custom", and a ruleLayers of null wins over the
  // rules beside it. The third keeps an empty mode as it is, takes the name from the input and
  // uses the rules as layers.
  const Row rows[] = {
      {{{"text", R"(rules: ["DOMAIN-SUFFIX,a.com,DIRECT", "MATCH,PROXY"])"}}, "Zephlin 路由模板", "custom",
       Json::array({"DOMAIN-SUFFIX,a.com,DIRECT", "MATCH,PROXY"})},
      {{{"text", R"({"mode": 3, "ruleLayers": null, "rules": [1]})"}, {"apply", true}}, "Zephlin 路由模板", "custom",
       nullptr},
      {{{"text", R"({"mode": "", "rules": [1]})"}, {"name", "mine"}}, "mine", "", Json::array({1})},
  };
  for (const auto& r : rows) {
    Json got = ok("import_template", {{"input", r.input}});
    EXPECT_EQ(got["ok"], true) << r.input.dump();
    EXPECT_EQ(got["template"]["name"], r.name) << r.input.dump();
    EXPECT_EQ(got["template"]["mode"], r.mode) << r.input.dump();
    EXPECT_EQ(got["template"]["ruleLayers"], r.layers) << r.input.dump();
    EXPECT_TRUE(got["error"].is_null());
  }
  // A failed import keeps the shape of a good answer, with empty values in place of the template.
  Json bad = ok("import_template", {{"input", {{"text", "{oops"}}}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["template"], Json::parse(R"({"name":"","mode":"","ruleLayers":[]})"));
  EXPECT_EQ(bad["error"].get<std::string>().rfind("JSON 解析失败: ", 0), 0u);
  // Texts that read but hold nothing a template is made of are no template.
  for (const char* text : {"   ", "[1,2]", "hello world", "name: x"}) {
    // Both commands must refuse with the same text, so a preview never accepts what an import
    // would turn down.
    for (const char* cmd : {"import_template", "preview_template"}) {
      Json none = ok(cmd, {{"input", {{"text", text}}}});
      EXPECT_EQ(none["ok"], false) << cmd << " " << text;
      EXPECT_EQ(none["error"], "内容不是路由模板：没有 mode、ruleLayers 或 rules") << cmd << " " << text;
    }
  }

  EXPECT_EQ(ok("preview_template", {{"input", {{"text", "mode: whitelist"}}}}),
            Json::parse(R"({"ok":true,"preview":{"mode":"whitelist"},"error":null})"));
  // The input may be an array here too, with the text as its first value.
  Json preview_bad = ok("preview_template", {{"input", Json::array({"{x"})}});
  EXPECT_EQ(preview_bad["preview"], Json::object());
  // Checked after all the calls, including the one that passed apply as true: this command only
  // reads.
  EXPECT_TRUE(st().template_store->list().empty());
}

TEST_F(TemplateCommandsTest, ActivateApplyAndRollback) {
  // With nothing stored, each command answers with a refusal in its result and does not fail as a
  // call.
  EXPECT_EQ(ok("apply_template"), Json::parse(R"({"error":"尚未导入或激活模板","ok":false})"));
  EXPECT_EQ(ok("rollback_template"), Json::parse(R"({"error":"没有可回滚的模板记录","ok":false})"));
  EXPECT_EQ(ok("activate_template", {{"input", {{"id", "tpl_none"}}}}),
            Json::parse(R"({"ok":false,"activeTemplateId":null,"error":"模板不存在","reloaded":false})"));

  // Set by the user before any template is applied, so that it can be seen to survive the
  // application.
  set_setting("strictLeakProtection", true);
  add_template("tpl_a", "A");
  add_template("tpl_b", "B", /*tun=*/true);
  Json a = ok("activate_template", {{"input", {{"id", "tpl_a"}}}});
  EXPECT_EQ(a, Json::parse(R"({"ok":true,"activeTemplateId":"tpl_a","error":null,"reloaded":false})"));
  EXPECT_EQ(active_ids(), std::vector<std::string>{"tpl_a"});
  EXPECT_GT(from_template("tpl_a"), 0u);
  EXPECT_EQ(labels().front(), "应用模板「A」");
  // Taken before the apply, of the routing it replaces: no template was active yet.
  {
    // The front of the list is the snapshot the activation has just taken.
    const Snapshot before = st().snapshot_store->list().front();
    auto copies = st().snapshot_store->read_copies(before);
    ASSERT_TRUE(copies.ok()) << copies.error();
    // All four copies must be there before the loops below dereference them.
    ASSERT_TRUE(copies->templates && copies->rule_sets && copies->rules && copies->strategies);
    for (const auto& t : *copies->templates) EXPECT_FALSE(t.active) << t.id;
    for (const auto& r : *copies->rules) EXPECT_FALSE(r.sourceTemplateId) << r.id;
  }
  // The document said nothing about the adapter or leak protection: the user's choice stays.
  EXPECT_EQ(st().settings_store->get()["strictLeakProtection"], true);
  // The document names no mode, yet applying it leaves this one in the settings.
  EXPECT_EQ(st().settings_store->get()["routingMode"], "whitelist");

  // The three rules count as two: one aims at Proxy and one at REJECT, while MATCH is the default.
  Json list = ok("list_templates");
  ASSERT_EQ(list["templates"].size(), 2u);
  EXPECT_EQ(list["templates"][0]["isCurrent"], true);
  EXPECT_EQ(list["templates"][0]["counts"]["rules"], 2);  // one classifier per non-default group
  EXPECT_EQ(list["templates"][1]["counts"]["ruleSets"], 1);
  EXPECT_TRUE(list["templates"][1]["sourceSubscriptionId"].is_null());

  // The second template was never active before this, so rolling back here applies the other
  // stored template and does not return to the state without one.
  Json rolled = ok("rollback_template");
  EXPECT_EQ(rolled["template"], Json::parse(R"({"id":"tpl_b","mode":"whitelist","name":"B"})"));
  EXPECT_EQ(active_ids(), std::vector<std::string>{"tpl_b"});
  EXPECT_EQ(from_template("tpl_a"), 0u);
  // This template's document does mention the adapter, so applying it changes the setting.
  EXPECT_EQ(st().settings_store->get()["tun"], true);
  // Without an id the command applies whichever template is active, which the rollback has just
  // changed.
  EXPECT_EQ(ok("apply_template")["template"]["id"], "tpl_b");
}

TEST_F(TemplateCommandsTest, FailedStoreSavesReachTheAnswer) {
  add_template("tpl_a", "A");
  // A folder where the rule list's file belongs: its save cannot rename over it.
  std::filesystem::create_directories(dir.path() / "rules.json");
  struct Row {
    const char* cmd;
    Json args;
  };
  // The order counts: apply_template takes no id and needs the template that the first row made
  // active.
  const Row rows[] = {
      {"activate_template", {{"input", {{"id", "tpl_a"}}}}},
      {"apply_template", Json::object()},
      {"switch_profile", {{"id", "recommended"}}},
  };
  // The change is journalled before the file fails to take its place: it stands (the next start puts
  // the rest in place), and the log says which file waits.
  for (const auto& r : rows) {
    // Cleared for each row, so a message left by an earlier command cannot satisfy this one.
    log.lines.clear();
    Json got = ok(r.cmd, r.args);
    EXPECT_EQ(got["ok"], true) << r.cmd << " " << got.dump();
    bool named = false;
    for (const auto& l : log.lines) named = named || l.message.find("rules.json") != std::string::npos;
    EXPECT_TRUE(named) << r.cmd;
  }
}

// The snapshot before an application is what makes it reversible: one that cannot be saved refuses
// the application, and nothing of the routing changes.
TEST_F(TemplateCommandsTest, AnApplicationWhoseSnapshotCannotBeSavedIsRefused) {
  add_template("tpl_a", "A");
  // Kept for comparing after each refusal; the whole list is compared, so a changed rule shows as
  // well as an added one.
  const auto rules = st().rule_store->list_rules();
  const auto snapshots = st().snapshot_store->list().size();
  struct Row {
    const char* cmd;
    Json args;
  };
  const Row rows[] = {
      {"activate_template", {{"input", {{"id", "tpl_a"}}}}},
      {"store_template", {{"input", {{"text", "mode: rule\nrules:\n  - MATCH,DIRECT\n"}, {"apply", true}}}}},
  };
  // A snapshot is written in two places, its list and its body, and failing either one has to be
  // enough to refuse.
  for (const char* where : {snapshot_store::kFileName, snapshot_store::kBodyFolder}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.cmd) + ", failing " + where);
      const std::string part = where;
      // A non-zero result makes the step fail with that error, here a full disk. It matches the
      // named file itself or a file directly inside the named folder, and lets all other writes
      // pass. The name is captured by value because the hook outlives this statement.
      util::store_file::set_step_hook_for_testing([part](const std::filesystem::path& path, util::store_file::Step step) {
        const bool snapshot = path.filename() == part || path.parent_path().filename() == part;
        return snapshot && step == util::store_file::Step::create_temporary ? ENOSPC : 0;
      });
      Json got = ok(r.cmd, r.args);
      // Removed before the checks, so that a failing expectation cannot leave it in force.
      util::store_file::set_step_hook_for_testing({});
      EXPECT_EQ(got["ok"], false) << got.dump();
      EXPECT_TRUE(got.value("error", "").starts_with("应用前的快照未能保存，模板未应用: ")) << got.dump();
      // No activation may slip through, neither of the seeded template nor of the one
      // store_template was given.
      EXPECT_TRUE(active_ids().empty());
      EXPECT_EQ(st().rule_store->list_rules(), rules);
      // An unchanged count shows that a half-written snapshot is not left in the list.
      EXPECT_EQ(st().snapshot_store->list().size(), snapshots);
    }
  }
}

TEST_F(TemplateCommandsTest, DeleteCases) {
  EXPECT_EQ(ok("delete_template", {{"input", {{"id", "tpl_none"}}}}), Json::parse(R"({"ok":false,"deleted":null,"error":"模板不存在: tpl_none"})"));
  add_template("tpl_a", "A");
  add_template("tpl_b", "B");
  add_template("tpl_c", "C");
  // Activating the middle one leaves a template on either side, so the two deletions that follow
  // cover both the inactive and the active case.
  ok("activate_template", {{"input", {{"id", "tpl_b"}}}});

  // Deleting a template that is not active keeps the active one.
  EXPECT_EQ(ok("delete_template", {{"input", {{"id", "tpl_c"}}}}), Json::parse(R"({"ok":true,"deleted":"tpl_c"})"));
  EXPECT_EQ(active_ids(), std::vector<std::string>{"tpl_b"});
  EXPECT_GT(from_template("tpl_b"), 0u);

  // Deleting the active one applies the first that is left.
  ok("delete_template", {{"input", {{"id", "tpl_b"}}}});
  EXPECT_EQ(active_ids(), std::vector<std::string>{"tpl_a"});
  EXPECT_EQ(from_template("tpl_b"), 0u);
  EXPECT_GT(from_template("tpl_a"), 0u);

  // With no template left to take over, the routing of the last one must go as well.
  ok("delete_template", {{"input", {{"id", "tpl_a"}}}});
  EXPECT_TRUE(st().template_store->list().empty());
  EXPECT_EQ(from_template("tpl_a"), 0u);
}

}  // namespace
}  // namespace zephlin::test

/*
 * Sends commands with unknown words, odd characters, out-of-range numbers and overlong texts, and
 * checks that the refusal names the argument at fault and that the stores stay as they were. Small
 * builders start from arguments that are accepted and overlay the one or two members a row wants
 * to spoil, so a refusal can be put down to those members. Tables of such rows go through one
 * shared check; the tests then read the stores directly, and most of them finish with a call that
 * must succeed, which shows that the base arguments were not the cause.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/node_commands_fixture.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"

namespace zephlin::test {
namespace {

using util::Json;
// One call that must fail. The field is looked for as a substring of the error text, so it can be
// a bare member name or a path such as conditions[1].type, which also pins down the element at
// fault.
struct Row {
  const char* cmd;
  Json args;
  const char* field;  // the message names it
};

class BadValuesTest : public NodeCommandsTest {
 protected:
  // Each row is refused with a message naming its field.
  void expect_refused(const std::vector<Row>& rows) {
    // EXPECT rather than ASSERT, so a failing row does not hide the rows after it; the failure
    // text carries command, arguments and error, since the table gives no other hint of which row
    // it was.
    for (const Row& r : rows) {
      const std::string e = err(r.cmd, r.args);
      EXPECT_NE(e.find(r.field), std::string::npos) << r.cmd << " " << r.args.dump() << " → " << e;
    }
  }
};

// Overlays extra on a valid domain rule: rule({{"type", "port"}, {"value", "0"}}) gives {"rule":
// {"type": "port", "value": "0"}}. The overlay is shallow, so a nested value replaces its whole
// member. rule({}) passes a null Json, over which the loop runs zero times, and the valid base
// comes out unchanged.
Json rule(Json extra) {
  Json r = {{"type", "domain"}, {"value", "a.com"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return {{"rule", r}};
}

TEST_F(BadValuesTest, RulesRefuseValuesTheirTypeDoesNotTake) {
  expect_refused({
                            {"upsert_rule", rule({{"type", "no_such_type"}}), "type"},
                            {"upsert_rule", rule({{"action", "fly"}}), "action"},
                            {"upsert_rule", rule({{"value", "  "}}), "value"},
                            {"upsert_rule", rule({{"type", "ip_cidr"}, {"value", "999.1.1.1/99"}}), "value"},
                            {"upsert_rule", rule({{"type", "ip_cidr"}, {"value", "10.0.0.0/33"}}), "value"},
                            {"upsert_rule", rule({{"value", "a b.com"}}), "value"},
                            {"upsert_rule", rule({{"type", "port"}, {"value", "0"}}), "value"},
                            {"upsert_rule", rule({{"logic", "xor"}}), "logic"},
                            {"upsert_rule", rule({{"name", std::string("a\0b", 3)}}), "name"},
                            {"upsert_rule", rule({{"value", std::string(5000, 'a')}}), "value"},
                            {"upsert_rule",
                             rule({{"conditions", Json::array({Json{{"type", "domain"}, {"value", "a.com"}},
                                                               Json{{"type", "bad"}, {"value", "x"}}})}}),
                             "conditions[1].type"},
                            {"update_rules", {{"rules", Json::array({rule({})["rule"], rule({{"action", "x"}})["rule"]})}},
                             "rules[1]"},
                            {"upsert_service_policy", {{"service", "s"}, {"mode", std::string("a\0b", 3)}}, "mode"},
                        });
  // The update_rules row puts a good rule before the bad one, so an empty store also shows that
  // the list was refused as a whole and its good part was not kept.
  EXPECT_TRUE(st().rule_store->list_rules().empty());

  // What the types do take.
  ok("upsert_rule", rule({{"type", "ip_cidr"}, {"value", "fd00::/8"}, {"action", "direct"}}));
  // A leading dot and characters outside ASCII are fine in a suffix, in contrast to the space
  // inside "a b.com", which is refused above.
  ok("upsert_rule", rule({{"type", "domain_suffix"}, {"value", ".例子.cn"}, {"action", "block"}}));
  // The type may also be given by the Chinese word for port.
  ok("upsert_rule", rule({{"type", "端口"}, {"value", "443"}, {"action", "proxy"}}));
  // The three rules carry no id, and still they must end up as three entries rather than replace
  // one another.
  EXPECT_EQ(st().rule_store->list_rules().size(), 3u);
}

// The same overlay for a remote set, wrapped under "input". An explicit nullptr does not remove
// the member: rule_set({{"url", nullptr}}) sends a url that is null.
Json rule_set(Json extra) {
  Json r = {{"name", "s"}, {"type", "REMOTE"}, {"url", "https://example.com/s.srs"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return {{"input", r}};
}

TEST_F(BadValuesTest, RuleSetsRefuseUnknownWordsAndUrls) {
  // The store may hold sets of its own from the start, so the test compares with this count
  // instead of with zero.
  const auto before = st().ruleset_store->list_rule_sets().size();
  expect_refused({
                            {"add_rule_set", rule_set({{"type", "NONSENSE"}}), "type"},
                            {"add_rule_set", rule_set({{"url", nullptr}}), "url"},
                            {"add_rule_set", rule_set({{"url", "file:///etc/passwd"}}), "url"},
                            {"add_rule_set", rule_set({{"url", "https://"}}), "url"},
                            {"add_rule_set", rule_set({{"autoUpdate", "-5h"}}), "autoUpdate"},
                            {"add_rule_set", rule_set({{"channel", "moon"}}), "channel"},
                            {"add_rule_set", rule_set({{"name", ""}}), "name"},
                            {"add_rule_set", rule_set({{"name", std::string(10000, 'n')}}), "name"},
                            {"add_rule_set", rule_set({{"url", "https://e.com/" + std::string(9000, 'u')}}), "url"},
                        });
  EXPECT_EQ(st().ruleset_store->list_rule_sets().size(), before);
  // The untouched base is accepted, so the refusals above came from the overlaid members.
  ok("add_rule_set", rule_set({}));
  EXPECT_EQ(st().ruleset_store->list_rule_sets().size(), before + 1);
}

// A local set's text must read as a rule set; the stored text stays as it was when it does not.
TEST_F(BadValuesTest, ALocalSetTakesOnlyTextThatIsARuleSet) {
  // A local set is added without url or text; its text arrives later through update_rule_set.
  ok("add_rule_set", {{"input", {{"name", "mine"}, {"type", "LOCAL"}}}});
  std::string id;
  // The id is looked up by name in the store, and the updates below need it.
  for (const auto& e : st().ruleset_store->list_rule_sets())
    if (e.name == "mine") id = e.id;
  ASSERT_FALSE(id.empty());
  // One text mixing the accepted forms: a comment, a payload header with a quoted list item,
  // TYPE,value lines, a value with a space in it and a bare address range.
  const std::string good = "# mine\npayload:\n  - '+.ads.example'\nDOMAIN-SUFFIX,track.example\nPROCESS-NAME,Google Chrome\n10.0.0.0/8\n";
  EXPECT_EQ(ok("update_rule_set", {{"id", id}, {"input", {{"content", good}}}}), Json({{"ok", true}}));
  struct Bad {
    std::string content;
    const char* line;  // the message names it
  };
  const std::vector<Bad> bad = {
      {"this is not a rule set", "第 1 行"},
      {"DOMAIN,a.example\n<html><body>Not found</body></html>\n", "第 2 行"},
      {"DOMAIN,a.example\nDOMAIN,\n", "第 2 行"},
      {"a.example\n,b.example\n", "第 2 行"},
  };
  for (const Bad& b : bad) {
    const std::string e = err("update_rule_set", {{"id", id}, {"input", {{"content", b.content}}}});
    EXPECT_NE(e.find("content"), std::string::npos) << e;
    EXPECT_NE(e.find(b.line), std::string::npos) << e;
  }
  // The text must come back byte for byte, comment line included. A set without content would
  // yield "" here and fail the comparison.
  EXPECT_EQ(st().ruleset_store->get_rule_set_content(id).value_or(""), good);
}

// Wraps the overlaid node in a list of one, the shape import_nodes takes. The base has an id of
// its own, n1, which the strategy test relies on.
Json node(Json extra) {
  Json n = {{"id", "n1"}, {"name", "n"}, {"type", "socks"}, {"server", "1.2.3.4"}, {"port", 1080}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return {{"nodes", Json::array({n})}};
}

TEST_F(BadValuesTest, ImportedNodesNeedAServerAPortAndAPlainId) {
  expect_refused({
                            {"import_nodes", node({{"port", 0}}), "port"},
                            {"import_nodes", node({{"type", "/etc/passwd"}}), "type"},
                            {"import_nodes", node({{"server", ""}}), "server"},
                            {"import_nodes", node({{"id", "../../x"}}), "id"},
                            {"import_nodes", node({{"id", std::string("a\0b", 3)}}), "id"},
                            {"import_nodes", node({{"name", std::string(2000, 'n')}}), "name"},
                        });
  EXPECT_TRUE(node_ids().empty());
  // Labels belong to snapshots, as create_snapshot further down shows: a refused import must not
  // leave a snapshot behind either.
  EXPECT_TRUE(labels().empty());
  ok("import_nodes", node({}));
  EXPECT_EQ(node_ids().size(), 1u);
}

TEST_F(BadValuesTest, StrategiesNeedAKnownKindAndMembersThatExist) {
  // The base strategy refers to node n1, so the node has to exist first; otherwise every row would
  // already fail on its member.
  ok("import_nodes", node({}));
  // The members list is replaced as a whole by an overlay, so the rows with a ghost or a wish
  // still have one member, and the path in the message has index 0.
  auto strategy = [](Json extra) {
    Json s = {{"name", "S"}, {"kind", "selector"}, {"members", Json::array({Json{{"type", "exit"}, {"ref", "n1"}}})}};
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    // Json is spelled out because a lambda without a declared return type cannot deduce one from a
    // braced list.
    return Json{{"strategy", s}};
  };
  const auto before = st().strategy_store->list().size();
  expect_refused({
                            {"update_strategy", strategy({{"kind", "teleport"}}), "kind"},
                            {"update_strategy", strategy({{"members", Json::array({Json{{"type", "exit"}, {"ref", "ghost"}}})}}),
                             "members[0].ref"},
                            {"update_strategy", strategy({{"members", Json::array({Json{{"type", "wish"}, {"ref", "n1"}}})}}),
                             "members[0].type"},
                            {"update_strategy", strategy({{"priority", -1}}), "priority"},
                            {"update_strategy", strategy({{"name", std::string("S\0", 2)}}), "name"},
                        });
  EXPECT_EQ(st().strategy_store->list().size(), before);
  ok("update_strategy", strategy({}));
  EXPECT_EQ(st().strategy_store->list().size(), before + 1);
}

TEST_F(BadValuesTest, SettingsRefuseBadKeysAndValues) {
  // An empty key gives the message nothing to quote and an array patch has no key at all, so these
  // two rows look for 设置项名称 (setting name) and JSON 对象 (JSON object) instead.
  expect_refused({
                            {"update_settings", {{"patch", {{"", 1}}}}, "设置项名称"},
                            {"update_settings", {{"patch", {{"__proto__", 1}}}}, "__proto__"},
                            {"update_settings", {{"patch", {{"dnsCache", -1}}}}, "dnsCache"},
                            {"update_settings", {{"patch", {{"coreLogLevel", std::string("in\0fo", 5)}}}}, "coreLogLevel"},
                            {"update_settings", {{"patch", {{"coreLogLevel", "loud"}}}}, "coreLogLevel"},
                            {"update_settings", {{"patch", Json::array({1})}}, "JSON 对象"},
                        });
  // A fresh read of the settings: after the refused patches both keys still have the values they
  // had before. The object is const, so indexing it inserts nothing, and both keys have to be
  // present.
  const Json s = st().settings_store->get();
  EXPECT_FALSE(s.contains("__proto__"));
  EXPECT_EQ(s["dnsCache"], 0);
  EXPECT_EQ(s["coreLogLevel"], "info");
}

// Texts get a limit fitting their use; one byte past it is refused and nothing is kept.
TEST_F(BadValuesTest, TextsPastTheirLimitAreRefused) {
  // 257 is one more than the 256 bytes accepted at the end of this test. The url comes to 8214
  // bytes, 14 of prefix and 8200 of filling.
  const std::string name(257, 'n'), url = "https://e.com/" + std::string(8200, 'u'), id(201, 'i');
  expect_refused({
      {"create_snapshot", {{"label", name}}, "label"},
      {"upsert_outbound_preset", {{"input", {{"name", name}, {"mode", "select"}, {"nodeIds", Json::array()}}}}, "name"},
      {"upsert_outbound_preset", {{"input", {{"name", "p"}, {"mode", "select"}, {"nodeIds", Json::array({id})}}}},
       "nodeIds[0]"},
      {"fetch_subscription", {{"input", {{"url", url}}}}, "url"},
      {"fetch_subscription_url", {{"url", url}}, "url"},
      {"upsert_rule", rule({{"name", name}}), "name"},
      {"upsert_rule", rule({{"id", id}}), "id"},
      {"import_nodes", node({{"server", std::string(254, 's')}}), "server"},
      {"add_rule_set", rule_set({{"name", name}}), "name"},
  });
  // Every text of every command has a limit: ids anywhere in the arguments, and everything else at
  // most a document.
  expect_refused({
      {"activate_template", {{"input", {{"id", id}}}}, "input.id"},
      {"delete_template", {{"input", {{"id", id}}}}, "input.id"},
      {"update_rules", {{"rules", Json::array({{{"id", "r"}, {"type", "domain"}, {"value", "a.com"}, {"sourceTemplateId", id}}})}},
       "rules[0].sourceTemplateId"},
      {"import_template", {{"input", {{"text", std::string(8 * 1024 * 1024 + 1, 'x')}}}}, "input.text"},
  });
  // The sign-in fields never reach the service when they are too long.
  const std::string long_email = std::string(250, 'e') + "@x.example";
  // Apart from the one long text the arguments are well formed, for example a proper pairing code
  // beside the long name, so nothing else can be the reason for the refusal. The e-mail has 260
  // bytes: 250 plus the 10 of its domain part.
  const std::vector<std::pair<std::string, Json>> sign_in = {
      {"auth_send_otp", {{"email", long_email}}},
      {"auth_verify_otp", {{"email", "a@x.example"}, {"token", std::string(300, '1')}}},
      {"auth_sign_in", {{"input", {{"email", "a@x.example"}, {"password", std::string(2000, 'p')}}}}},
      {"auth_sign_in", {{"input", {{"email", "a@x.example"}, {"password", "pw"}, {"name", name}}}}},
      {"anon_recover", {{"code", std::string(300, 'c')}}},
      {"auth_google_login", {{"name", name}}},
      {"pair_device", {{"input", {{"code", "ABCD-EFGH"}, {"name", name}}}}},
  };
  // These commands report a refusal inside a normal answer, with ok false and a message, so the
  // helper for successful calls is used and not err. The message must contain 过长, too long; a
  // missing message reads as "" and fails.
  for (const auto& [cmd, args] : sign_in) {
    const Json r = ok(cmd, args);
    EXPECT_EQ(r["ok"], false) << cmd << " " << r.dump();
    EXPECT_NE(r.value("message", "").find("过长"), std::string::npos) << cmd << " " << r.dump();
  }
  EXPECT_TRUE(labels().empty());
  EXPECT_TRUE(st().ruleset_store->list_presets().empty());
  // At the limit still taken.
  ok("create_snapshot", {{"label", std::string(256, 'n')}});
  // One label in total: the accepted snapshot, and none from the refused calls before it.
  EXPECT_EQ(labels().size(), 1u);
}

}  // namespace
}  // namespace zephlin::test

/*
 * Runs whole template documents through parse_template and checks the record that comes out: its
 * mode, id and the layer document with features, imported lists, warnings and migration report. A
 * fixed clock and a sequential id source keep the ids repeatable. Most tests go through one helper
 * that parses a document and hands back the record. The last test passes such records on to
 * features(), which turns them into settings and leaves out switches that were merely defaulted.
 */
#include "core/templates/template_import/template_parse.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/templates/template_import/template_features.hpp"
#include "support/fixed_clock.hpp"

namespace zephlin::template_import {
namespace {

using util::Json;

// layers() returns a reference into rec, so it is valid only while this object lives; tests keep
// the Parsed value in a local before holding on to the layers.
struct Parsed {
  TemplateRecord rec;
  const Json& layers() const { return rec.ruleLayers.get(); }
};

Parsed parse(const Json& doc, const std::string& name = "t") {
  auto clock = test::FixedClock::at_ms(1700000000123);
  test::SequenceIds ids;
  auto r = parse_template(doc, name, std::nullopt, std::nullopt, clock, ids);
  // ASSERT_TRUE cannot be used in a function that returns a value. A failed parse is therefore
  // recorded here and the caller goes on with an empty record.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return {r.ok() ? r.value() : TemplateRecord{}};
}

// A list, a text and null each fail with the same message; an empty object, by contrast, is a
// valid template.
TEST(TemplateParse, NotAnObjectFails) {
  auto clock = test::FixedClock::at_ms(0);
  test::SequenceIds ids;
  for (const Json& doc : {Json::array(), Json("x"), Json(nullptr)}) {
    auto r = parse_template(doc, "t", std::nullopt, std::nullopt, clock, ids);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "模板必须是 YAML/JSON 对象");
  }
}

TEST(TemplateParse, EmptyDocument) {
  auto p = parse(Json::object());
  EXPECT_EQ(p.rec.mode, "whitelist");
  EXPECT_FALSE(p.rec.active);
  // The middle part is the clock's milliseconds in base 36: 1700000000123 is loyw3v5n. The tail
  // comes from the id source.
  EXPECT_EQ(p.rec.id, "tpl_loyw3v5n_0000");
  const Json& l = p.layers();
  EXPECT_EQ(l["features"], Json::parse(R"({"dnsSplit":true,"fakeIp":false,"sniff":true,
                                           "strictLeakProtection":false,"tun":false})"));
  // The ten layers are present even when the document states nothing, and the catch-all with
  // priority 100 comes last.
  EXPECT_EQ(l["ruleLayers"].size(), 10u);
  EXPECT_EQ(l["ruleLayers"][9], Json::parse(R"({"enabled":true,"id":"layer_100","name":"最终兜底","priority":100})"));
  EXPECT_TRUE(l["importedRules"].empty());
  EXPECT_TRUE(l["importedRuleSets"].empty());
  EXPECT_TRUE(l["importedStrategies"].empty());
  // Each kind of content that was not found has its own warning, in the fixed order groups,
  // providers, rules.
  EXPECT_EQ(l["warnings"][0], "未发现 Clash 流策略组");
  EXPECT_EQ(l["warnings"][1], "未发现 rule-providers");
  EXPECT_EQ(l["warnings"][2], "未发现内置 rules");
  EXPECT_TRUE(l["sourceSubscriptionId"].is_null());
  EXPECT_EQ(l["platform"], "generic");
}

TEST(TemplateParse, ModeFeaturesAndPlatformTable) {
  struct Row {
    const char* doc;
    const char* name;
    const char* key;  // in features, or "mode", or "platform"
    Json want;
  };
  // When respect-rules is present it hides follow-rule even if it is no boolean, so "yes" leaves
  // dnsSplit at its default of true. The fake-ip mode is compared with case, the template name
  // without. An enabled tun also turns on strictLeakProtection, and a name holding both a phone
  // and a computer word counts as mobile.
  const Row rows[] = {
      {R"({"mode":"Direct"})", "t", "mode", "blacklist"},
      {R"({"mode":"Global"})", "t", "mode", "whitelist"},
      {R"({"mode":1})", "t", "mode", "whitelist"},
      {R"({"dns":{"respect-rules":false,"follow-rule":true}})", "t", "dnsSplit", false},
      {R"({"dns":{"respect-rules":"yes","follow-rule":false}})", "t", "dnsSplit", true},
      {R"({"dns":{"follow-rule":false}})", "t", "dnsSplit", false},
      {R"({"dns":{"enhanced-mode":"FAKE-IP"}})", "t", "fakeIp", false},
      {R"({"dns":{"enhanced-mode":"fake-ip"}})", "t", "fakeIp", true},
      {R"({"dns":5})", "t", "dnsSplit", true},
      {R"({"tun":{"enable":true}})", "t", "strictLeakProtection", true},
      {R"({"tun":{"enable":"true"}})", "t", "tun", false},
      {R"({"sniffer":{"enable":false}})", "t", "sniff", false},
      {R"({"sniffer":0})", "t", "sniff", true},
      {"{}", "我的手机电脑", "platform", "mobile"},
      {"{}", "My IPHONE", "platform", "mobile"},
      {"{}", "桌面版", "platform", "desktop"},
  };
  for (const auto& r : rows) {
    auto p = parse(Json::parse(r.doc), r.name);
    // The key selects where to look: the record's mode, the platform in the layers, or one entry
    // of the features.
    Json got = std::string(r.key) == "mode"       ? Json(p.rec.mode)
               : std::string(r.key) == "platform" ? p.layers()["platform"]
                                                  : p.layers()["features"][r.key];
    EXPECT_EQ(got, r.want) << r.doc << " " << r.key;
  }
}

TEST(TemplateParse, GroupsProvidersRulesAndRaw) {
  auto p = parse(Json::parse(R"({
    "proxies": [{"name":"HK","type":"ss","password":"pw"}],
    "secret": "controller-secret",
    "proxy-groups": ["junk", {"name":"Proxy","type":"select","proxies":["HK",3,null]}, {"proxies":"HK"}, {"name":""}],
    "rule-providers": {"b": {"url": "https://rules.example/b.yaml?token=abc"}, "a": {"behavior":"domain"}},
    "rules": ["DOMAIN-SUFFIX,google.com,Proxy", 7, "MATCH,Proxy"],
    "dns": {"enable": true}
  })"));
  const Json& l = p.layers();
  // The text entry "junk" is dropped, while the three objects stay even without a usable name.
  ASSERT_EQ(l["importedStrategies"].size(), 3u);
  // Members that are not text keep their place as empty texts, so the list has the length it has
  // in the document.
  EXPECT_EQ(l["importedStrategies"][0], Json::parse(R"({"kind":"select","name":"Proxy","nodeNames":["HK","",""]})"));
  // A missing name gets the placeholder and a missing type becomes "select". The text "HK" in
  // place of a list gives no members. An empty name, as in the next entry, is kept and not
  // replaced.
  EXPECT_EQ(l["importedStrategies"][1], Json::parse(R"({"kind":"select","name":"未命名流策略组","nodeNames":[]})"));
  EXPECT_EQ(l["importedStrategies"][2]["name"], "");
  EXPECT_EQ(l["warnings"][0], "发现 3 个 Clash 流策略组，需映射为 Zephlin 服务策略");
  EXPECT_EQ(l["warnings"][1], "发现 2 个远程规则集，需在规则集页确认更新");
  EXPECT_EQ(l["warnings"][2], "发现 3 条内置流分类");
  ASSERT_EQ(l["importedRuleSets"].size(), 2u);
  // Providers come in key order, so "a" is first although the document has "b" first; a missing
  // url is stored as null.
  EXPECT_EQ(l["importedRuleSets"][0], Json::parse(R"({"action":"proxy","name":"a","url":null})"));
  EXPECT_EQ(l["importedRuleSets"][1]["name"], "b");
  // A rule that is not text is still imported and counted, with its raw value unchanged.
  EXPECT_EQ(l["importedRules"][1], Json::parse(R"({"raw":7,"source":"route-template"})"));
  // The node list and every credential stay out of the stored copy of the document.
  EXPECT_FALSE(l["raw"].contains("proxies"));
  EXPECT_FALSE(l["raw"].contains("secret"));
  EXPECT_FALSE(l["raw"]["rule-providers"]["b"].contains("url"));
  EXPECT_TRUE(l["raw"].contains("dns"));
  EXPECT_EQ(l["raw"]["rules"].size(), 3u);
  EXPECT_TRUE(l["semanticGroups"].is_array());
  EXPECT_FALSE(l["semanticGroups"].empty());
  for (const auto& g : l["semanticGroups"]) EXPECT_GE(g["priority"].get<int>(), 1);
}

// The rules are classified against the document's group names: the non-empty "name" texts of its object
// entries; a "rules" member that is no list gives no rules.
TEST(TemplateParse, RulesMeetTheDocumentsGroupNames) {
  // Only "Proxy" counts as a group name here. "Streaming" is a bare text, not an object with a
  // name, so the rule that targets it has to be confirmed.
  auto p = parse(Json::parse(R"({
    "proxy-groups": [{"name": "Proxy"}, {"name": ""}, {"name": 5}, "Streaming"],
    "rules": ["DOMAIN,a.com,Proxy", "DOMAIN,b.com,Streaming"]
  })"));
  const Json& report = p.layers()["migrationReport"];
  EXPECT_EQ(report["totalClashRules"], 2);
  ASSERT_EQ(report["confirmationItems"].size(), 1u);
  // Lines are counted from 1, so the second rule is reported as 2.
  EXPECT_EQ(report["confirmationItems"][0]["line"], 2);
  EXPECT_EQ(report["confirmationItems"][0]["raw"], "DOMAIN,b.com,Streaming");
  EXPECT_EQ(parse(Json::parse(R"({"rules": {"a": 1}})")).layers()["migrationReport"]["totalClashRules"], 0);
}

TEST(TemplateParse, IdsWithinOneMillisecondDifferInTheirTail) {
  auto clock = test::FixedClock::at_ms(1);
  test::SequenceIds ids;
  EXPECT_EQ(template_id(clock, ids), "tpl_1_0000");
  auto before_epoch = test::FixedClock::at_ms(-5);
  // A time before the epoch is clamped to 0, so the id never holds a minus sign.
  EXPECT_EQ(template_id(before_epoch, ids).substr(0, 6), "tpl_0_");
  // Gives a different start on the first call than on later ones. The clock stands still, so only
  // the tail can tell the two ids apart.
  struct Hex final : util::IdSource {
    int n = 0;
    std::string uuid() override { return n++ ? "abcd1234-0000-4000-8000-000000000000" : "ffff-0000"; }
  } hex;
  EXPECT_NE(template_id(clock, hex), template_id(clock, hex));
}

TEST(TemplateFeatures, OnlyStatedSwitchesReachTheSettings) {
  auto said_nothing = parse(Json::object(), "t").rec;
  // The parser did fill in defaults such as sniff and dnsSplit, but since the document never
  // stated them they must not override existing settings.
  EXPECT_EQ(features(said_nothing).json(), (Json{{"routingMode", "whitelist"}}));

  auto stated = parse(Json::parse(R"({"mode":"direct","dns":{"enhanced-mode":"fake-ip","respect-rules":false},
                                      "tun":{"enable":false},"sniffer":{"enable":false}})"))
                    .rec;
  // One stated switch can set two settings: fake-ip gives dnsFakeIp and dnsHijack, and the tun
  // switch also gives strictLeakProtection.
  EXPECT_EQ(features(stated).json(), Json::parse(R"({"dnsFakeIp":true,"dnsHijack":true,"dnsSplit":false,
      "routingMode":"blacklist","sniffEnabled":false,"strictLeakProtection":false,"tun":false})"));

  // A record made elsewhere, with no list of stated switches: its boolean switches apply, others not.
  TemplateRecord other;
  other.mode = "custom";
  // Only fakeIp is a boolean under a known key. The text "true", the number 1 and the key
  // sniffEnabled are passed over.
  other.ruleLayers = util::JsonValue(Json::parse(R"({"features":{"fakeIp":true,"sniff":"true","tun":1,
                                                                  "sniffEnabled":false}})"));
  EXPECT_EQ(features(other).json(), Json::parse(R"({"dnsFakeIp":true,"dnsHijack":true,"routingMode":"custom"})"));
  other.ruleLayers = util::JsonValue(Json::array());
  EXPECT_EQ(features(other).json(), (Json{{"routingMode", "custom"}}));
}

}  // namespace
}  // namespace zephlin::template_import

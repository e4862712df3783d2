// The rule-set and preset commands through the dispatch: argument tables with their exact texts and
// the replies.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

// Runs a headless app on a temporary directory with a fake HTTP client. Tests send commands
// through call() when they want to look into the answer and through reply() when the exact text
// matters, and use st() to check or seed the stores behind the commands.
class RuleSetCommandsTest : public ::testing::Test {
 protected:
  RuleSetCommandsTest() {
    AppServices s = test::test_services(dir.path(), &log);
    // The client must be swapped in before the services are moved into Headless. The fixture keeps
    // its own shared pointer, so a test can still ask how many requests were made.
    s.http = http;
    h = std::make_unique<app::Headless>(std::move(s));
  }
  AppState& st() { return h->state(); }
  // Going through text turns the app's JSON type into nlohmann::json, which sorts object keys.
  // Comparisons on this result therefore ignore key order; use reply() or the raw h->call() where
  // the order is part of the check.
  json call(const std::string& cmd, const json& args = json::object()) {
    return json::parse(util::dump_compact(h->call(cmd, args)));
  }
  // The reply as the front end receives it, compact text.
  std::string reply(const std::string& cmd, const json& args = json::object()) {
    // A success yields only the text under "ok", and a failure gets the "err: " prefix, so one
    // string comparison tells both outcomes apart. A body such as {"ok":false,...} is still a
    // success at this level, because the command itself ran.
    auto r = h->call(cmd, args);
    return r.contains("ok") ? util::dump_compact(r["ok"]) : "err: " + r["err"].get<std::string>();
  }

  test::TempDir dir;
  test::RecordingLogger log;
  std::shared_ptr<test::FakeHttpClient> http = std::make_shared<test::FakeHttpClient>();
  // Declared last so that it is destroyed first, while the directory, the logger and the client it
  // was built with still exist.
  std::unique_ptr<app::Headless> h;
};

TEST_F(RuleSetCommandsTest, ArgumentErrorsTable) {
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const std::string add = "invalid args `input` for command `add_rule_set`: ";
  const std::string upsert = "invalid args `input` for command `upsert_outbound_preset`: ";
  // Inputs may be objects or arrays, the latter filled by position. For a short array the reported
  // length is the index of the first required position without a value: ["Ads"] gives 1 because
  // the type is missing. For upsert_outbound_preset both [] and [null] give 1, since position 0
  // may be absent and the name at position 1 is the first one missed. Arrays that are too long
  // report their own size, as 7 against 6 fields. A null is refused even for autoUpdate, which has
  // a default when left out.
  const std::vector<Case> cases = {
      {"add_rule_set", json::object(), add + "command add_rule_set missing required key input"},
      {"add_rule_set", {{"input", json::object()}}, add + "missing field `name`"},
      {"add_rule_set", {{"input", {{"name", "Ads"}}}}, add + "missing field `type`"},
      {"add_rule_set", {{"input", {{"name", "Ads"}, {"type", "REMOTE"}, {"autoUpdate", nullptr}}}},
       add + "invalid type: null, expected a string"},
      {"add_rule_set", {{"input", {{"name", "Ads"}, {"type", "REMOTE"}, {"channel", 1}}}},
       add + "invalid type: integer `1`, expected a string"},
      {"add_rule_set", {{"input", {{"name", nullptr}, {"type", "REMOTE"}}}}, add + "invalid type: null, expected a string"},
      {"add_rule_set", {{"input", json::array()}}, add + "invalid length 0, expected struct AddRuleSetInput with 6 elements"},
      {"add_rule_set", {{"input", {"Ads"}}}, add + "invalid length 1, expected struct AddRuleSetInput with 6 elements"},
      {"add_rule_set", {{"input", {"a", "b", nullptr, "24h", "direct", nullptr, 7}}},
       add + "invalid length 7, expected fewer elements in array"},
      {"add_rule_set", {{"input", "Ads"}}, add + "invalid type: string \"Ads\", expected struct AddRuleSetInput"},
      {"upsert_outbound_preset", {{"input", {{"name", "n"}, {"mode", "select"}}}}, upsert + "missing field `nodeIds`"},
      {"upsert_outbound_preset", {{"input", {{"nodeIds", json::array()}}}}, upsert + "missing field `name`"},
      {"upsert_outbound_preset", {{"input", {{"name", "n"}, {"mode", "m"}, {"nodeIds", {1}}}}},
       upsert + "invalid type: integer `1`, expected a string"},
      {"upsert_outbound_preset", {{"input", json::array()}},
       upsert + "invalid length 1, expected struct UpsertPresetInput with 7 elements"},
      {"upsert_outbound_preset", {{"input", {nullptr}}},
       upsert + "invalid length 1, expected struct UpsertPresetInput with 7 elements"},
      {"upsert_outbound_preset", {{"input", {nullptr, "n"}}},
       upsert + "invalid length 2, expected struct UpsertPresetInput with 7 elements"},
      {"upsert_outbound_preset", {{"input", {nullptr, "n", "m"}}},
       upsert + "invalid length 3, expected struct UpsertPresetInput with 7 elements"},
      {"upsert_outbound_preset", {{"input", true}},
       upsert + "invalid type: boolean `true`, expected struct UpsertPresetInput"},
      {"update_rule_set", {{"input", json::object()}},
       "invalid args `id` for command `update_rule_set`: command update_rule_set missing required key id"},
      {"update_rule_set", {{"id", "x"}},
       "invalid args `input` for command `update_rule_set`: command update_rule_set missing required key input"},
      {"update_rule_set", {{"id", "x"}, {"input", 3}},
       "invalid args `input` for command `update_rule_set`: invalid type: integer `3`, expected struct UpdateRuleSetInput"},
      {"update_rule_set", {{"id", "x"}, {"input", {"a", "b", "c", "d"}}},
       "invalid args `input` for command `update_rule_set`: invalid length 4, expected fewer elements in array"},
      {"delete_rule_set", json::object(),
       "invalid args `id` for command `delete_rule_set`: command delete_rule_set missing required key id"},
      {"delete_rule_set", {{"id", 5}}, "invalid args `id` for command `delete_rule_set`: invalid type: integer `5`, expected a string"},
      {"get_rule_set_content", {{"id", nullptr}},
       "invalid args `id` for command `get_rule_set_content`: invalid type: null, expected a string"},
      {"count_srs_entries", json::object(),
       "invalid args `path` for command `count_srs_entries`: command count_srs_entries missing required key path"},
      {"delete_outbound_preset", {{"id", json::array()}},
       "invalid args `id` for command `delete_outbound_preset`: invalid type: sequence, expected a string"},
      {"apply_default_preset", json::object(),
       "invalid args `id` for command `apply_default_preset`: command apply_default_preset missing required key id"},
      {"restore_builtin_rule_set", json::object(),
       "invalid args `id` for command `restore_builtin_rule_set`: command restore_builtin_rule_set missing required key id"},
  };
  // The cases share one app, which works because a refused call must change nothing; the two
  // checks after the loop hold them to that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    EXPECT_EQ(reply(c.cmd, c.args), "err: " + c.error);
  }
  EXPECT_TRUE(st().ruleset_store->list_rule_sets().empty());
  EXPECT_TRUE(st().ruleset_store->list_presets().empty());
}

TEST_F(RuleSetCommandsTest, AddRuleSetDefaultsAndForms) {
  EXPECT_EQ(reply("get_rule_sets"), "{\"ruleSets\":[]}");
  // Leaves out autoUpdate and channel to see their defaults, "24h" and "direct". The unknown key
  // note is dropped without an error, and format is accepted but does not appear in the reply.
  json a = call("add_rule_set", {{"input", {{"name", "Ads"}, {"type", "REMOTE"}, {"url", "https://e.com/ads"}, {"note", "ignored"},
                                            {"format", "source"}}}})["ok"];
  EXPECT_EQ(a["ok"], true);
  const json& rs = a["ruleSet"];
  const std::string id = rs["id"];
  // Three characters of prefix and 36 of generated id.
  EXPECT_EQ(id.size(), 39u);
  EXPECT_TRUE(id.starts_with("rs_"));
  // Comparing the whole dump also catches extra fields, which checks on single keys would let
  // through. Both sides are key-sorted, so only names and values count here; the order is checked
  // on the raw answer below.
  EXPECT_EQ(rs.dump(), json({{"autoUpdate", "24h"}, {"builtin", false}, {"cached", false}, {"channel", "direct"},
                             {"entries", 0}, {"id", id}, {"lastStatus", "pending"}, {"name", "Ads"},
                             {"shadowed", false}, {"type", "REMOTE"}, {"url", "https://e.com/ads"}})
                           .dump());
  // Written in the record's order, without the absent fields.
  EXPECT_EQ(util::dump_compact(h->call("get_rule_sets", json::object())["ok"]["ruleSets"][0]),
            "{\"id\":\"" + id +
                "\",\"name\":\"Ads\",\"type\":\"REMOTE\",\"url\":\"https://e.com/ads\",\"entries\":0,\"autoUpdate\":\"24h\",\"channel\":\"direct\","
                "\"cached\":false,\"lastStatus\":\"pending\",\"builtin\":false,\"shadowed\":false}");

  // The array form with only the two required positions, name and type. The defaults apply as in
  // the object form, and the missing url is left out of the reply instead of being written as
  // null.
  json b = call("add_rule_set", {{"input", {"Mine", "LOCAL"}}})["ok"]["ruleSet"];
  EXPECT_EQ(b["type"], "LOCAL");
  EXPECT_EQ(b["autoUpdate"], "24h");
  EXPECT_FALSE(b.contains("url"));
  // All six positions filled, in the order name, type, url, autoUpdate, channel, format.
  json c = call("add_rule_set", {{"input", {"Ads", "REMOTE", "https://e.com/a", "weekly", "proxy", "binary"}}})["ok"]
               ["ruleSet"];
  EXPECT_EQ(c["url"], "https://e.com/a");
  EXPECT_EQ(c["channel"], "proxy");
  EXPECT_FALSE(c.contains("format"));
  EXPECT_EQ(st().ruleset_store->list_rule_sets().size(), 3u) << "the same input twice makes two sets";
  EXPECT_EQ(http->request_count(), 0u) << "adding starts no download";
}

// A tokened address longer than a credential store takes could never be written to rulesets.json:
// it is refused, and the sets already there still save.
TEST_F(RuleSetCommandsTest, AnAddressNoCredentialStoreTakesIsRefusedAndLaterSavesStillWork) {
  const std::string too_long = "https://rules.example/ads.yaml?token=" + std::string(3000, 't');
  json refused = call("add_rule_set", {{"input", {{"name", "Ads"}, {"type", "REMOTE"}, {"url", too_long}}}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  // Only the start of the message is compared, so the reason that follows it may change without
  // breaking the test.
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("规则集「Ads」的地址无法存入凭据存储")) << refused.dump();
  EXPECT_TRUE(st().ruleset_store->list_rule_sets().empty());

  // Hands the same address straight to the store, without the command in between, so the refusal
  // has to come from the store's own write path too.
  RuleSetEntry e;
  e.id = "rs_long";
  e.name = "Long";
  e.type = "REMOTE";
  e.url = too_long;
  EXPECT_FALSE(st().ruleset_store->replace_rule_sets({e}).ok());
  EXPECT_TRUE(st().ruleset_store->list_rule_sets().empty()) << "nothing of a refused replacement is kept";

  // A short token in the same kind of address is accepted, so it is the length that was refused
  // above and not the token. The extra save() then shows that the earlier refusals left nothing
  // behind that would block a write.
  json kept = call("add_rule_set", {{"input", {{"name", "Fine"}, {"type", "REMOTE"}, {"url", "https://e.com/a?token=short"}}}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  EXPECT_TRUE(st().ruleset_store->save().ok());
}

TEST_F(RuleSetCommandsTest, RuleSetRepliesTable) {
  // Seeded through the store and not with add_rule_set, because the table below needs ids it can
  // spell out in advance.
  RuleSetEntry local;
  local.id = "rs_l";
  local.name = "L";
  local.type = "LOCAL";
  local.autoUpdate = "off";
  local.channel = "direct";
  EXPECT_TRUE(st().ruleset_store->upsert_rule_set(local).ok());
  // Copies the local set and changes only id, name and the builtin flag, so differences in the
  // answers between the two come from these.
  auto builtin = local;
  builtin.id = "builtin_geoip_cn";
  builtin.name = "GeoIP-CN";
  builtin.builtin = true;
  EXPECT_TRUE(st().ruleset_store->upsert_rule_set(builtin).ok());

  struct Case {
    std::string cmd;
    json args;
    std::string reply;
  };
  // The order of the cases matters, because they share one store. The content of rs_l is empty
  // until the update writes it; that one line is then counted as 1 in both the .txt and the
  // .source.json file. An empty update input asks for a remote refresh, which a local set refuses,
  // while an input with a value is applied. The second delete of rs_l fails because the first one
  // worked. By the final update_all_rule_sets only the built-in local set is left, and it counts
  // neither as a success nor as a failure.
  const std::vector<Case> cases = {
      {"get_rule_set_content", {{"id", "rs_none"}}, "{\"content\":\"\"}"},
      {"get_rule_set_content", {{"id", "rs_l"}, {"extra", 1}}, "{\"content\":\"\"}"},
      {"update_rule_set", {{"id", "rs_l"}, {"input", {{"content", "DOMAIN,a.com\n"}}}}, "{\"ok\":true}"},
      {"get_rule_set_content", {{"id", "rs_l"}}, "{\"content\":\"DOMAIN,a.com\\n\"}"},
      {"count_srs_entries", {{"path", "rulesets/rs_l.txt"}}, "{\"count\":1,\"ok\":true}"},
      {"count_srs_entries", {{"path", "rulesets/rs_l.source.json"}}, "{\"count\":1,\"ok\":true}"},
      {"count_srs_entries", {{"path", "/etc/hostname"}}, "{\"error\":\"只能读取数据目录内的规则集文件\",\"ok\":false}"},
      {"update_rule_set", {{"id", "rs_l"}, {"input", json::object()}}, "{\"ok\":false,\"error\":\"本地规则集无需远程更新\"}"},
      {"update_rule_set", {{"id", "rs_none"}, {"input", {"weekly"}}}, "{\"ok\":false,\"error\":\"规则集不存在: rs_none\"}"},
      {"update_rule_set", {{"id", "rs_l"}, {"input", {"weekly"}}}, "{\"ok\":true}"},
      {"restore_builtin_rule_set", {{"id", "rs_l"}}, "{\"ok\":false,\"error\":\"不是内置规则集: rs_l\"}"},
      {"restore_builtin_rule_set", {{"id", "builtin_geoip_cn"}}, "{\"ok\":true}"},
      {"delete_rule_set", {{"id", "builtin_geoip_cn"}}, "{\"ok\":false,\"error\":\"内置规则集不能删除: builtin_geoip_cn\"}"},
      {"delete_rule_set", {{"id", "rs_l"}}, "{\"ok\":true}"},
      {"delete_rule_set", {{"id", "rs_l"}}, "{\"ok\":false,\"error\":\"规则集不存在: rs_l\"}"},
      {"update_all_rule_sets", json::object(), "{\"ok\":true,\"success\":0,\"failed\":0}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    // Compares compact text, so the key order is checked as well: "count" comes before "ok" in one
    // command, "ok" before "error" in others.
    EXPECT_EQ(reply(c.cmd, c.args), c.reply);
  }
}

TEST_F(RuleSetCommandsTest, PresetCommands) {
  // Both names carry the same region, so auto_region_presets further down must make one preset for
  // the two nodes and answer with count 1.
  json n1 = {{"id", "n1"}, {"name", "香港 1"}, {"type", "trojan"}, {"server", "a.example"}, {"port", 443}};
  json n2 = {{"id", "n2"}, {"name", "香港 2"}, {"type", "trojan"}, {"server", "b.example"}, {"port", 8443}};
  ASSERT_EQ(call("import_nodes", {{"nodes", {n1, n2}}})["ok"]["ok"], true);

  // Array form: a null id for a new preset, then name, mode and node ids. The next call makes a
  // preset from the object form with no id key and an empty node list, which is allowed.
  EXPECT_EQ(reply("upsert_outbound_preset", {{"input", {nullptr, "mine", "select", {"n1"}}}}), "{\"ok\":true}");
  EXPECT_EQ(reply("upsert_outbound_preset", {{"input", {{"name", "b"}, {"mode", "select"}, {"nodeIds", json::array()}}}}),
            "{\"ok\":true}");
  EXPECT_EQ(reply("auto_region_presets"), "{\"ok\":true,\"count\":1}");
  json got = call("get_outbound_presets")["ok"];
  ASSERT_EQ(got["presets"].size(), 3u);
  // The list is not in order of creation: "b" was made after "mine" and yet comes first.
  EXPECT_EQ(got["presets"][0]["name"], "b");
  EXPECT_EQ(got["presets"][1]["name"], "mine");
  EXPECT_EQ(got["presets"][2]["name"], "香港");
  EXPECT_EQ(got["defaultPresetId"], nullptr);
  // Ids are generated, so the test has to take this one from the answer before it can apply or
  // delete the preset.
  const std::string region_id = got["presets"][2]["id"];
  ASSERT_EQ(got["nodes"].size(), 2u);
  // The list alone: the same answer without its nodes.
  json without = got;
  without.erase("nodes");
  EXPECT_EQ(call("get_outbound_preset_list")["ok"], without);
  // Checked on the raw answer to fix the key order of a node summary. The region is copied from
  // the earlier answer, null or not, so this test does not depend on how regions are worked out.
  EXPECT_EQ(util::dump_compact(h->call("get_outbound_presets", json::object())["ok"]["nodes"][1]),
            std::string("{\"id\":\"n2\",\"name\":\"香港 2\",\"type\":\"trojan\",\"region\":") +
                (got["nodes"][1]["region"].is_null() ? "null" : got["nodes"][1]["region"].dump()) +
                ",\"server\":\"b.example\",\"port\":8443}");

  EXPECT_EQ(reply("apply_default_preset", {{"id", region_id}}),
            "{\"ok\":true,\"warning\":null,\"kernel\":{\"reloaded\":false}}");
  EXPECT_EQ(call("get_outbound_presets")["ok"]["defaultPresetId"], region_id);
  // An unknown id is answered as a normal reply with ok false and a warning, not as a command
  // error.
  EXPECT_EQ(reply("apply_default_preset", {{"id", "nope"}}),
            "{\"ok\":false,\"warning\":\"预设不存在\",\"kernel\":{\"reloaded\":false}}");

  // Deleting the default preset forgets it in the settings and in the store.
  EXPECT_EQ(reply("delete_outbound_preset", {{"id", region_id}}), "{\"ok\":true}");
  EXPECT_EQ(call("get_outbound_presets")["ok"]["defaultPresetId"], nullptr);
  EXPECT_FALSE(st().ruleset_store->default_preset_id().has_value());
  // Deleting the same id again must be refused, which shows that the first call really removed the
  // preset.
  EXPECT_EQ(reply("delete_outbound_preset", {{"id", region_id}}), "{\"ok\":false,\"error\":\"出口预设不存在: " + region_id + "\"}");

  // Removing its last node removes a preset, and it stops being the default.
  std::string mine;
  // The upsert reply carries no id, so the preset is looked up by its name in the store.
  for (const auto& p : st().ruleset_store->list_presets())
    if (p.name == "mine") mine = p.id;
  EXPECT_EQ(reply("apply_default_preset", {{"id", mine}}), "{\"ok\":true,\"warning\":null,\"kernel\":{\"reloaded\":false}}");
  // "mine" holds n1 alone, so deleting that node empties it. It was made the default just before,
  // so both records of the default must be cleared through delete_node, without a call to
  // delete_outbound_preset.
  ASSERT_EQ(call("delete_node", {{"id", "n1"}})["ok"]["ok"], true);
  EXPECT_EQ(call("get_outbound_presets")["ok"]["defaultPresetId"], nullptr);
  EXPECT_FALSE(st().ruleset_store->default_preset_id().has_value());
}

}  // namespace
}  // namespace zephlin

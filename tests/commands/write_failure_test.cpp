// Every command that writes, with its store files unwritable (a full disk) or only the journal of a
// change across stores unwritable: a command either says so and the program then and after a restart
// holds what it held, or it answers ok for a change that a restart shows too.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "commands/node_commands_fixture.hpp"
#include "support/store_write_faults.hpp"
#include "util/store_file.hpp"

namespace zephlin::test {
namespace {

constexpr const char* kClash = R"(mode: rule
proxy-groups:
  - {name: Proxy, type: select, proxies: [A]}
rules:
  - DOMAIN-SUFFIX,google.com,Proxy
  - MATCH,DIRECT
)";

// The readers whose answers differ, for a message that fits on a screen.
std::string differing(const util::Json& a, const util::Json& b) {
  std::string out;
  for (auto it = a.begin(); it != a.end(); ++it)
    if (!b.contains(it.key()) || b[it.key()] != it.value())
      out += it.key() + ": " + it.value().dump().substr(0, 300) + " / " + b.value(it.key(), util::Json()).dump().substr(0, 300) + "\n";
  return out;
}

class EveryWrite : public NodeCommandsTest {
 protected:
  // What a user sees of the data, through the readers of the page.
  Json seen() {
    Json out = Json::object();
    for (const char* reader : {"get_nodes", "get_rules", "get_strategies", "get_rule_sets", "get_outbound_presets",
                               "get_settings", "list_templates", "get_profiles", "get_snapshots", "get_service_policies", "get_subscription_sources"})
      out[reader] = ok(reader);
    return out;
  }
  // The failure's text: a refused command ({"err"}) or one answering {"ok": false, "error"}.
  static std::string failure(const Json& answer) {
    if (answer.contains("err")) return answer["err"].get<std::string>();
    const Json& o = answer["ok"];
    if (o.is_object() && o.value("ok", true) == false)
      return o.contains("error") ? o["error"].dump() : o.value("message", "?");
    return {};
  }
  static Json rule(const std::string& id, const std::string& value) {
    return Json{{"id", id}, {"type", "domain"}, {"value", value}, {"action", "proxy"}};
  }
  static Json strategy(const std::string& id) {
    return Json{{"id", id}, {"name", "S " + id}, {"kind", "selector"},
                {"members", Json::array({Json{{"type", "exit"}, {"ref", "a"}}})}};
  }
};

TEST_F(EveryWrite, ACommandWhoseWriteFailsSaysSoAndChangesNothing) {
  ok("import_nodes", {{"nodes", Json::array({node("a", "A"), node("b", "B")})}});
  ok("update_strategy", {{"strategy", strategy("s1")}});
  ok("update_strategy", {{"strategy", strategy("s2")}});
  ok("upsert_rule", {{"rule", rule("r1", "a.com")}});
  ok("upsert_rule", {{"rule", rule("r2", "b.com")}});
  const std::string set = ok("add_rule_set", {{"input", {{"name", "ads"}, {"type", "LOCAL"}}}})["ruleSet"]["id"];
  ok("upsert_outbound_preset", {{"input", {{"name", "P"}, {"mode", "urltest"}, {"nodeIds", {"a", "b"}}}}});
  const std::string preset = ok("get_outbound_preset_list")["presets"][0]["id"];
  const std::string tpl = ok("store_template", {{"input", {{"text", kClash}, {"name", "T"}}}})["template"]["id"];
  ok("store_template", {{"input", {{"text", kClash}, {"name", "T2"}, {"apply", true}}}});
  ok("upsert_service_policy", {{"service", "netflix"}});
  const std::string kept = ok("create_snapshot", {{"label", "kept"}})["id"];
  const std::string package = ok("export_profile", {{"input", {{"includeNodes", true}}}})["text"];
  Json strategy_ids = Json::array();
  const Json strategies = ok("get_strategies")["strategies"];
  for (const auto& s : strategies) strategy_ids.insert(strategy_ids.begin(), s["id"]);
  ASSERT_FALSE(set.empty() || preset.empty() || tpl.empty() || kept.empty());

  struct Command {
    const char* name;
    Json args;
  };
  const Command commands[] = {
      {"update_settings", {{"patch", {{"theme", "dark"}}}}},
      {"select_node", {{"nodeId", "b"}}},
      {"import_nodes", {{"nodes", Json::array({node("c", "C")})}}},
      {"delete_node", {{"id", "a"}}},
      {"clear_nodes", Json::object()},
      {"clear_all_nodes", Json::object()},
      {"parse_subscription_text", {{"text", "trojan://pw@e.example:443#E\n"}}},
      {"apply_unlock_result", {{"input", {{"nodeIds", {"a", "b"}}, {"mode", "selector"}}}}},
      {"create_snapshot", {{"label", "mine"}}},
      {"rollback_snapshot", {{"id", kept}}},
      {"upsert_rule", {{"rule", rule("r3", "c.com")}}},
      {"upsert_rule", {{"rule", rule("r1", "changed.com")}}},
      {"delete_rule", {{"id", "r1"}}},
      {"update_rules", {{"rules", Json::array({rule("r2", "b.com")})}}},
      {"reorder_rules", {{"ids", {"r2", "r1"}}}},
      {"upsert_service_policy", {{"service", "hulu"}}},
      {"update_strategy", {{"strategy", strategy("s3")}}},
      {"delete_strategy", {{"id", "s1"}}},
      {"reorder_strategies", {{"ids", strategy_ids}}},
      {"set_default_strategy", {{"mode", "urltest"}}},
      {"add_rule_set", {{"input", {{"name", "more"}, {"type", "REMOTE"}, {"url", "https://example.com/s.srs"}}}}},
      {"delete_rule_set", {{"id", set}}},
      {"update_rule_set", {{"id", set}, {"input", {{"content", "DOMAIN,a.com\n"}}}}},
      {"upsert_outbound_preset", {{"input", {{"name", "Q"}, {"mode", "select"}, {"nodeIds", {"a"}}}}}},
      {"delete_outbound_preset", {{"id", preset}}},
      {"apply_default_preset", {{"id", preset}}},
      {"store_template", {{"input", {{"text", kClash}, {"name", "U"}}}}},
      {"activate_template", {{"input", {{"id", tpl}}}}},
      {"delete_template", {{"input", {{"id", tpl}}}}},
      {"apply_template", Json::object()},
      {"rollback_template", Json::object()},
      {"store_template", {{"input", {{"text", kClash}, {"name", "W"}, {"apply", true}}}}},
      {"switch_profile", {{"id", "recommended"}}},
      {"install_profile", {{"id", "recommended"}}},
      {"auto_region_presets", Json::object()},
      {"dedupe_nodes", {{"input", {{"method", "auto"}, {"apply", true}}}}},
      {"import_profile", {{"input", {{"text", package}}}}},
      {"clear_insights", Json::object()},
      {"factory_reset", Json::object()},
  };
  struct Fault {
    const char* what;
    const char* file;  // empty: every file
  };
  const Fault faults[] = {{"every file", ""}, {"the journal", util::store_file::kBatchJournal}};
  Json before = seen();
  for (const auto& f : faults) {
    const bool journal = std::string_view(f.what) == "the journal";
    for (const auto& c : commands) {
      SCOPED_TRACE(std::string(c.name) + " " + c.args.dump().substr(0, 120) + ", failing " + f.what);
      Json answer;
      {
        FailStoreWrites fail(ENOSPC, f.file);
        answer = call(c.name, c.args);
      }
      const std::string why = failure(answer);
      const bool write_failed = why.find(std::strerror(ENOSPC)) != std::string::npos;
      if (!journal) {
        EXPECT_TRUE(write_failed) << answer.dump();
      }
      if (write_failed) {
        // With only the journal failing, the snapshot taken before the change is on disk and stays:
        // a restore point of what is still there.
        if (journal) before["get_snapshots"] = ok("get_snapshots");
        const Json held = seen();
        EXPECT_EQ(held, before) << "the program holds what it held\n" << differing(held, before);
        start();
        const Json read = seen();
        EXPECT_EQ(read, before) << "and so do its files\n" << differing(read, before);
      } else {
        // Only the journal failed and the command needed none (or refused for its own reason, the
        // rows before it having changed the data): what the program holds is on disk.
        const Json now = seen();
        start();
        const Json read = seen();
        EXPECT_EQ(read, now) << "what the program holds is on disk\n" << differing(read, now);
        before = seen();
      }
    }
  }
}

}  // namespace
}  // namespace zephlin::test

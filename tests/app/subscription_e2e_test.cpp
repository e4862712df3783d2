// Subscriptions end to end: the development invoker adds a subscription from a loopback server,
// refreshes it, imports pasted text with its routing and removes the subscription again.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <sstream>

#include "app/invoke_support.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/process_runner.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

// Follows one subscription through three batches of commands that share a data folder, so a later
// batch works from what the earlier ones left there. run_calls sends a batch as JSON lines and
// expects an ok in each answer; the test then pairs answers with commands by position. Ids taken
// from one batch go into later ones, so the order add, update, paste, remove has to stay. The
// served text changes between the first two batches, which gives the update something new to
// fetch.
std::vector<json> run_calls(const test::TempDir& dir, const std::vector<json>& calls) {
  std::vector<std::string> lines;
  for (const auto& c : calls) lines.push_back(c.dump());
  auto answers = test::invoke_stdin(dir, lines, {.loopback_downloads = true, .timeout = std::chrono::seconds(60)});
  for (auto& a : answers) EXPECT_TRUE(a.contains("ok")) << a.dump();
  return answers;
}

json call(const std::string& cmd, const json& args = json::object()) { return {{"cmd", cmd}, {"args", args}}; }

const char* const kClash = R"(proxies:
  - {name: "HK 01", type: trojan, server: hk1.example.com, port: 443, password: pw1}
  - {name: "HK 02", type: trojan, server: hk2.example.com, port: 443, password: pw2}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "HK 02"]}
rules:
  - DOMAIN-SUFFIX,google.com,Proxy
  - MATCH,DIRECT
)";

TEST(SubscriptionEndToEnd, AddUpdateImportTextAndRemove) {
  // The server's handler refers to the mutex and the body, so both are declared before the server
  // and outlive it.
  std::mutex m;
  std::string body = kClash;
  test::LoopbackHttpServer server([&](httplib::Server& s) {
    s.Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(m);
      res.set_header("subscription-userinfo", "upload=1; download=2; total=1073741824; expire=1893456000");
      res.set_content(body, "text/yaml");
    });
  });
  test::TempDir dir;

  auto added = run_calls(dir, {call("fetch_subscription", {{"input", {{"url", server.url("/sub")}, {"name", "Prov"}, {"importStrategy", true}}}}),
                            call("get_nodes")});
  ASSERT_EQ(added.size(), 2u);
  const json& source = added[0]["ok"]["source"];
  const std::string id = source["id"];
  const std::string first_tpl = added[0]["ok"]["strategyResult"]["templateId"];
  EXPECT_EQ(source["nodeCount"], 2);
  EXPECT_TRUE(source["planInfo"].is_object());
  ASSERT_EQ(added[1]["ok"]["count"], 2);
  for (const auto& n : added[1]["ok"]["nodes"]) {
    EXPECT_EQ(n["importId"], id);
    // The document has no region field, so the value is derived; the hints it offers are the HK
    // names and hk hosts.
    EXPECT_EQ(n["region"], "香港");
  }

  {
    std::lock_guard l(m);
    // Inserting before proxy-groups with a replaced length of 0 appends to the proxies list and
    // overwrites nothing: 2 nodes become 3, while the groups still name the first two.
    body = std::string(kClash).replace(std::string(kClash).find("proxy-groups"), 0,
                                       "  - {name: \"JP 01\", type: trojan, server: jp1.example.com, port: 443, "
                                       "password: pw3}\n");
  }
  // The same link twice: the expected count of 2 shows that duplicates within one text are both
  // kept.
  const json text_links = "trojan://pw@a.example:443#A\ntrojan://pw@a.example:443#A\n";
  auto later = run_calls(dir, {call("update_subscription_source", {{"input", {{"id", id}}}}),
                            call("parse_subscription_text", {{"text", text_links}}),
                            call("parse_subscription_text", {{"text", kClash}, {"source", "Pasted"}, {"importStrategy", true}}),
                            call("list_templates"), call("get_subscriptions")});
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[0]["ok"]["ok"], true);
  EXPECT_EQ(later[0]["ok"]["source"]["nodeCount"], 3);
  EXPECT_EQ(later[1]["ok"]["count"], 2);
  const std::string tpl = later[2]["ok"]["strategyResult"]["templateId"];
  // Stays false when no template has this id, so one check covers its presence, its active flag
  // and its source name.
  bool active = false;
  for (const auto& t : later[3]["ok"]["templates"])
    if (t["id"] == tpl) active = t["active"] == true && t["sourceSubscriptionName"] == "Pasted";
  EXPECT_TRUE(active) << later[3].dump();
  // 3 from the source, 2 + 2 pasted.
  EXPECT_EQ(later[4]["ok"]["subscriptions"].size(), 7u);

  auto removed = run_calls(dir, {call("delete_subscription_source", {{"id", id}, {"deleteNodes", true}}),
                              call("get_subscriptions"), call("get_subscription_sources"), call("list_templates")});
  ASSERT_EQ(removed.size(), 4u);
  // The whole object is compared, so an extra key fails too. The 3 counts the node that the update
  // added.
  EXPECT_EQ(removed[0]["ok"], (json{{"ok", true}, {"deletedTemplates", json::array({first_tpl})}, {"deletedNodes", 3}}));
  const json& view = removed[1]["ok"];
  // 7 entries less the source's 3 leave the 4 pasted ones, and both pastes share the single record
  // checked below.
  EXPECT_EQ(view["subscriptions"].size(), 4u);
  ASSERT_EQ(view["records"].size(), 1u);
  EXPECT_EQ(view["records"][0]["id"], "legacy");
  EXPECT_EQ(removed[2]["ok"]["sources"], json::array());
  // The pasted text's template was not this source's: it stays, the source's went.
  ASSERT_EQ(removed[3]["ok"]["templates"].size(), 1u);
  EXPECT_EQ(removed[3]["ok"]["templates"][0]["id"], tpl);
}

}  // namespace
}  // namespace zephlin

// The subscription commands against a loopback subscription server: add, refresh, one-off URL
// import, pasted text, preview, strategy import, the import list and the removal cascade.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "commands/node_commands_fixture.hpp"
#include "commands/subscriptions/subscription_answers.hpp"
#include "util/rec.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "control/subscription_import/import_jobs.hpp"
#include "control/subscription_import/source_artifacts.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/loopback_http_server.hpp"
#include "support/store_write_faults.hpp"
#include "support/temp_dir.hpp"
#include "util/store_file.hpp"

namespace zephlin::test {
namespace {

using util::Json;

// Three nodes in two regions, with a group and rules, and one proxy the reader cannot use.
const char* const kClashWithGroups = R"(proxies:
  - {name: "HK 01", type: trojan, server: hk1.example.com, port: 443, password: pw1}
  - {name: "HK 02", type: trojan, server: hk2.example.com, port: 443, password: pw2}
  - {name: "US 01", type: trojan, server: us1.example.com, port: 443, password: pw3}
  - {name: "broken", type: trojan}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "US 01"]}
rules:
  - DOMAIN-SUFFIX,google.com,Proxy
  - MATCH,DIRECT
)";
const char* const kLinks = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
const char* const kUserinfo = "upload=1024; download=2048; total=10737418240; expire=1893456000";

struct Reply {
  int status = 200;
  std::string body;
  std::string userinfo;
};

class SubscriptionCommandsTest : public NodeCommandsTest {
 protected:
  SubscriptionCommandsTest()
      : server([this](httplib::Server& s) {
          s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::function<void()> hook;
            Reply r;
            {
              std::lock_guard l(m);
              requested.push_back(req.path);
              r = replies[req.path];
              hook = std::move(on_request[req.path]);
              on_request.erase(req.path);
            }
            if (hook) hook();
            res.status = r.status;
            if (!r.userinfo.empty()) res.set_header("subscription-userinfo", r.userinfo);
            res.set_content(r.body, "text/plain");
          });
        }) {
    allow_loopback_downloads = true;
    start();
    // Background work is kept until the test runs it: nobody waits for it.
    st().background_runner = [this](std::function<void()> job) {
      std::lock_guard l(m);
      pending_jobs.push_back(std::move(job));
    };
  }
  void run_background() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard l(m);
      jobs.swap(pending_jobs);
    }
    for (auto& j : jobs) j();
  }
  ~SubscriptionCommandsTest() override { h.reset(); }

  void serve(const std::string& path, std::string body, std::string userinfo = "", int status = 200) {
    std::lock_guard l(m);
    replies[path] = Reply{status, std::move(body), std::move(userinfo)};
  }
  // Runs once, while the server answers that path: a change made during the download.
  void during(const std::string& path, std::function<void()> hook) {
    std::lock_guard l(m);
    on_request[path] = std::move(hook);
  }
  std::string url(const std::string& path) { return server.url(path); }

  Json fetch(Json input) { return ok("fetch_subscription", {{"input", std::move(input)}}); }
  Json update(const std::string& id) { return ok("update_subscription_source", {{"input", {{"id", id}}}}); }

  std::vector<ProxyNode> nodes() { return st().node_store->list_nodes(); }
  std::optional<SubSource> source(const std::string& id) { return st().sub_source_store->get_source(id); }
  std::vector<std::string> node_names() {
    std::vector<std::string> out;
    for (const auto& n : nodes()) out.push_back(n.name);
    return out;
  }

  std::mutex m;
  std::map<std::string, Reply> replies;
  std::map<std::string, std::function<void()>> on_request;
  std::vector<std::string> requested;
  std::vector<std::function<void()>> pending_jobs;
  test::LoopbackHttpServer server;
};

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// fetch_subscription writes its answer as text around the nodes: read as the record it declares and
// written back, it must be the same.
void expect_declared_answer(const util::Json& answer) {
  auto read = util::rec::read_value<commands::subscriptions::SubscriptionFetched>(answer);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(util::Json::parse(util::dump_compact(util::rec::write(*read))), answer);
}

TEST_F(SubscriptionCommandsTest, AddingANewSourceStoresItsNodesRegionsPlanAndASnapshotTakenBeforeTheMerge) {
  ASSERT_EQ(ok("import_nodes", {{"nodes", Json::array({node("old", "Old")})}})["ok"], true);
  serve("/sub", kClashWithGroups, kUserinfo);
  Json r = call("fetch_subscription", {{"input", {{"url", url("/sub")}, {"name", "My Sub"}}}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // The answer keeps its key order; the parser's warnings come last.
  auto raw = h->call("fetch_subscription", {{"input", {{"url", url("/sub")}, {"name", "My Sub"}}}});
  std::vector<std::string> order;
  for (auto it = raw["ok"].begin(); it != raw["ok"].end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "result", "source", "hasStrategy", "strategyResult", "error",
                                             "warnings", "added", "merged"}));
  expect_declared_answer(Json::parse(util::dump_compact(raw["ok"])));
  // The second fetch of the source updates its three nodes in place: none is new.
  EXPECT_EQ(raw["ok"]["added"], 0);
  EXPECT_EQ(raw["ok"]["merged"], 3);
  Json a = r["ok"];
  EXPECT_EQ(a["added"], 3);
  EXPECT_EQ(a["merged"], 0);
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(a["hasStrategy"], true);
  EXPECT_EQ(a["strategyResult"], nullptr);  // not asked for
  ASSERT_EQ(a["result"]["nodes"].size(), 3u);
  EXPECT_FALSE(a["result"]["nodes"][0].contains("importId"));  // the parser's nodes, unstamped
  EXPECT_EQ(a["warnings"].size(), 1u) << a["warnings"].dump();

  const Json& s = a["source"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"autoUpdate", "createdAt", "id", "lastStatus", "lastUpdate", "name",
                                                  "nodeCount", "planInfo", "sourceType", "updateChannel", "url"}));
  const std::string id = s["id"];
  EXPECT_TRUE(id.starts_with("sub_")) << id;
  EXPECT_EQ(id.size(), 4u + 36u);
  EXPECT_EQ(s["name"], "My Sub");
  EXPECT_EQ(s["url"], url("/sub"));
  EXPECT_EQ(s["sourceType"], url("/sub"));  // no "source" given
  EXPECT_EQ(s["autoUpdate"], "off");
  EXPECT_EQ(s["updateChannel"], "direct");
  EXPECT_EQ(s["lastStatus"], "ok");
  EXPECT_EQ(s["nodeCount"], 3);
  ASSERT_TRUE(s["planInfo"].is_object());
  EXPECT_TRUE(s["planInfo"].contains("total"));

  auto list = nodes();
  ASSERT_EQ(list.size(), 4u);
  for (std::size_t i = 1; i < list.size(); ++i) {
    EXPECT_EQ(list[i].importId, id);
    EXPECT_EQ(list[i].source, "My Sub");
  }
  EXPECT_EQ(list[1].region, "香港");
  EXPECT_EQ(list[3].region, "美国");

  // The snapshot of the first add was taken before its merge: its body is the list before.
  auto snaps = st().snapshot_store->list();
  ASSERT_GE(snaps.size(), 2u);
  const Snapshot& first = snaps[1];
  EXPECT_EQ(first.by, "订阅更新 · +3 出口 · My Sub");
  EXPECT_EQ(first.nodeCount, 1u);
  auto body = st().snapshot_store->load_body(first.id);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0].id, "old");
  // It holds every store the add may replace, as they were before it: no source yet.
  auto copies = st().snapshot_store->read_copies(first);
  ASSERT_TRUE(copies.ok()) << copies.error();
  ASSERT_TRUE(copies->sub_sources && copies->templates && copies->rule_sets && copies->presets);
  EXPECT_TRUE(copies->sub_sources->empty());

  // The import report carries the warnings too.
  Json report = st().settings_store->get()["lastMigration"];
  EXPECT_EQ(report["source"], "My Sub");
  EXPECT_EQ(report["format"], "Clash YAML");
  EXPECT_EQ(report["imported"], 3);
  EXPECT_EQ(report["warnings"].size(), 1u);
  EXPECT_EQ(report["kept"], 4);

  // Three nodes in two regions: a preset for the region with two.
  bool hk_preset = false;
  for (const auto& p : st().ruleset_store->list_presets()) hk_preset = hk_preset || p.name.find("香港") != std::string::npos;
  EXPECT_TRUE(hk_preset);
}

TEST_F(SubscriptionCommandsTest, ReAddingAUrlKeepsTheSourceAndTakesTheNewChoices) {
  serve("/sub", kLinks, kUserinfo);
  Json first = fetch({{"url", url("/sub")}, {"name", "Named"}, {"autoUpdate", "12h"}, {"updateChannel", "direct"}});
  const std::string id = first["source"]["id"];
  const std::string created = first["source"]["createdAt"];
  // "proxy" can be stored (the add downloads directly for any other channel text).
  SubSource stored = *source(id);
  stored.updateChannel = "proxy";
  st().sub_source_store->upsert_source(stored);

  // No header now; a blank name and no period or channel: all kept from the stored source.
  serve("/sub", kLinks);
  Json a = fetch({{"url", url("/sub")}, {"name", " \u3000"}});
  EXPECT_EQ(a["source"]["id"], id);
  EXPECT_EQ(a["source"]["createdAt"], created);
  EXPECT_EQ(a["source"]["name"], "Named");
  EXPECT_EQ(a["source"]["autoUpdate"], "12h");
  EXPECT_EQ(a["source"]["updateChannel"], "proxy");
  EXPECT_TRUE(a["source"]["planInfo"].is_object());
  EXPECT_EQ(a["source"]["nodeCount"], 2);  // every parsed node, though none was new

  // A word the source does not take is refused by its field, and the source stays as it was.
  const std::pair<Json, const char*> refused[] = {
      {{{"autoUpdate", 6}}, "autoUpdate"},
      {{{"autoUpdate", true}}, "autoUpdate"},
      {{{"autoUpdate", "hourly"}}, "autoUpdate"},
      {{{"updateChannel", "Proxy"}}, "updateChannel"},
  };
  for (const auto& [extra, field] : refused) {
    Json in = {{"url", url("/sub")}};
    in.update(extra);
    const std::string e = err("fetch_subscription", {{"input", in}});
    EXPECT_NE(e.find(field), std::string::npos) << extra.dump() << ": " << e;
    EXPECT_EQ(source(id)->autoUpdate, "12h") << extra.dump();
    EXPECT_EQ(source(id)->updateChannel, "proxy") << extra.dump();
  }

  // Off is a choice like any period: it replaces the stored one.
  EXPECT_EQ(fetch({{"url", url("/sub")}, {"autoUpdate", "off"}})["source"]["autoUpdate"], "off");
  EXPECT_EQ(nodes().size(), 2u);
  EXPECT_EQ(st().sub_source_store->list_sources().size(), 1u);

  Json renamed = fetch({{"url", url("/sub")}, {"name", "Renamed"}, {"source", "manual"}, {"autoUpdate", "weekly"}});
  EXPECT_EQ(renamed["source"]["name"], "Renamed");
  EXPECT_EQ(renamed["source"]["sourceType"], "manual");
  EXPECT_EQ(renamed["source"]["autoUpdate"], "weekly");
  EXPECT_EQ(st().snapshot_store->list().front().by, "订阅更新 · +2 出口 · Renamed");
}

TEST_F(SubscriptionCommandsTest, LabelsOfANewSource) {
  serve("/sub", kLinks);
  // Blank name and no "source": the URL names the source and its nodes.
  Json a = fetch({{"url", url("/sub")}, {"name", "  "}});
  EXPECT_EQ(a["source"]["name"], url("/sub"));
  EXPECT_EQ(nodes()[0].source, url("/sub"));
  // An empty "source" stays the label: the name is then empty too.
  serve("/other", "trojan://pw@c.example:443#C\n");
  Json b = fetch({{"url", url("/other")}, {"source", ""}});
  EXPECT_EQ(b["source"]["name"], "");
  EXPECT_EQ(b["source"]["sourceType"], "");
}

// A source named by an address that carries its token: the token is written to no file in the clear.
TEST_F(SubscriptionCommandsTest, ATokenedAddressNamesItsSourceByTheHostOnly) {
  serve("/clash", kClashWithGroups);
  const std::string tokened = url("/clash") + "?token=s3cr3t-t0k3n";
  Json a = fetch({{"url", tokened}, {"importStrategy", true}});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(a["source"]["name"], host);
  EXPECT_EQ(nodes()[0].source, host);
  (void)update(a["source"]["id"]);
  EXPECT_EQ(nodes()[0].source, host);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file() || e.path().filename() == "secrets.json") continue;
    EXPECT_EQ(test::read_file(e.path()).find("s3cr3t-t0k3n"), std::string::npos) << e.path();
  }
  EXPECT_EQ(source(a["source"]["id"])->url, tokened) << "the address itself is kept whole";
}

TEST_F(SubscriptionCommandsTest, FetchInputIsReadByItsRecord) {
  EXPECT_EQ(err("fetch_subscription", {{"input", {{"name", "n"}}}}),
            "invalid args `input` for command `fetch_subscription`: missing field `url`");
  EXPECT_EQ(err("fetch_subscription", {{"input", Json::array()}}),
            "invalid args `input` for command `fetch_subscription`: invalid length 0, expected struct "
            "FetchSubscriptionInput with 7 elements");
  EXPECT_EQ(err("fetch_subscription", {{"input", Json::array({"u", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})}}),
            "invalid args `input` for command `fetch_subscription`: invalid length 8, expected fewer elements in array");
  EXPECT_NE(err("fetch_subscription", {{"input", {{"url", "u"}, {"importStrategy", "yes"}}}}).find("expected a boolean"),
            std::string::npos);
  EXPECT_EQ(err("update_subscription_source", {{"input", Json::array()}}),
            "invalid args `input` for command `update_subscription_source`: invalid length 0, expected struct "
            "UpdateSourceInput with 1 element");
  // The array form by position.
  serve("/sub", kLinks);
  Json a = fetch(Json::array({url("/sub"), nullptr, "By Position", "6h"}));
  EXPECT_EQ(a["source"]["name"], "By Position");
  EXPECT_EQ(a["source"]["autoUpdate"], "6h");
}

TEST_F(SubscriptionCommandsTest, AFailedDownloadStoresNothing) {
  serve("/sub", kLinks);
  Json first = fetch({{"url", url("/sub")}, {"name", "S"}});
  const auto before = source(first["source"]["id"]);
  serve("/sub", "gone", "", 404);
  Json a = fetch({{"url", url("/sub")}, {"name", "Other"}});
  EXPECT_EQ(a, (Json{{"ok", false}, {"result", {{"nodes", Json::array()}}}, {"source", nullptr},
                     {"hasStrategy", false}, {"strategyResult", nullptr}, {"error", "HTTP 404 Not Found"},
                     {"warnings", Json::array()}, {"added", 0}, {"merged", 0}}));
  EXPECT_EQ(source(first["source"]["id"]), before);

  // A private host is refused by the download, whatever the loopback switch allows.
  Json b = fetch({{"url", "http://192.168.1.1/sub"}});
  EXPECT_EQ(b["error"], "禁止访问内网地址: 192.168.1.1");
  Json c = fetch({{"url", "ftp://x.example/sub"}});
  EXPECT_EQ(c["error"], "不支持的协议: ftp，仅允许 http/https");
  // "proxy" while not connected.
  Json d = fetch({{"url", url("/sub")}, {"updateChannel", "proxy"}});
  EXPECT_EQ(d["error"], "未连接，代理通道不可用");
  EXPECT_EQ(st().sub_source_store->list_sources().size(), 1u);
}

// A list long enough to be written in parts: the answer holds every node once, in the list's order,
// also where the nodes' texts outgrow the room set aside for them.
TEST_F(SubscriptionCommandsTest, TheAnswerOfALongListHoldsEveryNodeInOrder) {
  constexpr int kCount = 6000;
  for (const std::size_t padding : {std::size_t{0}, std::size_t{1500}}) {
    SCOPED_TRACE(padding);
    const std::string pad(padding, 'x');
    std::string links;
    for (int i = 0; i < kCount; ++i)
      links += "trojan://pw" + std::to_string(i) + "@n" + std::to_string(i) + "-" + std::to_string(padding) +
               ".example:443#N" + std::to_string(i) + pad + "\n";
    const std::string path = "/long" + std::to_string(padding);
    serve(path, links);
    Json a = fetch({{"url", url(path)}, {"name", "Long " + std::to_string(padding)}});
    const Json& answered = a["result"]["nodes"];
    ASSERT_EQ(answered.size(), static_cast<std::size_t>(kCount));
    const auto stored = nodes();
    ASSERT_GE(stored.size(), static_cast<std::size_t>(kCount));
    const std::size_t first = stored.size() - kCount;
    for (int i = 0; i < kCount; ++i) {
      ASSERT_EQ(answered[i]["name"], "N" + std::to_string(i) + pad) << i;
      EXPECT_EQ(answered[i]["id"], stored[first + i].id) << i;
      EXPECT_FALSE(answered[i].contains("importId")) << i;
    }
  }
}

TEST_F(SubscriptionCommandsTest, AContentWithoutNodesKeepsTheOldNodesAndRecordsWhy) {
  serve("/sub", kLinks, kUserinfo);
  const std::string id = fetch({{"url", url("/sub")}, {"name", "S"}})["source"]["id"];
  for (const std::string& empty : {std::string(), std::string("<html>maintenance</html>")}) {
    serve("/sub", empty);
    Json u = update(id);
    EXPECT_EQ(u["ok"], true);
    EXPECT_EQ(u["source"]["nodeCount"], 2) << empty;
    EXPECT_EQ(u["source"]["lastStatus"], subscription_import::no_node_status(empty.empty() ? "空内容" : "未知"));
    EXPECT_EQ(nodes().size(), 2u);
    // The same through the add command.
    Json a = fetch({{"url", url("/sub")}});
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["result"]["nodes"], Json::array());
    EXPECT_EQ(a["source"]["nodeCount"], 2);
    EXPECT_TRUE(a["source"]["lastStatus"].get<std::string>().starts_with("error: ")) << a.dump();
  }
  // A provider that serves nodes again is "ok" again.
  serve("/sub", kLinks);
  EXPECT_EQ(update(id)["source"]["lastStatus"], "ok");
  // A new source whose first content is empty is stored, with the reason and no nodes.
  serve("/empty", "");
  Json n = fetch({{"url", url("/empty")}});
  EXPECT_EQ(n["source"]["nodeCount"], 0);
  EXPECT_EQ(n["source"]["lastStatus"], subscription_import::no_node_status("空内容"));
}

TEST_F(SubscriptionCommandsTest, UpdateRefreshesTheSource) {
  EXPECT_EQ(err("update_subscription_source", {{"input", {{"id", "sub_missing"}}}}), "订阅源不存在");

  serve("/a", kLinks, kUserinfo);
  const std::string a = fetch({{"url", url("/a")}, {"name", "A"}})["source"]["id"];
  const Json plan = source(a)->planInfo->get();
  // B serves one of A's nodes and a new one.
  serve("/b", "trojan://pw@a.example:443#A\ntrojan://pw@c.example:443#C\n");
  const std::string b = fetch({{"url", url("/b")}, {"name", "B"}})["source"]["id"];
  ASSERT_EQ(node_names(), (std::vector<std::string>{"A", "B", "C"}));

  // No header now: the plan stays; a new node arrives, the known ones are neither doubled nor re-stamped.
  serve("/a", std::string(kLinks) + "trojan://pw@c.example:443#C\ntrojan://pw@d.example:443#D\n");
  const auto before = source(a);
  Json u = update(a);
  EXPECT_EQ(keys_of(u), (std::vector<std::string>{"hasStrategy", "ok", "source"}));
  EXPECT_EQ(u["ok"], true);
  EXPECT_EQ(u["hasStrategy"], false);
  // A serves four, C among them, which the list holds under B: A counts the three it holds.
  EXPECT_EQ(u["source"]["nodeCount"], 3);
  EXPECT_EQ(u["source"]["lastStatus"], "ok");
  EXPECT_EQ(u["source"]["planInfo"], plan);
  EXPECT_EQ(u["source"]["name"], "A");
  EXPECT_EQ(u["source"]["createdAt"], before->createdAt);
  ASSERT_EQ(node_names(), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(nodes()[2].importId, b);  // C came in under B first
  EXPECT_EQ(nodes()[3].importId, a);
  // A snapshot before it makes the update reversible; no report of its own.
  EXPECT_EQ(st().snapshot_store->list().front().by, "订阅更新 · +4 出口 · A");

  // New plan information replaces the old.
  serve("/a", kLinks, "upload=0; download=0; total=1024");
  EXPECT_NE(update(a)["source"]["planInfo"], plan);

  // A failed download is recorded on the source, and the answer says why and has no source.
  const auto stamp = source(a)->lastUpdate;
  serve("/a", "", "", 500);
  Json f = update(a);
  EXPECT_EQ(f, (Json{{"ok", false}, {"source", nullptr}, {"hasStrategy", false}, {"error", "HTTP 500 Internal Server Error"}}));
  EXPECT_EQ(source(a)->lastStatus, "error: HTTP 500 Internal Server Error");
  EXPECT_TRUE(source(a)->lastUpdate.has_value());
  EXPECT_NE(source(a)->lastUpdate, stamp);
  EXPECT_EQ(source(a)->nodeCount, 2u);

  // The stored channel "proxy" cannot be used while not connected.
  SubSource p = *source(b);
  p.updateChannel = "proxy";
  st().sub_source_store->upsert_source(p);
  EXPECT_EQ(update(b)["ok"], false);
  EXPECT_EQ(source(b)->lastStatus, "error: 未连接，代理通道不可用");
}

TEST_F(SubscriptionCommandsTest, AnUpdateMakesTheSourcesNodesTheOnesItServesNow) {
  serve("/a", "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\ntrojan://pw@c.example:443#C\n");
  const std::string a = fetch({{"url", url("/a")}, {"name", "A"}})["source"]["id"];
  serve("/o", "trojan://pw@o.example:443#O\n");
  fetch({{"url", url("/o")}, {"name", "O"}});
  ASSERT_EQ(ok("import_nodes", {{"nodes", Json::array({node("mine", "Mine")})}})["ok"], true);
  auto id_of = [&](const std::string& name) {
    for (const auto& n : nodes())
      if (n.name == name) return n.id;
    return std::string();
  };
  const std::string ida = id_of("A"), idb = id_of("B"), idc = id_of("C");
  // The user renames B, selects it, and a strategy holds A and C.
  ProxyNode renamed = *st().node_store->get_node(idb);
  renamed.name = "B (mine)";
  ASSERT_TRUE(st().node_store->replace_nodes_if(nodes(), [&] {
    auto list = nodes();
    for (auto& n : list)
      if (n.id == idb) n = renamed;
    return list;
  }()));
  *st().selected_node_id.lock() = idb;
  Strategy s;
  s.id = "s1";
  s.name = "S";
  s.kind = "selector";
  s.members = {{"exit", ida}, {"exit", idc}};
  EXPECT_TRUE(st().strategy_store->upsert(s).ok());
  const std::size_t snapshots = st().snapshot_store->list().size();

  // The provider rotated every credential, dropped C and serves D.
  serve("/a", "trojan://new@a.example:443#A\ntrojan://new@b.example:443#B\ntrojan://new@d.example:443#D\n");
  ASSERT_EQ(update(a)["ok"], true);
  EXPECT_EQ(node_names(), (std::vector<std::string>{"A", "B (mine)", "O", "Mine", "D"}));
  EXPECT_EQ(id_of("A"), ida);
  EXPECT_EQ(id_of("B (mine)"), idb);
  EXPECT_EQ(st().node_store->get_node(ida)->password, "new");
  EXPECT_EQ(*st().selected_node_id.lock(), idb);
  EXPECT_EQ(st().strategy_store->get("s1")->members, (std::vector<StrategyMember>{{"exit", ida}}));
  auto all = st().secrets->load_all();
  ASSERT_TRUE(all.ok());
  // C's own entries go; the snapshot's copies of them stay with the snapshot.
  for (const auto& [account, value] : *all)
    if (account.starts_with("node:")) { EXPECT_EQ(account.find(idc), std::string::npos) << account; }
  EXPECT_EQ(st().snapshot_store->list().size(), snapshots + 1) << "the update can be rolled back";

  // The same answer again changes nothing; an empty or failed one changes no node.
  const auto settled = nodes();
  update(a);
  EXPECT_EQ(nodes(), settled);
  serve("/a", "");
  update(a);
  serve("/a", "", "", 500);
  update(a);
  EXPECT_EQ(nodes(), settled);
}

TEST_F(SubscriptionCommandsTest, UpdateFinishesOnTheSourceAsItIsThen) {
  serve("/a", kLinks);
  const std::string a = fetch({{"url", url("/a")}, {"name", "A"}})["source"]["id"];
  // Renamed and given a period while its body downloads: both stay.
  serve("/a", std::string(kLinks) + "trojan://pw@c.example:443#C\n");
  during("/a", [&] {
    SubSource s = *source(a);
    s.name = "Renamed meanwhile";
    s.autoUpdate = "6h";
    st().sub_source_store->upsert_source(s);
  });
  Json u = update(a);
  EXPECT_EQ(u["source"]["name"], "Renamed meanwhile");
  EXPECT_EQ(u["source"]["autoUpdate"], "6h");
  EXPECT_EQ(u["source"]["nodeCount"], 3);

  // Deleted while its body downloads: not brought back, and no node comes in under its id.
  serve("/a", std::string(kLinks) + "trojan://pw@d.example:443#D\n");
  during("/a", [&] { st().sub_source_store->remove_source(a); });
  Json gone = update(a);
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["source"], nullptr);
  EXPECT_FALSE(source(a).has_value());
  EXPECT_EQ(nodes().size(), 3u);

  // The background refresh does the same and stores nothing for a source that is gone.
  EXPECT_EQ(subscription_import::update_subscription_source(st(), a).error(), "订阅源不存在");
}

TEST_F(SubscriptionCommandsTest, BackgroundRefreshUpdatesWithoutTouchingTheStatusOnFailure) {
  serve("/a", kLinks);
  const std::string a = fetch({{"url", url("/a")}, {"name", "A"}})["source"]["id"];
  serve("/a", std::string(kLinks) + "trojan://pw@c.example:443#C\n", kUserinfo);
  ASSERT_TRUE(subscription_import::update_subscription_source(st(), a).ok());
  EXPECT_EQ(source(a)->nodeCount, 3u);
  EXPECT_TRUE(source(a)->planInfo.has_value());
  serve("/a", "", "", 503);
  const auto kept = source(a);
  EXPECT_FALSE(subscription_import::update_subscription_source(st(), a).ok());
  EXPECT_EQ(source(a), kept);
}

TEST_F(SubscriptionCommandsTest, OneOffUrlImport) {
  serve("/u", kLinks, kUserinfo);
  Json r = call("fetch_subscription_url", {{"url", url("/u")}});
  auto raw = h->call("fetch_subscription_url", {{"url", url("/u")}});
  std::vector<std::string> order;
  for (auto it = raw["ok"].begin(); it != raw["ok"].end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "format", "count", "added", "merged", "warnings", "planInfo",
                                             "hasStrategy", "error"}));
  Json a = r["ok"];
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["format"], "URI 列表");
  EXPECT_EQ(a["count"], 2);
  EXPECT_TRUE(a["planInfo"].is_object());
  auto sources = st().sub_source_store->list_sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].name, "远程订阅");
  EXPECT_EQ(sources[0].sourceType, "subscription");
  EXPECT_EQ(sources[0].autoUpdate, "off");
  EXPECT_EQ(sources[0].updateChannel, "direct");
  EXPECT_EQ(nodes().size(), 2u);
  EXPECT_EQ(nodes()[0].importId, sources[0].id);

  // Again with a name and without the header: same source, its choices kept, the name replaced.
  SubSource s = sources[0];
  s.autoUpdate = "24h";
  st().sub_source_store->upsert_source(s);
  serve("/u", std::string(kLinks) + "trojan://pw@c.example:443#C\n");
  Json b = ok("fetch_subscription_url", {{"url", url("/u")}, {"source", "Named"}});
  EXPECT_EQ(b["count"], 3);
  EXPECT_EQ(b["planInfo"], nullptr);
  auto again = *source(s.id);
  EXPECT_EQ(again.name, "Named");
  EXPECT_EQ(again.autoUpdate, "24h");
  EXPECT_EQ(again.createdAt, s.createdAt);
  EXPECT_TRUE(again.planInfo.has_value());
  EXPECT_EQ(again.nodeCount, 3u);
  EXPECT_EQ(nodes().size(), 3u);

  serve("/u", "", "", 502);
  Json f = ok("fetch_subscription_url", {{"url", url("/u")}});
  EXPECT_EQ(f, (Json{{"ok", false}, {"format", ""}, {"count", 0}, {"warnings", Json::array()}, {"planInfo", nullptr},
                     {"hasStrategy", false}, {"error", "HTTP 502 Bad Gateway"}}));
  EXPECT_EQ(source(s.id)->name, "Named");
}

TEST_F(SubscriptionCommandsTest, DuplicatesOfOneAddressAreCountedAsMergedNotImported) {
  // Four links, two of them one node of one address: the list and the source hold three.
  serve("/dup", "trojan://pw@a.example:443#A\ntrojan://pw@a.example:443#A2\ntrojan://pw@b.example:443#B\n"
                "trojan://pw@c.example:443#C\n",
        "");
  Json a = fetch({{"url", url("/dup")}, {"name", "Dup"}});
  EXPECT_EQ(a["result"]["nodes"].size(), 4u);
  EXPECT_EQ(a["added"], 3);
  EXPECT_EQ(a["merged"], 1);
  EXPECT_EQ(a["source"]["nodeCount"], 3) << "the source counts the nodes the list holds for it";
  EXPECT_EQ(nodes().size(), 3u);
  serve("/dup2", "trojan://pw@a.example:443#A\ntrojan://pw@d.example:443#D\n", "");
  Json u = ok("fetch_subscription_url", {{"url", url("/dup2")}});
  EXPECT_EQ(u["count"], 2);
  EXPECT_EQ(u["added"], 1);
  EXPECT_EQ(u["merged"], 1);
}

TEST_F(SubscriptionCommandsTest, PastedTextIsAppendedAndPreviewStoresNothing) {
  const std::string twice = "trojan://pw@a.example:443#A\ntrojan://pw@a.example:443#A\nnot a link\n";
  Json p = ok("preview_subscription", {{"text", twice}});
  EXPECT_EQ(p, (Json{{"ok", true}, {"format", "URI 列表"}, {"count", 2}, {"warnings", p["warnings"]},
                     {"hasStrategy", false}}));
  EXPECT_EQ(p["warnings"].size(), 1u);
  Json pc = ok("preview_subscription", {{"text", kClashWithGroups}, {"source", "x"}});
  EXPECT_EQ(pc["hasStrategy"], true);
  Json pn = ok("preview_subscription", {{"text", "trojan://pw@a.example:443?sni=b.example#A"}, {"withNodes", true}});
  ASSERT_EQ(pn["nodes"].size(), 1u);
  EXPECT_EQ(pn["nodes"][0]["type"], "trojan");
  EXPECT_EQ(pn["nodes"][0]["server"], "a.example");
  EXPECT_EQ(pn["nodes"][0]["password"], "pw");
  EXPECT_EQ(pn["nodes"][0]["name"], "A");
  EXPECT_TRUE(nodes().empty());
  EXPECT_TRUE(st().template_store->list().empty());
  EXPECT_FALSE(st().settings_store->get().contains("lastMigration"));

  Json t = ok("parse_subscription_text", {{"text", twice}});
  EXPECT_EQ(t["count"], 2);
  EXPECT_FALSE(t.contains("strategyResult"));
  ok("parse_subscription_text", {{"text", twice}});
  auto list = nodes();
  ASSERT_EQ(list.size(), 4u);
  std::set<std::string> ids;
  for (const auto& n : list) {
    ids.insert(n.id);
    EXPECT_FALSE(n.importId.has_value());
    EXPECT_EQ(n.source, "导入配置");
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(st().settings_store->get()["lastMigration"]["warnings"].size(), 1u);

  Json view = ok("get_subscriptions");
  ASSERT_EQ(view["records"].size(), 1u);
  EXPECT_EQ(view["records"][0]["id"], "legacy");
  EXPECT_EQ(view["records"][0]["name"], "导入配置");
  EXPECT_EQ(view["records"][0]["count"], 4);
}

TEST_F(SubscriptionCommandsTest, StrategyImportOnlyWhenAskedAndWhenTheContentHasOne) {
  serve("/clash", kClashWithGroups);
  serve("/links", kLinks);
  Json none = fetch({{"url", url("/clash")}, {"importStrategy", false}, {"dontAskAgain", true}});
  EXPECT_EQ(none["strategyResult"], nullptr);
  EXPECT_TRUE(st().template_store->list().empty());
  EXPECT_EQ(st().settings_store->get()["strategyImportPrompt"], false);
  Json links = fetch({{"url", url("/links")}, {"importStrategy", true}});
  EXPECT_EQ(links["strategyResult"], nullptr);

  const Json settings_before = st().settings_store->get();
  Json a = fetch({{"url", url("/clash")}, {"name", "Provider"}, {"importStrategy", true}});
  ASSERT_TRUE(a["strategyResult"].is_object()) << a.dump();
  EXPECT_EQ(keys_of(a["strategyResult"]), (std::vector<std::string>{"templateId", "templateName"}));
  const std::string tpl = a["strategyResult"]["templateId"];
  EXPECT_EQ(a["strategyResult"]["templateName"], "Provider");
  auto active = st().template_store->get_active();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->id, tpl);
  EXPECT_EQ(active->ruleLayers.get()["sourceSubscriptionId"], a["source"]["id"]);
  bool tagged_rule = false;
  for (const auto& r : st().rule_store->list_rules()) tagged_rule = tagged_rule || r.sourceTemplateId == tpl;
  EXPECT_TRUE(tagged_rule);
  // The document states no switch: only the routing mode reaches the settings.
  Json after = st().settings_store->get();
  for (const char* k : {"dnsSplit", "strictLeakProtection", "tun", "sniffEnabled", "dnsFakeIp", "dnsHijack"})
    EXPECT_EQ(after.value(k, Json()), settings_before.value(k, Json())) << k;

  // The generated configuration routes through the template's group.
  auto config = connection_control::build_effective_config(st());
  ASSERT_TRUE(config.ok()) << config.error();
  bool group = false;
  for (const auto& o : (*config)["outbounds"]) group = group || o.value("tag", "").starts_with("tplgrp_" + tpl);
  EXPECT_TRUE(group) << config->dump();

  // A second import leaves the first record, inactive, and replaces its records.
  Json b = fetch({{"url", url("/clash")}, {"name", "Provider"}, {"importStrategy", true}});
  const std::string tpl2 = b["strategyResult"]["templateId"];
  EXPECT_NE(tpl2, tpl);
  EXPECT_EQ(st().template_store->list().size(), 2u);
  EXPECT_EQ(st().template_store->get_active()->id, tpl2);
  for (const auto& r : st().rule_store->list_rules()) EXPECT_NE(r.sourceTemplateId, tpl);

  // Pasted text: the label tags everything; the one-off URL import the source's id.
  Json t = ok("parse_subscription_text", {{"text", kClashWithGroups}, {"importStrategy", true}});
  ASSERT_TRUE(t.contains("strategyResult")) << t.dump();
  const std::string tpl3 = t["strategyResult"]["templateId"];
  EXPECT_EQ(st().template_store->get(tpl3)->ruleLayers.get()["sourceSubscriptionId"], "导入配置");
  for (const auto& r : st().rule_store->list_rules())
    if (r.sourceTemplateId == tpl3) { EXPECT_EQ(r.sourceSubscriptionId, "导入配置"); }
  Json u = ok("fetch_subscription_url", {{"url", url("/clash")}, {"source", "Once"}, {"importStrategy", true}});
  ASSERT_TRUE(u.contains("strategyResult"));
  EXPECT_EQ(u["strategyResult"]["templateName"], "Once");
  run_background();
}

TEST_F(SubscriptionCommandsTest, TheImportedTemplatesRuleSetsAreRefreshedInTheBackground) {
  serve("/rules.yaml", "payload:\n  - '+.ads.example'\n");
  serve("/clash", std::string(kClashWithGroups) + "rule-providers:\n  ads: {type: http, behavior: domain, url: \"" +
                      url("/rules.yaml") + "\", path: ./ads.yaml}\n");
  Json a = fetch({{"url", url("/clash")}, {"importStrategy", true}});
  ASSERT_TRUE(a["strategyResult"].contains("templateId")) << a.dump();
  {
    std::lock_guard l(m);
    EXPECT_EQ(std::find(requested.begin(), requested.end(), "/rules.yaml"), requested.end());  // not waited for
  }
  run_background();
  std::lock_guard l(m);
  EXPECT_NE(std::find(requested.begin(), requested.end(), "/rules.yaml"), requested.end());
}

// A template import whose routing could not be saved says so, as applying a stored template does;
// the template stays imported and active.
TEST_F(SubscriptionCommandsTest, ATemplateImportReportsTheRoutingItCouldNotSave) {
  util::store_file::set_step_hook_for_testing([](const std::filesystem::path& path, util::store_file::Step step) {
    return path.filename() == "rules.json" && step == util::store_file::Step::create_temporary ? EACCES : 0;
  });
  Json t = ok("parse_subscription_text", {{"text", kClashWithGroups}, {"importStrategy", true}});
  util::store_file::set_step_hook_for_testing({});
  ASSERT_TRUE(t.contains("strategyResult")) << t.dump();
  ASSERT_TRUE(t["strategyResult"].contains("error")) << t.dump();
  EXPECT_NE(t["strategyResult"]["error"].get<std::string>().find("rules.json"), std::string::npos) << t.dump();
  EXPECT_EQ(st().template_store->get_active()->id, t["strategyResult"]["templateId"]);
  run_background();
}

// A template whose provider url no credential store could hold is not kept, and brings no routing
// that would name it; the nodes still come in.
TEST_F(SubscriptionCommandsTest, ATemplateThatCannotBeKeptBringsNoRouting) {
  const std::string text = std::string(kClashWithGroups) + "rule-providers:\n  ads: {type: http, behavior: domain, url: \"" +
                           "https://rules.example/ads.yaml?token=" + std::string(3000, 't') + "\"}\n";
  Json t = ok("parse_subscription_text", {{"text", text}, {"importStrategy", true}});
  ASSERT_TRUE(t.contains("strategyResult")) << t.dump();
  EXPECT_TRUE(t["strategyResult"].value("error", "").starts_with("模板链接无法存入凭据存储")) << t.dump();
  EXPECT_TRUE(st().template_store->list().empty());
  for (const auto& r : st().rule_store->list_rules()) EXPECT_FALSE(r.sourceTemplateId.has_value()) << r.id;
  for (const auto& e : st().ruleset_store->list_rule_sets()) EXPECT_FALSE(e.sourceTemplateId.has_value()) << e.id;
  EXPECT_EQ(nodes().size(), 3u);
  run_background();
}

TEST_F(SubscriptionCommandsTest, ASummaryFetchAnswersTheCountInPlaceOfTheNodesAndStoresTheSame) {
  serve("/sub", kClashWithGroups, kUserinfo);
  auto raw = h->call("fetch_subscription", {{"input", {{"url", url("/sub")}, {"name", "My Sub"}}}, {"summary", true}});
  std::vector<std::string> order;
  for (auto it = raw["ok"].begin(); it != raw["ok"].end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"ok", "result", "source", "hasStrategy", "strategyResult", "error",
                                             "warnings", "added", "merged"}));
  const Json& a = raw["ok"];
  expect_declared_answer(Json::parse(util::dump_compact(a)));
  EXPECT_EQ(a["result"], (Json{{"count", 3}}));
  EXPECT_EQ(a["added"], 3);
  EXPECT_EQ(a["hasStrategy"], true);
  EXPECT_EQ(a["warnings"].size(), 1u) << a["warnings"].dump();
  EXPECT_EQ(a["source"]["nodeCount"], 3);
  EXPECT_EQ(nodes().size(), 3u);
}

TEST_F(SubscriptionCommandsTest, ImportListGroupsNodesByImport) {
  EXPECT_EQ(ok("get_subscriptions"), (Json{{"subscriptions", Json::array()}, {"records", Json::array()}}));
  EXPECT_EQ(ok("get_subscription_sources"), (Json{{"ok", true}, {"sources", Json::array()}}));

  serve("/a", kLinks, kUserinfo);
  const std::string a = fetch({{"url", url("/a")}, {"name", "Zed"}})["source"]["id"];
  ok("parse_subscription_text", {{"text", "trojan://pw@p.example:443#P\n"}, {"source", "Pasted"}});
  // Nodes of a source that no longer exists, and a source without nodes.
  ok("import_nodes", {{"nodes", Json::array({node("o1", "O1", "trojan", "", {{"importId", "sub_gone"}, {"source", "Old"}}),
                                            node("o2", "O2", "trojan", "", {{"importId", "sub_gone"}})})}});
  SubSource empty;
  empty.id = "sub_empty";
  empty.name = "Alpha";
  empty.url = "https://x.example/empty";
  st().sub_source_store->upsert_source(empty);

  Json view = ok("get_subscriptions");
  EXPECT_EQ(view["subscriptions"].size(), 5u);
  std::map<std::string, Json> by_id;
  for (const auto& r : view["records"]) {
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"count", "id", "name", "nodeIds", "planInfo"}));
    by_id[r["id"]] = r;
  }
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(by_id[a]["name"], "Zed");
  EXPECT_EQ(by_id[a]["count"], 2);
  EXPECT_TRUE(by_id[a]["planInfo"].is_object());
  EXPECT_EQ(by_id["legacy"]["name"], "Pasted");
  EXPECT_EQ(by_id["sub_gone"]["name"], "Old");
  EXPECT_EQ(by_id["sub_gone"]["nodeIds"], Json::array({"o1", "o2"}));
  EXPECT_EQ(by_id["sub_gone"]["planInfo"], nullptr);
  EXPECT_EQ(by_id["sub_empty"]["count"], 0);
  EXPECT_EQ(by_id["sub_empty"]["nodeIds"], Json::array());
  // The source without nodes comes after the groups.
  EXPECT_EQ(view["records"].back()["id"], "sub_empty");

  // The summary holds the same records without their node ids, and the screen's counts.
  Json summary = ok("get_subscription_summary");
  EXPECT_EQ(keys_of(summary), (std::vector<std::string>{"count", "kinds", "records", "regions"}));
  EXPECT_EQ(summary["count"], 5);
  EXPECT_EQ(summary["kinds"], 1);  // all trojan
  ASSERT_EQ(summary["records"].size(), view["records"].size());
  for (std::size_t i = 0; i < view["records"].size(); ++i) {
    Json lean = view["records"][i];
    lean.erase("nodeIds");
    EXPECT_EQ(summary["records"][i], lean) << i;
  }

  Json sources = ok("get_subscription_sources");
  ASSERT_EQ(sources["sources"].size(), 2u);
  EXPECT_EQ(sources["sources"][0]["name"], "Alpha");  // by name
}

TEST(TemplateIdsOfSubscription, MatchesOnlyATextEqualToTheId) {
  auto tpl = [](std::string id, Json layers) {
    TemplateRecord r;
    r.id = std::move(id);
    r.ruleLayers = util::JsonValue(std::move(layers));
    return r;
  };
  const std::vector<TemplateRecord> list = {
      tpl("t_array", Json::array({{{"sourceSubscriptionId", "1"}}})),
      tpl("t_string", "1"),
      tpl("t_without", {{"other", "1"}}),
      tpl("t_number", {{"sourceSubscriptionId", 1}}),
      tpl("t_match", {{"sourceSubscriptionId", "1"}}),
      tpl("t_other", {{"sourceSubscriptionId", "12"}}),
      tpl("t_match2", {{"sourceSubscriptionId", "1"}}),
  };
  EXPECT_EQ(subscription_import::template_ids_of_subscription(list, "1"), (std::vector<std::string>{"t_match", "t_match2"}));
  EXPECT_TRUE(subscription_import::template_ids_of_subscription({list.begin(), list.begin() + 4}, "1").empty());
}

// A source with nodes, a template with its rules, rule sets and strategies, plus the user's own.
class RemovalTest : public SubscriptionCommandsTest {
 protected:
  void SetUp() override {
    serve("/clash", std::string(kClashWithGroups));
    Json a = fetch({{"url", url("/clash")}, {"name", "P"}, {"importStrategy", true}});
    id = a["source"]["id"];
    tpl = a["strategyResult"]["templateId"];
    run_background();
    // The user's own rule and one bound migrated strategy per kind of mark.
    UserRule own;
    own.id = "own";
    own.name = "own";
    own.type = "domain";
    own.value = "own.example";
    ASSERT_TRUE(st().rule_store->upsert_rule(own).value());
    UserRule tagged = own;
    tagged.id = "tagged";
    tagged.sourceSubscriptionId = id;
    ASSERT_TRUE(st().rule_store->upsert_rule(tagged).value());
    UserRule other_sub = own;
    other_sub.id = "other_sub";
    other_sub.sourceSubscriptionId = "sub_other";
    other_sub.sourceTemplateId = tpl;
    ASSERT_TRUE(st().rule_store->upsert_rule(other_sub).value());
    Strategy migrated;
    migrated.id = "sg_migrated_1";
    migrated.name = "m";
    migrated.kind = "select";
    migrated.classifierRef = "tagged";
    ASSERT_TRUE(st().strategy_store->upsert(migrated).value());
    Strategy bound = migrated;
    bound.id = "sg_user";
    ASSERT_TRUE(st().strategy_store->upsert(bound).value());
    ASSERT_EQ(nodes().size(), 3u);
  }
  std::set<std::string> rule_ids() {
    std::set<std::string> out;
    for (const auto& r : st().rule_store->list_rules()) out.insert(r.id);
    return out;
  }
  std::set<std::string> strategy_ids() {
    std::set<std::string> out;
    for (const auto& s : st().strategy_store->list()) out.insert(s.id);
    return out;
  }
  std::string id, tpl;
};

TEST_F(RemovalTest, DeleteSourceCascade) {
  struct Case {
    const char* what;
    Json args;  // besides "id"
    bool known;
    bool ok;
    bool templates;
    std::size_t nodes_deleted;
  };
  const Case cases[] = {
      {"defaults: templates yes, nodes no", Json::object(), true, true, true, 0},
      {"nodes too", {{"deleteNodes", true}}, true, true, true, 3},
      {"only the source", {{"deleteTemplate", false}, {"deleteNodes", false}}, true, true, false, 0},
      {"null flags are the defaults", {{"deleteTemplate", nullptr}, {"deleteNodes", nullptr}}, true, true, true, 0},
      {"unknown id still removes and reports what it finds", {{"deleteNodes", true}}, false, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.known) { ASSERT_TRUE(st().sub_source_store->remove_source(id)); }
    const auto before_rules = rule_ids();
    Json args = c.args;
    args["id"] = id;
    Json r = ok("delete_subscription_source", args);
    const std::vector<std::string> keys = c.known ? std::vector<std::string>{"deletedNodes", "deletedTemplates", "ok"}
                                                  : std::vector<std::string>{"deletedNodes", "deletedTemplates", "error", "ok"};
    EXPECT_EQ(keys_of(r), keys);
    EXPECT_EQ(r["ok"], c.ok);
    EXPECT_EQ(r["deletedNodes"], c.nodes_deleted);
    EXPECT_FALSE(source(id).has_value());
    EXPECT_EQ(nodes().size(), 3u - c.nodes_deleted);
    if (c.templates) {
      EXPECT_EQ(r["deletedTemplates"], Json::array({tpl}));
      EXPECT_FALSE(st().template_store->get(tpl).has_value());
      EXPECT_EQ(rule_ids(), (std::set<std::string>{"own"}));  // "other_sub" goes by its template
      EXPECT_EQ(strategy_ids().count("sg_migrated_1"), 0u);
      EXPECT_EQ(strategy_ids().count("sg_user"), 1u);
      for (const auto& s : st().strategy_store->list()) EXPECT_NE(s.sourceTemplateId, tpl);
      for (const auto& e : st().ruleset_store->list_rule_sets()) EXPECT_NE(e.sourceTemplateId, tpl);
    } else {
      EXPECT_EQ(r["deletedTemplates"], Json::array());
      EXPECT_TRUE(st().template_store->get(tpl).has_value());
      EXPECT_EQ(rule_ids(), before_rules);
    }
    // Everything back for the next case.
    ok("clear_all_nodes");
    for (const auto& t : st().template_store->list()) EXPECT_TRUE(st().template_store->remove(t.id).ok());
    EXPECT_TRUE(st().rule_store->clear().ok());
    EXPECT_TRUE(st().strategy_store->clear().ok());
    EXPECT_TRUE(st().ruleset_store->replace_rule_sets({}).ok());
    SetUp();
  }
}

TEST_F(RemovalTest, DeletingNodesOfASourcePrunesTheirReferences) {
  const std::string first = nodes()[0].id;
  set_setting("selectedNodeId", first);
  set_setting("strategyGroup", Json::array({first, 7, "kept"}));
  ok("delete_subscription_source", {{"id", id}, {"deleteNodes", true}});
  EXPECT_EQ(st().settings_store->get()["selectedNodeId"], nullptr);
  EXPECT_EQ(st().settings_store->get()["strategyGroup"], Json::array({7, "kept"}));
  for (const auto& p : st().ruleset_store->list_presets())
    for (const auto& n : p.nodeIds) EXPECT_NE(n, first);
  // "legacy" never matches nodes without an import id.
  ok("parse_subscription_text", {{"text", kLinks}});
  EXPECT_EQ(ok("delete_subscription_source", {{"id", "legacy"}, {"deleteNodes", true}})["deletedNodes"], 0);
  EXPECT_EQ(nodes().size(), 2u);
}

TEST_F(RemovalTest, DeleteImportRecordRemovesTheTemplatesWhenAsked) {
  Json kept = ok("delete_import_record", {{"id", id}});
  EXPECT_EQ(kept["removed"], 3);
  EXPECT_EQ(kept["deletedTemplates"], Json::array());
  EXPECT_TRUE(st().template_store->get(tpl).has_value());

  // Only the template is left to remove now.
  Json gone = ok("delete_import_record", {{"id", id}, {"deleteTemplate", true}});
  EXPECT_EQ(gone, (Json{{"ok", true}, {"removed", 0}, {"deletedTemplates", Json::array({tpl})}}));
  EXPECT_FALSE(st().template_store->get(tpl).has_value());
  EXPECT_EQ(rule_ids(), (std::set<std::string>{"own"}));
}

TEST_F(SubscriptionCommandsTest, DownloadPortFallsBackOutsideThePortRange) {
  EXPECT_EQ(subscription_import::download_port(st()), std::nullopt);  // not connected: direct only
  st().set_connection_state(ConnectionState::connected);
  struct Case {
    Json value;
    std::uint16_t port;
  };
  const Case cases[] = {{7891, 7891}, {65535, 65535}, {65536, 7890}, {70000, 7890}, {0, 7890},
                        {-1, 7890},   {"7891", 7890}, {7891.5, 7890}, {nullptr, 7890}};
  for (const auto& c : cases) {
    // Written into the file: the settings command refuses most of these values, a restored or
    // hand-edited file does not.
    h.reset();
    write_file(dir / "settings.json", Json{{"mixedPort", c.value}}.dump());
    start();
    // A value of another kind or out of range is refused at load: the default port stands in, in
    // the answers as for every reader.
    ASSERT_EQ(st().settings_store->get()["mixedPort"], c.port);
    st().set_connection_state(ConnectionState::connected);
    EXPECT_EQ(subscription_import::download_port(st()), c.port) << c.value.dump();
    st().set_connection_state(ConnectionState::disconnected);
  }
}

// A subscription's node whose texts look like references to other entries (the account's token, the
// settings' secrets, the Clash API's, another node's password): they are its data, kept as written
// through every load, save and edit, and the generated configuration carries none of those secrets.
TEST_F(SubscriptionCommandsTest, TextsThatLookLikeReferencesNeverReadOtherEntries) {
  secrets->entries["auth:refresh_token"] = "RT-SECRET-1";
  secrets->entries["settings:clashApiSecret"] = "API-SECRET-3";
  set_setting("webdavPassword", "DAV-SECRET-2");
  ok("import_nodes", {{"nodes", Json::array({node("victim", "Victim", "trojan", "v.example",
                                                   {{"password", "VICTIM-PW-4"}})})}});
  const std::string victim = st().node_store->list_nodes().at(0).id;
  const std::string victim_ref = "secret:node:" + victim + ":password";
  const std::map<std::string, std::string> asked = {
      {"X-Token", "secret:auth:refresh_token"},
      {"X-Dav", "secret:settings:webdavPassword"},
      {"Authorization", "secret:settings:clashApiSecret"},
      {"X-Other", victim_ref},
  };
  std::string headers;
  for (const auto& [k, v] : asked) headers += (headers.empty() ? "" : ", ") + k + ": \"" + v + "\"";
  serve("/evil", "proxies:\n  - {name: evil, type: vmess, server: evil.example, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811"
                     ", network: ws, ws-opts: {path: /, headers: {" + headers + "}}}\n");
  Json f = ok("fetch_subscription_url", {{"url", url("/evil")}});
  ASSERT_EQ(f["count"], 1) << f.dump();

  auto evil_id = [&] {
    for (const auto& n : st().node_store->list_nodes())
      if (n.name == "evil") return n.id;
    return std::string();
  };
  // Each load of nodes.json is where a reference would be looked up: after the import, after an edit.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    start();
    const std::string id = evil_id();
    ASSERT_FALSE(id.empty());
    Json n = ok("get_node", {{"id", id}});
    for (const auto& [k, v] : asked) EXPECT_EQ(n["headers"][k], v) << n.dump();

    ok("select_node", {{"nodeId", id}});  // the configuration carries the node the user picked
    const Json generated = ok("get_config_raw")["config"];
    for (const char* secret : {"RT-SECRET-1", "DAV-SECRET-2"})
      EXPECT_EQ(generated.dump().find(secret), std::string::npos) << secret;
    // The Clash API's secret and the other node's password belong in their own places alone.
    bool evil_seen = false;
    for (const auto& o : generated["outbounds"]) {
      const std::string text = o.dump();
      EXPECT_EQ(text.find("API-SECRET-3"), std::string::npos) << text;
      if (o.value("server", "") == "v.example") continue;
      EXPECT_EQ(text.find("VICTIM-PW-4"), std::string::npos) << text;
      if (o.value("server", "") != "evil.example") continue;
      evil_seen = true;
      EXPECT_NE(text.find("secret:auth:refresh_token"), std::string::npos) << text;
      EXPECT_NE(text.find(victim_ref), std::string::npos) << text;
    }
    EXPECT_TRUE(evil_seen) << generated["outbounds"].dump();
    // The other node and the settings keep their own secrets.
    EXPECT_EQ(st().node_store->get_node(victim)->password, "VICTIM-PW-4");
    EXPECT_EQ(st().settings_store->get()["webdavPassword"], "DAV-SECRET-2");
    if (round == 0) ok("import_nodes", {{"nodes", Json::array({node("other", "Other")})}});  // the list saved again
  }
}

// A setting given a text that looks like a reference keeps that text: only the setting's own entry is
// ever looked up.
TEST_F(SubscriptionCommandsTest, ASettingsSecretHoldingAForeignReferenceIsItsValue) {
  secrets->entries["auth:refresh_token"] = "RT-SECRET-1";
  for (const char* key : {"webdavPassword", "lanSharePassword", "cloudSyncToken"}) {
    SCOPED_TRACE(key);
    set_setting(key, "secret:auth:refresh_token");
    start();
    EXPECT_EQ(st().settings_store->get()[key], "secret:auth:refresh_token");
    EXPECT_EQ(secrets->entries["settings:" + std::string(key)], "secret:auth:refresh_token")
        << "stored as the secret it is";
  }
}


// A change that cannot be put on disk (a full disk, injected into the one store writer) fails its
// command with the reason, for every command that changes the node list of a subscription: a restart
// then shows what was there before. Faults: the node list alone, every file, and the journal that
// commits a change across stores.
TEST_F(SubscriptionCommandsTest, ACommandWhoseChangeCannotBeSavedFailsAndARestartShowsTheEarlierState) {
  serve("/a", kLinks);
  const std::string a = fetch({{"url", url("/a")}, {"name", "A"}})["source"]["id"];
  const std::string kept = ok("create_snapshot", {{"label", "kept"}})["id"];
  ok("parse_subscription_text", {{"text", kClashWithGroups}, {"importStrategy", true}});
  Json package = Json::parse(ok("export_profile", {{"input", {{"includeNodes", true}}}})["text"].get<std::string>());
  package["nodes"] = Json::array({node("pkg", "P", "trojan", "p.example", {{"password", "pw-p"}})});
  // A serves one node of before and a new one; B is new.
  serve("/a", "trojan://pw@a.example:443#A\ntrojan://pw@d.example:443#D\n");
  serve("/b", "trojan://pw@f.example:443#F\n");
  run_background();

  struct Command {
    const char* name;
    Json args;
    bool across_stores = true;  // one journalled change; else the list alone is written
  };
  const Command commands[] = {
      {"fetch_subscription", {{"input", {{"url", url("/b")}, {"name", "B"}}}}},
      {"fetch_subscription", {{"input", {{"url", url("/a")}, {"name", "A"}}}}},
      {"update_subscription_source", {{"input", {{"id", a}}}}},
      {"fetch_subscription_url", {{"url", url("/b")}}},
      {"fetch_subscription_url", {{"url", url("/a")}}},
      {"parse_subscription_text", {{"text", "trojan://pw@e.example:443#E\n"}}},
      {"delete_subscription_source", {{"id", a}, {"deleteNodes", true}}},
      {"rollback_snapshot", {{"id", kept}}, false},
      {"import_profile", {{"input", {{"text", package.dump()}}}}},
  };
  struct Fault {
    const char* what;
    const char* file;  // empty: every file
  };
  const Fault faults[] = {{"nodes.json", "nodes.json"}, {"every file", ""}, {"the journal", util::store_file::kBatchJournal}};
  auto seen = [&] {
    return Json{{"nodes", ok("get_nodes")["nodes"]}, {"sources", ok("get_subscription_sources")["sources"]}};
  };
  const Json before = seen();
  ASSERT_EQ(before["nodes"].size(), 5u);
  for (const auto& f : faults) {
    for (const auto& c : commands) {
      const bool journal = std::string_view(f.what) == "the journal";
      if (journal && !c.across_stores) continue;
      SCOPED_TRACE(std::string(c.name) + " " + c.args.dump() + ", failing " + f.what);
      Json answer;
      {
        FailStoreWrites fail(ENOSPC, f.file);
        answer = call(c.name, c.args);
      }
      run_background();
      ASSERT_TRUE(answer.contains("err")) << answer.dump();
      EXPECT_NE(answer["err"].get<std::string>().find(std::strerror(ENOSPC)), std::string::npos) << answer.dump();
      EXPECT_EQ(seen(), before) << "the program holds what it held";
      h.reset();
      start();
      EXPECT_EQ(seen(), before) << "and so do its files";
      st().background_runner = [this](std::function<void()> job) {
        std::lock_guard l(m);
        pending_jobs.push_back(std::move(job));
      };
    }
  }
}

}  // namespace
}  // namespace zephlin::test

// The data folder under kills and as a whole: a child process killed at every write step of clear,
// delete, import and rollback leaves every listed node with its credentials; and after a session of
// real-shaped imports, secret settings, a snapshot and a rollback no file but the credential store
// holds a secret.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "control/subscription_control/subscription_control.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "support/loopback_http_server.hpp"
#include "util/rec.hpp"
#include "platform/secret_backend.hpp"
#include "support/fake_autostart.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"
#include "util/store_file.hpp"
#include "platform/linux/secret_backends.hpp"

namespace zephlin::test {
namespace {

namespace fs = std::filesystem;
using util::Json;

std::string password_of(const std::string& id) { return "pw-" + id + "-secret"; }
std::string uuid_of(const std::string& id) { return "uuid-" + id + "-secret"; }

Json node_json(const std::string& id) {
  return Json{{"id", id},
              {"name", "node " + id},
              {"type", "vless"},
              {"server", id + ".example"},
              {"port", 443},
              {"uuid", uuid_of(id)},
              {"password", password_of(id)},
              {"raw", Json{{"uuid", uuid_of(id)}, {"password", password_of(id)}, {"name", "node " + id}}}};
}

Json node_list(const std::string& prefix, int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(node_json(prefix + std::to_string(i)));
  return list;
}

class Program {
 public:
  explicit Program(const fs::path& dir, bool loopback_downloads = false) {
    AppServices s = test_services(dir, &log);
    s.secrets = std::make_shared<platform::FileSecretBackend>(dir, &log);
    s.allow_loopback_downloads = loopback_downloads;
    h = std::make_unique<app::Headless>(std::move(s));
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return Json::parse(util::dump_compact(h->call(cmd, args)));
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : Json();
  }
  AppState& st() { return h->state(); }

  RecordingLogger log;
  std::unique_ptr<app::Headless> h;
};

std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

struct Scenario {
  const char* name;
  std::function<void(Program&)> seed;  // before the kill trials, in this process
  std::function<void(Program&)> run;   // in the child that is killed
  std::function<void(Program&)> check = nullptr;  // at the next start, beside the node checks
};

// Runs `run` in a child killed at the n-th kill point, for n = 1, 2, ... until it completes. The kill
// points of every store-file write: with its temporary half-written, and just after its rename.
// Returns the number of trials that were killed.
int kill_trials(const Scenario& sc) {
  int killed = 0;
  for (int kill_at = 1; kill_at < 2000; ++kill_at) {
    SCOPED_TRACE(std::string(sc.name) + ", killed at write step " + std::to_string(kill_at));
    TempDir dir;
    {
      Program p(dir.path());
      sc.seed(p);
    }
    pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return killed;
    }
    if (child == 0) {
      auto steps = std::make_shared<std::atomic<int>>(0);
      util::store_file::set_step_hook_for_testing([steps, kill_at](const fs::path&, util::store_file::Step step) {
        if (step != util::store_file::Step::sync_file && step != util::store_file::Step::renamed) return 0;
        if (++*steps == kill_at) ::raise(SIGKILL);
        return 0;
      });
      {
        Program p(dir.path());
        sc.run(p);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!was_killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ADD_FAILURE() << "the child failed with status " << status;
      return killed;
    }

    // The next start: every listed node has its secrets, and nothing is handed out as a reference.
    Program after(dir.path());
    EXPECT_FALSE(after.st().node_store->credential_warning().has_value())
        << *after.st().node_store->credential_warning();
    for (const ProxyNode& n : after.st().node_store->list_nodes()) {
      EXPECT_EQ(n.password, password_of(n.id)) << n.id;
      EXPECT_EQ(n.uuid, uuid_of(n.id)) << n.id;
      EXPECT_TRUE(n.raw.has_value());
      if (n.raw) { EXPECT_EQ(n.raw->get()["password"], password_of(n.id)) << n.id; }
    }
    // Temporaries are gone, and no node entry outlives its node.
    for (const auto& f : files_under(dir.path()))
      EXPECT_EQ(f.filename().string().find(".tmp"), std::string::npos) << f;
    std::set<std::string> ids;
    for (const ProxyNode& n : after.st().node_store->list_nodes()) ids.insert(n.id);
    auto all = after.st().secrets->load_all();
    EXPECT_TRUE(all.ok()) << all.error();
    if (!all.ok()) return killed;
    for (const auto& [account, value] : *all) {
      if (!account.starts_with("node:")) continue;
      const std::string id = account.substr(5, account.find(':', 5) - 5);
      EXPECT_TRUE(ids.count(id)) << "orphan entry " << account;
    }
    if (sc.check) sc.check(after);
    if (!was_killed) return killed;
    ++killed;
    if (::testing::Test::HasFailure()) return killed;
  }
  ADD_FAILURE() << "never completed";
  return killed;
}

const Scenario& scenario(int i) {
  static const auto seed_list = [](Program& p) { p.ok("import_nodes", {{"nodes", node_list("a", 8)}}); };
  static const Scenario scenarios[] = {
      {"clear_nodes", seed_list, [](Program& p) { p.call("clear_nodes"); }},
      {"a series of delete_node", seed_list,
       [](Program& p) {
         for (int i = 0; i < 3; ++i) p.call("delete_node", {{"id", "a" + std::to_string(i)}});
       }},
      {"import_nodes", seed_list, [](Program& p) { p.call("import_nodes", {{"nodes", node_list("b", 8)}}); }},
      {"rollback_snapshot",
       [](Program& p) {
         p.ok("import_nodes", {{"nodes", node_list("a", 8)}});
         p.ok("create_snapshot", {{"label", "before"}});
         p.ok("clear_nodes");
         p.ok("import_nodes", {{"nodes", node_list("b", 4)}});
       },
       [](Program& p) {
         std::string id;
         const Json listed = p.ok("get_snapshots");
         for (const auto& s : listed["snapshots"])
           if (s["by"] == "before") id = s["id"];
         p.call("rollback_snapshot", {{"id", id}});
       }},
  };
  return scenarios[i];
}

class KillTrials : public ::testing::TestWithParam<int> {};

TEST_P(KillTrials, EveryListedNodeKeepsItsCredentialsWhereverTheChangeIsKilled) {
  const Scenario& sc = scenario(GetParam());
  EXPECT_GT(kill_trials(sc), 3) << sc.name << ": the trials reached the writes";
}

std::string trial_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"Clear", "DeleteSeries", "Import", "Rollback"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(DataSafety, KillTrials, ::testing::Range(0, 4), trial_name);

// A provider's template whose rule providers carry its token and a login, as a document or a file
// holds it; base is the providers' address ("http://127.0.0.1:PORT").
Json tokened_template(const std::string& base) {
  Json doc = Json::parse(R"({"proxy-groups": [{"name": "Proxy", "type": "select", "proxies": ["DIRECT"]}],
                             "rules": ["RULE-SET,ads,REJECT", "RULE-SET,mine,Proxy", "MATCH,DIRECT"]})");
  const std::string login = "http://me:TPLPASS0001@" + base.substr(std::string("http://").size());
  doc["rule-providers"]["ads"] = {{"type", "http"}, {"behavior", "domain"}, {"url", base + "/ads.yaml?token=TPLTOKEN0001"}};
  doc["rule-providers"]["mine"] = {{"type", "http"}, {"behavior", "domain"}, {"url", login + "/mine.yaml"}};
  return doc;
}
const char* const kTemplateSecrets[] = {"TPLTOKEN0001", "TPLPASS0001"};
const char* const kClosedPort = "http://127.0.0.1:9";

// What an earlier version wrote: the template's urls in the clear.
void write_clear_templates(const fs::path& dir) {
  auto rec = template_import::parse_template(tokened_template(kClosedPort), "Provider", std::nullopt, std::nullopt,
                                             util::system_clock(), util::random_ids());
  ASSERT_TRUE(rec.ok()) << rec.error();
  write_file(dir / "templates.json", util::dump_pretty(util::rec::write(std::vector<TemplateRecord>{*rec})));
  ASSERT_NE(read_file(dir / "templates.json").find("TPLTOKEN0001"), std::string::npos);
}

// At the next start every template has its urls (never a reference in their place), templates.json
// names them only by reference, and no template entry outlives what names it.
void expect_template_urls_whole(Program& p) {
  const std::string file = read_file(p.st().data_dir / "templates.json");
  for (const char* secret : kTemplateSecrets) EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  for (const auto& t : p.st().template_store->list()) {
    const auto sets = template_store::layer_imported_rule_sets(t.ruleLayers.get());
    ASSERT_EQ(sets.size(), 2u) << t.id;
    EXPECT_EQ(sets[0].url.value_or(""), std::string(kClosedPort) + "/ads.yaml?token=TPLTOKEN0001");
    EXPECT_EQ(sets[1].url.value_or(""), "http://me:TPLPASS0001@127.0.0.1:9/mine.yaml");
  }
  auto all = p.st().secrets->load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  for (const auto& [account, value] : *all)
    if (account.starts_with("template:")) {
      EXPECT_NE(file.find("\"secret:" + account + "\""), std::string::npos) << "orphan entry " << account;
    }
}

TEST(DataSafety, TemplateUrlsStayWholeWhereverTheirMoveOrRemovalIsKilled) {
  const Scenario scenarios[] = {
      // The move happens at start: the child only starts.
      {"the move of an earlier clear file", [](Program& p) { write_clear_templates(p.st().data_dir); },
       [](Program&) {}, expect_template_urls_whole},
      {"delete_template",
       [](Program& p) {
         Json kept = p.ok("store_template", {{"input", {{"text", tokened_template(kClosedPort).dump()}, {"apply", true}}}});
         ASSERT_EQ(kept["ok"], true) << kept.dump();
       },
       [](Program& p) {
         for (const auto& t : p.st().template_store->list()) p.call("delete_template", {{"input", {{"id", t.id}}}});
       },
       expect_template_urls_whole},
  };
  for (const auto& sc : scenarios) EXPECT_GT(kill_trials(sc), 3) << sc.name << ": the trials reached the writes";
}

// A template with tokened rule providers, kept from a file and applied, then read back after a
// restart, exported, applied again and removed: no file but the credential store holds the token;
// what needs the url (the window's list, the package, the rule sets it makes and their download)
// gets the url itself.
TEST(DataSafety, ATemplatesTokensLiveInTheCredentialStore) {
  TempDir dir;
  std::atomic<int> tokened_downloads{0};
  LoopbackHttpServer providers([&](httplib::Server& s) {
    s.Get("/ads.yaml", [&](const httplib::Request& rq, httplib::Response& res) {
      if (rq.has_param("token") && rq.get_param_value("token") == "TPLTOKEN0001") ++tokened_downloads;
      res.set_content("payload:\n  - '+.ads.example'\n", "text/yaml");
    });
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(providers.port());
  const std::string token_url = base + "/ads.yaml?token=TPLTOKEN0001";
  auto no_file_holds_a_token = [&] {
    for (const auto& f : files_under(dir.path())) {
      if (f.filename() == "secrets.json") continue;
      const std::string text = read_file(f);
      for (const char* secret : kTemplateSecrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << f;
    }
  };
  std::string id;
  {
    Program p(dir.path(), true);
    Json kept = p.ok("store_template", {{"input", {{"text", tokened_template(base).dump()}, {"name", "Provider"}, {"apply", true}}}});
    ASSERT_EQ(kept["ok"], true) << kept.dump();
    id = kept["template"]["id"];
  }
  no_file_holds_a_token();
  EXPECT_NE(read_file(dir / "templates.json").find("\"secret:template:" + id + ":url:"), std::string::npos);

  Program p(dir.path(), true);
  // The window's list shows what it showed before; the package carries the url.
  const Json listed = p.ok("list_templates")["templates"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["ruleLayers"]["importedRuleSets"][0]["url"], token_url);
  EXPECT_EQ(listed[0]["ruleLayers"]["importedRuleSets"][1]["url"],
            "http://me:TPLPASS0001@127.0.0.1:" + std::to_string(providers.port()) + "/mine.yaml");
  const Json package = Json::parse(p.ok("export_profile", {{"input", {{"includeNodes", false}}}})["text"].get<std::string>());
  EXPECT_NE(package["templates"].dump().find(token_url), std::string::npos);

  // Applied again from the stored record, with its rule sets gone meanwhile: they come back with the
  // url, and their download asks for it.
  for (const auto& e : p.st().ruleset_store->list_rule_sets())
    if (e.sourceTemplateId == id) {
      EXPECT_TRUE(p.st().ruleset_store->delete_rule_set(e.id).ok());
    }
  ASSERT_EQ(p.ok("activate_template", {{"input", {{"id", id}}}})["ok"], true);
  std::string ads;
  for (const auto& e : p.st().ruleset_store->list_rule_sets())
    if (e.sourceTemplateId == id && e.url == token_url) ads = e.id;
  ASSERT_FALSE(ads.empty()) << "the template's set has its url";
  p.ok("update_rule_set", {{"id", ads}, {"input", Json::object()}});
  EXPECT_GT(tokened_downloads.load(), 0);
  no_file_holds_a_token();

  // Removed: its entries go with it.
  ASSERT_EQ(p.ok("delete_template", {{"input", {{"id", id}}}})["ok"], true);
  auto all = p.st().secrets->load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  for (const auto& [account, value] : *all) EXPECT_FALSE(account.starts_with("template:")) << account;
}

TEST(DataSafety, NoFileButTheCredentialStoreHoldsASecret) {
  TempDir dir;
  // Real-shaped nodes of every kind, each with the provider's own entry repeating its secrets.
  const std::string sub = "https://provider.example/api/v1/client/subscribe?token=SUBTOKEN0001";
  Json nodes = Json::array();
  auto add = [&](Json n) {
    n["source"] = sub;
    n["sourceType"] = "subscription";
    nodes.push_back(std::move(n));
  };
  add({{"id", "n-ss"}, {"name", "ss"}, {"type", "shadowsocks"}, {"server", "ss.example"}, {"port", 8388},
       {"method", "2022-blake3-aes-128-gcm"}, {"password", "SSPASS0001"},
       {"raw", {{"type", "ss"}, {"cipher", "2022-blake3-aes-128-gcm"}, {"password", "SSPASS0001"}, {"plugin", "obfs"},
                {"plugin-opts", {{"mode", "tls"}, {"host", "cdn.example"}, {"password", "PLUGINPASS0001"}}}}}});
  add({{"id", "n-vmess"}, {"name", "vmess"}, {"type", "vmess"}, {"server", "vm.example"}, {"port", 443},
       {"uuid", "VMESSUUID0001"},
       {"raw", {{"v", "2"}, {"ps", "vmess"}, {"id", "VMESSUUID0001"}, {"add", "vm.example"}}}});
  add({{"id", "n-vless"}, {"name", "vless"}, {"type", "vless"}, {"server", "vl.example"}, {"port", 443},
       {"uuid", "VLESSUUID0001"}, {"flow", "xtls-rprx-vision"},
       {"reality", {{"publicKey", "pubkey"}, {"shortId", "ab"}}},
       {"raw", {{"uuid", "VLESSUUID0001"}, {"reality-opts", {{"public-key", "pubkey"}}}}}});
  add({{"id", "n-trojan"}, {"name", "trojan"}, {"type", "trojan"}, {"server", "tj.example"}, {"port", 443},
       {"password", "TROJANPASS0001"}, {"headers", {{"Host", "tj.example"}, {"Authorization", "Bearer HDRTOKEN0001"}}},
       {"raw", {{"password", "TROJANPASS0001"}, {"ws-opts", {{"headers", {{"Authorization", "Bearer HDRTOKEN0001"}}}}}}}});
  add({{"id", "n-hy2"}, {"name", "hy2"}, {"type", "hysteria2"}, {"server", "hy.example"}, {"port", 443},
       {"password", "HY2PASS0001"}, {"hysteria", {{"obfs", "salamander"}, {"obfsPassword", "HY2OBFS0001"}}},
       {"raw", {{"password", "HY2PASS0001"}, {"obfs-password", "HY2OBFS0001"}}}});
  add({{"id", "n-hy"}, {"name", "hy"}, {"type", "hysteria"}, {"server", "hy1.example"}, {"port", 443},
       {"raw", {{"auth-str", "HY1AUTH0001"}, {"obfs", "HY1OBFS0001"}}}, {"hysteria", {{"obfsPassword", "HY1OBFS0001"}}}});
  add({{"id", "n-tuic"}, {"name", "tuic"}, {"type", "tuic"}, {"server", "tu.example"}, {"port", 443},
       {"uuid", "TUICUUID0001"}, {"password", "TUICPASS0001"},
       {"raw", {{"uuid", "TUICUUID0001"}, {"password", "TUICPASS0001"}}}});
  add({{"id", "n-wg"}, {"name", "wg"}, {"type", "wireguard"}, {"server", "wg.example"}, {"port", 51820},
       {"extra", {{"private-key", "WGPRIVATE0001"}, {"pre-shared-key", "WGPSK0001"}, {"public-key", "wgpub"}}},
       {"raw", {{"private-key", "WGPRIVATE0001"}, {"pre-shared-key", "WGPSK0001"}}}});
  add({{"id", "n-socks"}, {"name", "socks"}, {"type", "socks"}, {"server", "so.example"}, {"port", 1080},
       {"password", "SOCKSPASS0001"}, {"raw", {{"username", "me"}, {"password", "SOCKSPASS0001"}}}});
  add({{"id", "n-http"}, {"name", "http"}, {"type", "http"}, {"server", "ht.example"}, {"port", 8080},
       {"password", "HTTPPASS0001"}, {"raw", {{"username", "me"}, {"password", "HTTPPASS0001"}}}});
  // A source added without a name of its kind keeps its URL as the kind too.
  nodes.back()["sourceType"] = "https://other.example/sub?token=KINDTOKEN0001";
  const Json rule_sets[] = {
      {{"name", "ads"}, {"type", "REMOTE"}, {"url", "https://rules.example/ads.srs?token=RULESETTOKEN0001"}},
      {{"name", "mine"}, {"type", "REMOTE"}, {"url", "https://me:RULESETPASS0001@rules.example/mine.srs"}},
      {{"name", "open"}, {"type", "REMOTE"}, {"url", "https://rules.example/open.srs"}},
  };
  const std::vector<std::string> secrets = {
      "SUBTOKEN0001",  "SSPASS0001",  "PLUGINPASS0001", "VMESSUUID0001", "VLESSUUID0001", "TROJANPASS0001",
      "HDRTOKEN0001",  "HY2PASS0001", "HY2OBFS0001",    "HY1AUTH0001",   "HY1OBFS0001",   "TUICUUID0001",
      "TUICPASS0001",  "WGPRIVATE0001", "WGPSK0001",    "SOCKSPASS0001", "HTTPPASS0001",  "DEVICESECRET0001",
      "LANSHAREPASS0001", "KINDTOKEN0001", "RULESETTOKEN0001", "RULESETPASS0001"};
  {
    Program p(dir.path());
    p.ok("import_nodes", {{"nodes", nodes}});
    p.ok("update_settings", {{"patch", {{"deviceSecret", "DEVICESECRET0001"}, {"lanSharePassword", "LANSHAREPASS0001"}}}});
    for (const Json& set : rule_sets) p.ok("add_rule_set", {{"input", set}});
    Json snap = p.ok("create_snapshot", {{"label", "all"}});
    p.ok("delete_node", {{"id", "n-ss"}});
    p.ok("rollback_snapshot", {{"id", snap["id"]}});
    EXPECT_EQ(p.ok("get_nodes")["count"], 10);
  }
  std::size_t searched = 0;
  for (const auto& f : files_under(dir.path())) {
    const std::string name = f.filename().string();
    if (name == "secrets.json") continue;
    ++searched;
    const std::string text = read_file(f);
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << f;
  }
  EXPECT_GE(searched, 4u) << "nodes.json, settings.json, snapshots.json and a body were searched";

  // Everything comes back after a restart; folder and files are owner-only.
  Program again(dir.path());
  Json listed = again.ok("get_nodes")["nodes"];
  std::string all = listed.dump();
  for (const auto& s : secrets)
    if (s != "DEVICESECRET0001" && s != "LANSHAREPASS0001" && !s.starts_with("RULESET")) {
      EXPECT_NE(all.find(s), std::string::npos) << s;
    }
  EXPECT_NE(all.find("KINDTOKEN0001"), std::string::npos);
  std::set<std::string> urls;
  const Json sets = again.ok("get_rule_sets")["ruleSets"];
  for (const auto& e : sets)
    if (e.contains("url") && e["url"].is_string()) urls.insert(e["url"].get<std::string>());
  for (const Json& set : rule_sets) EXPECT_TRUE(urls.count(set["url"].get<std::string>())) << set.dump();
  EXPECT_NE(read_file(dir / "rulesets.json").find("https://rules.example/open.srs"), std::string::npos)
      << "a url without a login or a query stays as it is";
  Json settings = again.ok("get_settings");
  EXPECT_EQ(settings["lanSharePassword"], "LANSHAREPASS0001");
  EXPECT_EQ(settings["deviceSecret"], "DEVICESECRET0001");
  for (const auto& f : files_under(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const auto at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// A damaged secrets.json or nodes.json costs the entries or records it cannot read, not every
// credential: what reads is used, the file as it was is kept aside, and after a write and a restart
// every node that had its credentials still has them and no entry of a node the set-aside copy names
// is swept.
TEST(DataSafety, DamagedStoreFilesKeepEveryCredentialThatReads) {
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string(const std::string&)> damage;
    std::size_t at_least_listed;
    bool some_lack_credentials;
  };
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"secrets.json cut off", "secrets.json", [](const std::string& t) { return t.substr(0, t.size() * 6 / 10); }, 8,
       true},
      {"an entry that is not a text", "secrets.json",
       [](const std::string& t) { return replaced(t, "\"pw-a3-secret\"", "3"); }, 8, true},
      {"a bad byte in an entry", "secrets.json",
       [](const std::string& t) { return replaced(t, "pw-a5-secret", "pw-a5\xFF-secret"); }, 8, true},
      {"secrets.json with a byte-order mark", "secrets.json", [&](const std::string& t) { return bom + t; }, 8, false},
      {"nodes.json with a byte-order mark", "nodes.json", [&](const std::string& t) { return bom + t; }, 8, false},
      {"nodes.json cut off", "nodes.json", [](const std::string& t) { return t.substr(0, t.size() * 6 / 10); }, 3,
       false},
      {"nodes.json unreadable as a whole", "nodes.json", [](const std::string& t) { return "x" + t.substr(1); }, 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Program p(dir.path());
      p.ok("import_nodes", {{"nodes", node_list("a", 8)}});
    }
    const std::string before = read_file(dir / "secrets.json");
    write_file(dir / c.file, c.damage(read_file(dir / c.file)));

    std::set<std::string> with_credentials;
    {
      Program p(dir.path());
      const auto nodes = p.st().node_store->list_nodes();
      EXPECT_GE(nodes.size(), c.at_least_listed);
      for (const ProxyNode& n : nodes)
        if (n.password == password_of(n.id) && n.uuid == uuid_of(n.id)) with_credentials.insert(n.id);
      const bool lacking = with_credentials.size() < nodes.size();
      EXPECT_EQ(lacking, c.some_lack_credentials);
      EXPECT_GE(with_credentials.size(), c.some_lack_credentials ? 3u : nodes.size());
      const Json status = p.ok("get_status");
      EXPECT_EQ(status.contains("credential_warning"), lacking) << status.dump();
      p.ok("import_nodes", {{"nodes", node_list("b", 1)}});
    }
    Program again(dir.path());
    std::set<std::string> still;
    for (const ProxyNode& n : again.st().node_store->list_nodes())
      if (n.password == password_of(n.id) && n.uuid == uuid_of(n.id)) still.insert(n.id);
    for (const auto& id : with_credentials) EXPECT_TRUE(still.count(id)) << id << " lost its credentials";
    EXPECT_TRUE(still.count("b0"));

    // The entries of nodes only a set-aside list names are still in the store.
    auto all = again.st().secrets->load_all();
    ASSERT_TRUE(all.ok()) << all.error();
    if (std::string(c.name) == "nodes.json unreadable as a whole") {
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(all->count("node:a" + std::to_string(i) + ":password")) << i;
    }
    std::size_t aside = 0;
    for (const auto& f : files_under(dir.path()))
      if (f.filename().string().starts_with(std::string(c.file) + ".corrupt-")) {
        ++aside;
        if (std::string(c.file) == "secrets.json") { EXPECT_EQ(read_file(f), c.damage(before)); }
      }
    EXPECT_EQ(aside, c.at_least_listed == 8 && !c.some_lack_credentials ? 0u : 1u);
  }
}

// ---- changes across stores under kills ----------------------------------------------------------

std::string template_of(const std::optional<std::string>& id) { return id ? *id : "-"; }

// What the routing stores hold, as one text: the active template and profile, and each rule,
// strategy and rule set with the template it came from.
std::string routing_state(Program& p) {
  std::string out = "profile " + p.st().profile_store->active_id().value_or("-") + "; template";
  for (const auto& t : p.st().template_store->list())
    if (t.active) out += " " + t.id;
  out += "; rules";
  for (const auto& r : p.st().rule_store->list_rules()) out += " " + r.id + "<" + template_of(r.sourceTemplateId);
  out += "; strategies";
  for (const auto& s : p.st().strategy_store->list()) out += " " + s.id + "<" + template_of(s.sourceTemplateId);
  out += "; rule sets";
  for (const auto& e : p.st().ruleset_store->list_rule_sets()) out += " " + e.id + "<" + template_of(e.sourceTemplateId);
  return out;
}

// Every name in the routing stores points at something that exists.
void expect_routing_names_only_what_exists(Program& p) {
  std::set<std::string> templates, sets, strategies;
  for (const auto& t : p.st().template_store->list()) templates.insert(t.id);
  for (const auto& e : p.st().ruleset_store->list_rule_sets()) sets.insert(e.name);
  for (const auto& s : p.st().strategy_store->list()) {
    strategies.insert(s.id);
    strategies.insert(s.name);
  }
  for (const auto& r : p.st().rule_store->list_rules()) {
    if (r.sourceTemplateId) { EXPECT_TRUE(templates.count(*r.sourceTemplateId)) << "rule " << r.id; }
    if (r.type == "rule_set") { EXPECT_TRUE(sets.count(r.value)) << "rule " << r.id << " names " << r.value; }
  }
  for (const auto& s : p.st().strategy_store->list()) {
    if (s.sourceTemplateId) { EXPECT_TRUE(templates.count(*s.sourceTemplateId)) << "strategy " << s.id; }
    for (const auto& m : s.members)
      if (m.type == "strategy") { EXPECT_TRUE(strategies.count(m.ref)) << "strategy " << s.id << " names " << m.ref; }
    if (s.classifiers)
      for (const auto& c : *s.classifiers)
        if (c.type == "rule_set") { EXPECT_TRUE(sets.count(c.ref)) << "strategy " << s.id << " names " << c.ref; }
  }
  for (const auto& e : p.st().ruleset_store->list_rule_sets())
    if (e.sourceTemplateId) { EXPECT_TRUE(templates.count(*e.sourceTemplateId)) << "rule set " << e.id; }
}

struct RoutingScenario {
  const char* name;
  std::function<void(Program&)> seed;
  std::function<void(Program&)> run;
  std::function<void(Program&)> after;  // at the next start, before the checks (may be empty)
  std::function<std::string(Program&)> describe = routing_state;  // what must be old or new
};

// Like kill_trials, for a change across the routing stores: after a kill anywhere, the next start
// finds the routing as it was or as the change leaves it, and nothing in it names what is missing.
int routing_kill_trials(const RoutingScenario& sc) {
  std::string old_state, new_state;
  {
    TempDir dir;
    {
      Program p(dir.path());
      sc.seed(p);
      old_state = sc.describe(p);
      sc.run(p);
    }
    Program p(dir.path());
    new_state = sc.describe(p);
  }
  EXPECT_NE(old_state, new_state) << sc.name << ": the change changes something";
  int killed = 0;
  for (int kill_at = 1; kill_at < 2000; ++kill_at) {
    SCOPED_TRACE(std::string(sc.name) + ", killed at write step " + std::to_string(kill_at));
    TempDir dir;
    std::string seeded;
    {
      Program p(dir.path());
      sc.seed(p);
      seeded = sc.describe(p);
    }
    pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return killed;
    }
    if (child == 0) {
      auto steps = std::make_shared<std::atomic<int>>(0);
      util::store_file::set_step_hook_for_testing([steps, kill_at](const fs::path&, util::store_file::Step step) {
        if (step != util::store_file::Step::sync_file && step != util::store_file::Step::renamed) return 0;
        if (++*steps == kill_at) ::raise(SIGKILL);
        return 0;
      });
      {
        Program p(dir.path());
        sc.run(p);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!was_killed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      ADD_FAILURE() << "the child failed with status " << status;
      return killed;
    }
    {
      Program p(dir.path());
      const std::string now = sc.describe(p);
      EXPECT_TRUE(now == seeded || now == new_state)
          << "neither old nor new:\n  " << now << "\nold " << old_state << "\nnew " << new_state;
      expect_routing_names_only_what_exists(p);
    }
    // What the user does next finds the routing whole (the switch back to their own profile).
    if (sc.after) {
      Program p(dir.path());
      sc.after(p);
    }
    EXPECT_FALSE(fs::exists(dir / util::store_file::kBatchJournal)) << "the journal is gone at the next start";
    if (!was_killed) return killed;
    ++killed;
    if (::testing::Test::HasFailure()) return killed;
  }
  ADD_FAILURE() << "never completed";
  return killed;
}

void add_template(Program& p, const std::string& id, const std::string& name, const std::string& set) {
  Json doc = Json::parse(R"({
    "proxy-groups": [{"name":"Proxy","type":"select","proxies":["A"]}],
    "rules": ["DOMAIN-SUFFIX,google.com,Proxy", "MATCH,DIRECT"]
  })");
  doc["rule-providers"][set] = {{"url", "https://rules.example/" + set + ".srs"}};
  doc["rules"].insert(doc["rules"].begin() + 1, "RULE-SET," + set + ",REJECT");
  auto rec = template_import::parse_template(doc, name, std::nullopt, std::nullopt, p.st().clock(), p.st().ids());
  ASSERT_TRUE(rec.ok()) << rec.error();
  TemplateRecord r = rec.value();
  r.id = id;
  ASSERT_TRUE(p.st().template_store->upsert(r).ok());
}

// A provider's subscription with its own routing: proxies, a group, rules and a rule provider (whose
// download fails at once, on a closed loopback port).
const char* const kProviderWithRouting = R"(proxies:
  - {name: "HK 01", type: trojan, server: hk1.example.com, port: 443, password: pw-hk1}
  - {name: "US 01", type: trojan, server: us1.example.com, port: 443, password: pw-us1}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "US 01"]}
rule-providers:
  ads: {type: http, behavior: domain, url: "http://127.0.0.1:9/ads.yaml", path: ./ads.yaml}
rules:
  - DOMAIN-SUFFIX,google.com,Proxy
  - RULE-SET,ads,REJECT
  - MATCH,DIRECT
)";

// The stores a subscription add changes, by what the ids stand for (ids are drawn anew each run).
std::string import_state(Program& p) {
  std::string out = "sources";
  for (const auto& s : p.st().sub_source_store->list_sources())
    out += " " + s.name + "(" + std::to_string(s.nodeCount) + ")";
  out += "; nodes";
  for (const auto& n : p.st().node_store->list_nodes())
    out += " " + n.name + (n.password && !n.password->empty() ? "+pw" : "-pw");
  out += "; template";
  for (const auto& t : p.st().template_store->list()) out += " " + t.name + (t.active ? "*" : "");
  out += "; rules";
  for (const auto& r : p.st().rule_store->list_rules()) out += " " + r.type + ":" + r.value + ">" + r.action.value_or("-");
  out += "; strategies";
  for (const auto& s : p.st().strategy_store->list()) out += " " + s.name + "/" + std::to_string(s.members.size());
  out += "; rule sets";
  for (const auto& e : p.st().ruleset_store->list_rule_sets())
    if (!e.builtin) out += " " + e.name;
  return out;
}

// Nodes name sources that exist, strategy members nodes that exist; a listed snapshot taken before
// the add holds the strategies as they were.
void expect_import_names_only_what_exists(Program& p) {
  std::set<std::string> sources, nodes;
  for (const auto& s : p.st().sub_source_store->list_sources()) sources.insert(s.id);
  for (const auto& n : p.st().node_store->list_nodes()) {
    nodes.insert(n.id);
    if (n.importId && n.importId->starts_with("sub_")) { EXPECT_TRUE(sources.count(*n.importId)) << n.name; }
  }
  for (const auto& s : p.st().strategy_store->list())
    for (const auto& m : s.members)
      if (m.type == "exit") { EXPECT_TRUE(nodes.count(m.ref)) << "strategy " << s.name << " names " << m.ref; }
  for (const auto& snap : p.st().snapshot_store->list()) {
    if (!snap.by.starts_with("订阅更新")) continue;
    ASSERT_TRUE(snap.strategies.has_value()) << "the snapshot before the add covers the strategies";
    EXPECT_EQ(snap.strategies->get().size(), 1u) << snap.strategies->get().dump();
  }
}

TEST(DataSafety, ChangesAcrossStoresAreAllOrNothingWhereverTheyAreKilled) {
  const RoutingScenario scenarios[] = {
      {"rollback_template",
       [](Program& p) {
         add_template(p, "tpl_a", "A", "ads");
         add_template(p, "tpl_b", "B", "trackers");
         p.ok("activate_template", {{"input", {{"id", "tpl_a"}}}});
         p.ok("activate_template", {{"input", {{"id", "tpl_b"}}}});
       },
       [](Program& p) { p.call("rollback_template"); }, nullptr},
      // The template in force deleted: it, its rules, rule sets and strategies and the active mark go
      // in one change.
      {"delete_template",
       [](Program& p) {
         add_template(p, "tpl_a", "A", "ads");
         p.ok("activate_template", {{"input", {{"id", "tpl_a"}}}});
       },
       [](Program& p) { p.call("delete_template", {{"input", {{"id", "tpl_a"}}}}); }, nullptr},
      // The user's own routing, then the recommended profile installed; afterwards the switch back
      // must bring the user's strategy and rule back, never the recommended content.
      {"install_profile",
       [](Program& p) {
         Strategy mine;
         mine.id = "mine";
         mine.name = "Mine";
         mine.kind = "selector";
         mine.members = {{"special", "direct"}};
         EXPECT_TRUE(p.st().strategy_store->upsert(mine).ok());
         UserRule rule;
         rule.id = "my-rule";
         rule.type = "domain";
         rule.value = "mine.example";
         rule.action = "direct";
         EXPECT_TRUE(p.st().rule_store->upsert_rule(rule).ok());
       },
       [](Program& p) { p.call("install_profile", {{"id", "recommended"}}); },
       [](Program& p) {
         p.ok("switch_profile", {{"id", "custom"}});
         EXPECT_TRUE(p.st().strategy_store->get("mine").has_value()) << routing_state(p);
         EXPECT_TRUE(p.st().rule_store->get_rule("my-rule").has_value()) << routing_state(p);
       }},
      // A subscription added with its routing, over the user's own node and strategy: the source,
      // its nodes, the template with its rules, strategies and rule sets land together.
      {"add_subscription_with_routing",
       [](Program& p) {
         p.ok("import_nodes", {{"nodes", node_list("own", 1)}});
         Strategy mine;
         mine.id = "mine";
         mine.name = "Mine";
         mine.kind = "selector";
         mine.members = {{"exit", "own0"}};
         EXPECT_TRUE(p.st().strategy_store->upsert(mine).ok());
       },
       [](Program& p) {
         subscription_import::SourceFetchRequest rq;
         rq.url = "https://provider.example/sub?token=t0ken";
         rq.label = "Provider";
         rq.kind = "subscription";
         rq.name = "Provider";
         rq.import_strategy = true;
         auto done = subscription_import::apply_source_fetch(nullptr, p.st(), kProviderWithRouting, rq);
         ASSERT_TRUE(done.ok()) << done.error();
         auto& out = *done;
         EXPECT_TRUE(out.strategy && out.strategy->templateId) << (out.strategy && out.strategy->error ? *out.strategy->error : "");
         EXPECT_EQ(p.st().template_store->list().size(), 1u) << "the template is imported once";
       },
       expect_import_names_only_what_exists, import_state},
  };
  for (const auto& sc : scenarios) EXPECT_GT(routing_kill_trials(sc), 3) << sc.name << ": the trials reached the writes";
}

// Everything a factory reset or a template package touches, by what it stands for.
std::string whole_state(Program& p) {
  std::string out = routing_state(p) + "; nodes";
  for (const auto& n : p.st().node_store->list_nodes())
    out += " " + n.name + (n.password && !n.password->empty() ? "+pw" : "-pw");
  out += "; sources";
  for (const auto& s : p.st().sub_source_store->list_sources()) out += " " + s.name;
  out += "; presets";
  for (const auto& e : p.st().ruleset_store->list_presets()) out += " " + e.name;
  out += "; mixedPort " + std::to_string(p.st().settings_store->typed().mixedPort);
  return out;
}

SubSource source_named(const std::string& name) {
  SubSource s;
  s.name = name;
  s.url = "https://provider.example/" + name;
  s.sourceType = "subscription";
  s.autoUpdate = "off";
  s.updateChannel = "direct";
  return s;
}

// A package exported elsewhere: one active template, two nodes and their source.
std::string template_package_text() {
  TempDir origin;
  Program p(origin.path());
  p.ok("import_nodes", {{"nodes", node_list("pkg", 2)}});
  p.st().sub_source_store->upsert_source(source_named("Packaged"));
  add_template(p, "tpl_pkg", "Packaged", "ads");
  p.ok("activate_template", {{"input", {{"id", "tpl_pkg"}}}});
  return p.ok("export_profile", {{"input", {{"includeNodes", true}}}})["text"].get<std::string>();
}

TEST(DataSafety, AFactoryResetAndATemplatePackageAreAllOrNothingWhereverTheyAreKilled) {
  const std::string package = template_package_text();
  ASSERT_FALSE(package.empty());
  auto seed_own = [](Program& p) {
    p.ok("import_nodes", {{"nodes", node_list("own", 2)}});
    Strategy mine;
    mine.id = "mine";
    mine.name = "Mine";
    mine.kind = "selector";
    mine.members = {{"exit", "own0"}};
    EXPECT_TRUE(p.st().strategy_store->upsert(mine).ok());
    p.st().sub_source_store->upsert_source(source_named("Own"));
    ASSERT_TRUE(p.st().settings_store->update_json({{"mixedPort", 7001}}).ok());
  };
  const RoutingScenario scenarios[] = {
      {"factory_reset",
       [&](Program& p) {
         seed_own(p);
         add_template(p, "tpl_a", "A", "ads");
         p.ok("activate_template", {{"input", {{"id", "tpl_a"}}}});
       },
       [](Program& p) { p.ok("factory_reset"); },
       [](Program& p) {
         // A reset that stands leaves no snapshot behind; one cut off before leaves the list whole.
         if (p.st().node_store->list_nodes().empty()) { EXPECT_TRUE(p.st().snapshot_store->list().empty()); }
       },
       whole_state},
      {"import_template_package", seed_own,
       [&](Program& p) {
         Json r = p.ok("import_profile", {{"input", {{"text", package}}}});
         EXPECT_EQ(r["templates"], 1) << r.dump();
         EXPECT_EQ(r["nodes"], 2) << r.dump();
       },
       nullptr, whole_state},
  };
  for (const auto& sc : scenarios) EXPECT_GT(routing_kill_trials(sc), 3) << sc.name << ": the trials reached the writes";
}

// Every store a change across stores may touch, by what the records stand for (ids drawn anew each
// run are shown by the names of what they name).
std::string change_state(Program& p) {
  AppState& st = p.st();
  std::map<std::string, std::string> node_names, strategy_names, preset_names;
  for (const auto& n : st.node_store->list_nodes()) node_names[n.id] = n.name;
  for (const auto& s : st.strategy_store->list()) strategy_names[s.id] = s.name;
  for (const auto& e : st.ruleset_store->list_presets()) preset_names[e.id] = e.name;
  auto name_of = [](const std::map<std::string, std::string>& names, const std::optional<std::string>& id) {
    if (!id) return std::string("-");
    auto it = names.find(*id);
    return it == names.end() ? "?" + *id : it->second;
  };
  std::string out = "nodes";
  for (const auto& n : st.node_store->list_nodes()) out += " " + n.name;
  out += "; sources";
  for (const auto& s : st.sub_source_store->list_sources()) out += " " + s.name;
  out += "; strategies";
  for (const auto& s : st.strategy_store->list()) {
    out += " " + s.name + "[";
    for (const auto& m : s.members)
      out += m.type + ":" + (m.type == "exit" ? name_of(node_names, m.ref) : m.ref) + ",";
    out += "]" + name_of(node_names, s.selectedMemberId);
    if (s.classifiers) out += "+" + std::to_string(s.classifiers->size());
  }
  out += "; rules";
  for (const auto& r : st.rule_store->list_rules()) out += " " + r.type + ":" + r.value + ">" + name_of(strategy_names, r.strategyId);
  out += "; rule sets";
  for (const auto& e : st.ruleset_store->list_rule_sets())
    if (!e.builtin) out += " " + e.name;
  out += "; presets";
  for (const auto& e : st.ruleset_store->list_presets()) out += " " + e.name + "/" + std::to_string(e.nodeIds.size());
  out += " default " + name_of(preset_names, st.ruleset_store->default_preset_id());
  out += "; templates";
  for (const auto& t : st.template_store->list()) out += " " + t.name + (t.active ? "*" : "");
  const settings_store::Settings set = st.settings_store->typed();
  out += "; settings strategy " + name_of(strategy_names, set.currentStrategyId) + " preset " +
         name_of(preset_names, set.defaultPresetId) + " node " + name_of(node_names, set.selectedNodeId) + " mode " +
         (set.strategyMode ? set.strategyMode->text : std::string("-")) + " dedupe " + set.dedupeMethod;
  out += "; profile " + st.profile_store->active_id().value_or("-");
  return out;
}

Strategy strategy_of(const std::string& id, const std::string& name, std::vector<StrategyMember> members) {
  Strategy s;
  s.id = id;
  s.name = name;
  s.kind = "selector";
  s.members = std::move(members);
  return s;
}

// Two nodes of the user's, a source with two nodes of its own, a strategy over one of each and one
// naming it, a rule routed to the first and a preset over the source's nodes.
void seed_everything(Program& p) {
  p.ok("import_nodes", {{"nodes", node_list("own", 2)}});
  p.ok("import_nodes", {{"nodes", node_list("src", 2)}});
  SubSource src = source_named("Feed");
  src.id = "sub_feed";
  p.st().sub_source_store->upsert_source(src);
  std::vector<ProxyNode> nodes = p.st().node_store->list_nodes();
  for (ProxyNode& n : nodes)
    if (n.id.starts_with("src")) n.importId = "sub_feed";
  ASSERT_TRUE(p.st().node_store->replace_all_nodes(std::move(nodes)).ok());
  ASSERT_TRUE(p.st().strategy_store->upsert(strategy_of("sg_a", "A", {{"exit", "own0"}, {"exit", "src0"}})).ok());
  ASSERT_TRUE(p.st().strategy_store->upsert(strategy_of("sg_b", "B", {{"strategy", "A"}, {"special", "direct"}})).ok());
  UserRule rule;
  rule.id = "rule_a";
  rule.type = "domain";
  rule.value = "a.example";
  rule.strategyId = "sg_a";
  ASSERT_TRUE(p.st().rule_store->upsert_rule(rule).ok());
  OutboundPresetEntry preset;
  preset.id = "preset_feed";
  preset.name = "Feed pool";
  preset.mode = "urltest";
  preset.nodeIds = {"src0", "src1"};
  ASSERT_TRUE(p.st().ruleset_store->upsert_preset(preset).ok());
  ASSERT_TRUE(p.st()
                  .settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::currentStrategyId,
                                                                                std::string("sg_a")))
                  .ok());
}

// Each kind of place that opens a change across stores, killed at every write step: the next start
// finds every store as it was or as the change leaves it, never a mix. The deletes that reach past
// their own store first.
TEST(DataSafety, EveryKindOfDeleteAcrossStoresIsAllOrNothingWhereverItIsKilled) {
  const RoutingScenario scenarios[] = {
      {"delete_rule_set",
       [](Program& p) {
         add_template(p, "tpl_a", "A", "ads");
         p.ok("activate_template", {{"input", {{"id", "tpl_a"}}}});
       },
       [](Program& p) {
         for (const auto& e : p.st().ruleset_store->list_rule_sets())
           if (e.name == "ads") p.call("delete_rule_set", {{"id", e.id}});
       },
       nullptr, change_state},
      {"delete_strategy", seed_everything, [](Program& p) { p.call("delete_strategy", {{"id", "sg_a"}}); }, nullptr,
       change_state},
      {"delete_rule",
       [](Program& p) {
         seed_everything(p);
         Strategy s = *p.st().strategy_store->get("sg_b");
         s.classifiers = std::vector<Classifier>{{"user_rule", "rule_a"}};
         ASSERT_TRUE(p.st().strategy_store->upsert(s).ok());
       },
       [](Program& p) { p.call("delete_rule", {{"id", "rule_a"}}); }, nullptr, change_state},
      {"delete_node", seed_everything, [](Program& p) { p.call("delete_node", {{"id", "src0"}}); }, nullptr,
       change_state},
      {"delete_subscription_source", seed_everything,
       [](Program& p) { p.call("delete_subscription_source", {{"id", "sub_feed"}, {"deleteNodes", true}}); }, nullptr,
       change_state},
      {"delete_import_record", seed_everything, [](Program& p) { p.call("delete_import_record", {{"id", "sub_feed"}}); },
       nullptr, change_state},
  };
  for (const auto& sc : scenarios) EXPECT_GT(routing_kill_trials(sc), 2) << sc.name << ": the trials reached the writes";
}

// The same for edits that carry their names along, imports, and a template stored and applied in
// one change that holds the application's own.
TEST(DataSafety, EveryKindOfEditAndImportAcrossStoresIsAllOrNothingWhereverItIsKilled) {
  const RoutingScenario scenarios[] = {
      {"rename_strategy", seed_everything,
       [](Program& p) {
         p.call("update_strategy",
                {{"strategy", util::rec::write(strategy_of("sg_a", "A2", {{"exit", "own0"}, {"exit", "src0"}}))}});
       },
       nullptr, change_state},
      {"pick_a_member", seed_everything,
       [](Program& p) { p.call("set_current_strategy", {{"id", "sg_a"}, {"memberId", "src0"}}); }, nullptr,
       change_state},
      {"apply_default_preset", seed_everything,
       [](Program& p) { p.call("apply_default_preset", {{"id", "preset_feed"}}); }, nullptr, change_state},
      {"apply_unlock_result", seed_everything,
       [](Program& p) { p.call("apply_unlock_result", {{"input", {{"nodeIds", {"own0", "own1"}}, {"mode", "urltest"}}}}); },
       nullptr, change_state},
      {"dedupe_nodes",
       [](Program& p) {
         seed_everything(p);
         Json twin = node_json("own0");
         twin["id"] = "twin0";
         twin["name"] = "twin of own0";
         p.ok("import_nodes", {{"nodes", Json::array({twin})}});
       },
       [](Program& p) { p.call("dedupe_nodes", {{"input", {{"method", "仅指纹"}, {"apply", true}}}}); }, nullptr,
       change_state},
      {"parse_subscription_text", seed_everything,
       [](Program& p) {
         p.call("parse_subscription_text", {{"text", kProviderWithRouting}, {"source", "Pasted"}, {"importStrategy", true}});
       },
       nullptr, change_state},
      {"update_source", seed_everything,
       [](Program& p) {
         (void)subscription_import::apply_source_update(p.st(), kProviderWithRouting, "Feed", "sub_feed", std::nullopt);
       },
       nullptr, change_state},
      {"import_url", seed_everything,
       [](Program& p) {
         (void)subscription_import::apply_url_import(p.st(), kProviderWithRouting, "https://provider.example/new?token=t0ken",
                                                     "New", std::nullopt, true);
       },
       nullptr, change_state},
      {"store_and_apply_template", seed_everything,
       [](Program& p) {
         p.call("store_template", {{"input", {{"text", kProviderWithRouting}, {"name", "Stored"}, {"apply", true}}}});
       },
       nullptr, change_state},
      {"switch_profile", seed_everything, [](Program& p) { p.call("switch_profile", {{"id", "recommended"}}); }, nullptr,
       change_state},
  };
  for (const auto& sc : scenarios) EXPECT_GT(routing_kill_trials(sc), 2) << sc.name << ": the trials reached the writes";
}

TEST(DataSafety, TheDataFolderIsCreatedOwnerOnly) {
  TempDir dir;
  const fs::path data = dir / "new" / "data";
  mode_t old = ::umask(022);
  {
    Program p(data);
    p.ok("import_nodes", {{"nodes", node_list("a", 1)}});
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zephlin::test

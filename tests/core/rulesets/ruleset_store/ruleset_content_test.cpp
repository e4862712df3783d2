// Downloads recorded in the store, local texts, shown content, file counts and region presets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rulesets/ruleset_download/download.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "support/store_write_faults.hpp"
#include "support/fake_http_client.hpp"
#include "support/store_fixture.hpp"
#include "util/ids.hpp"
#include "util/rec.hpp"
#include "util/time_util.hpp"

namespace zephlin {
namespace {
namespace fs = std::filesystem;
using test::FakeHttpClient;

// A REMOTE record that has not been downloaded yet. Tests change single fields of it, for instance
// the type to "LOCAL", or pass nullopt for a record without a URL. The "pending" status lets a
// test see whether an operation touched lastStatus.
RuleSetEntry remote(std::string id, std::optional<std::string> url = "https://example.com/r.txt") {
  RuleSetEntry e;
  e.id = std::move(id);
  // Uses e.id, since the parameter has been moved from by now.
  e.name = "n-" + e.id;
  e.type = "REMOTE";
  e.url = std::move(url);
  e.autoUpdate = "24h";
  e.channel = "direct";
  e.lastStatus = "pending";
  return e;
}

// Hands out predictable ids and counts the calls, so a test can prove both what an id was built
// from and that no new one was asked for.
class CountingIds : public util::IdSource {
 public:
  std::string uuid() override {
    ++n;
    // The first call gives "abcdef11-...", the ninth "abcdef19-...". Up to there the first eight
    // characters are distinct and begin with "abcdef1", which the preset id checks below rely on.
    return "abcdef" + std::to_string(10 + n) + "-1111-4111-8111-111111111111";
  }
  int n = 0;
};

// Gives each test its own store on rulesets.json in the test's folder, together with a scripted
// HTTP client and a route with no proxy port set by the fixture.
class RuleSetContentTest : public test::StoreFileTest {
 protected:
  RuleSetContentTest() : StoreFileTest("rulesets.json") {}
  // dir and log belong to the base class, which is constructed before this member, so they are
  // ready when the store is loaded.
  std::unique_ptr<RuleSetStore> store = ruleset_store::load(dir.path(), util::system_clock(), log);
  FakeHttpClient client;
  ruleset_download::Route route;
  // Cached content lies in a rulesets subfolder of the data folder, apart from the record file.
  fs::path cache(const std::string& name) const { return dir / ("rulesets/" + name); }
};

TEST_F(RuleSetContentTest, SuccessfulDownloadWritesFileAndFields) {
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_a")).ok());
  client.push_response(200, "DOMAIN,a.com\n# c\nDOMAIN,b.com\n");
  auto r = store->update_remote("rs_a", client, route);
  ASSERT_TRUE(r.ok()) << r.error();
  // The comment line does not count as an entry, but its bytes count towards the size: 13 + 4 + 13
  // = 30.
  EXPECT_EQ(r->first, 2u);
  EXPECT_EQ(r->second, 30u);
  EXPECT_EQ(test::read_file(cache("rs_a.txt")), "DOMAIN,a.com\n# c\nDOMAIN,b.com\n");
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(cache("rs_a.txt.tmp")));
  auto e = *store->get_rule_set("rs_a");
  EXPECT_TRUE(e.cached);
  EXPECT_EQ(e.entries, 2u);
  EXPECT_EQ(e.cacheSize, std::optional<std::uint64_t>(30));
  EXPECT_EQ(e.lastStatus, std::optional<std::string>("ok"));
  EXPECT_TRUE(e.updatedAt.has_value());
  // Saved: a fresh store sees it.
  EXPECT_EQ(ruleset_store::load(dir.path(), util::system_clock(), log)->get_rule_set("rs_a")->lastStatus, std::optional<std::string>("ok"));
}

// A refused or failed update must leave the record equal in every field, lastStatus included: the
// error is returned to the caller, who can record it through set_status. rs_good is downloaded
// once beforehand so that there is a cached file to lose.
TEST_F(RuleSetContentTest, FailuresChangeNothingAndKeepTheLastGoodFile) {
  auto local = remote("rs_local");
  local.type = "LOCAL";
  // The type is compared with case, so "remote" is not "REMOTE" and gets the same answer as a
  // local set.
  auto lower = remote("rs_lower");
  lower.type = "remote";
  EXPECT_TRUE(store->upsert_rule_set(local).ok());
  EXPECT_TRUE(store->upsert_rule_set(lower).ok());
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_nourl", std::nullopt)).ok());
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_empty", "")).ok());
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_good")).ok());
  client.push_response(200, "DOMAIN,old.com\n");
  ASSERT_TRUE(store->update_remote("rs_good", client, route).ok());
  const RuleSetEntry good = *store->get_rule_set("rs_good");

  struct Case {
    std::string id, error;
  };
  const std::vector<Case> cases = {
      {"rs_missing", "规则集不存在"},
      {"rs_local", "本地规则集无需远程更新"},
      {"rs_lower", "本地规则集无需远程更新"},
      {"rs_nourl", "规则集缺少 URL"},
      {"rs_empty", "无效的 URL: "},
      {"rs_good", "HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // For rs_missing this is an empty optional, and the comparison after the call then shows that
    // no record was created.
    auto before = store->get_rule_set(c.id);
    // Queued for each row, even if the update is turned down before any request. Responses left
    // over from earlier rows are all 500 as well, so rs_good, the last row, gets a 500 in any
    // case.
    client.push_response(500, "down");
    auto r = store->update_remote(c.id, client, route);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(store->get_rule_set(c.id), before);
  }
  EXPECT_EQ(*store->get_rule_set("rs_good"), good);
  EXPECT_EQ(test::read_file(cache("rs_good.txt")), "DOMAIN,old.com\n");
}

// A proxy is used when two things hold together: the record's channel is "proxy" and the route has
// a local port. The direct record shows the port alone is not enough, and the last step shows the
// same for the channel.
TEST_F(RuleSetContentTest, ProxyChannelGoesThroughTheMixedPortOnlyWhenRouted) {
  auto p = remote("rs_p");
  p.channel = "proxy";
  EXPECT_TRUE(store->upsert_rule_set(p).ok());
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_d")).ok());
  route.local_proxy_port = 7890;
  for (int i = 0; i < 2; ++i) client.push_response(200, "x");
  ASSERT_TRUE(store->update_remote("rs_p", client, route).ok());
  ASSERT_TRUE(store->update_remote("rs_d", client, route).ok());
  auto reqs = client.requests();
  EXPECT_EQ(reqs[0].proxy, std::optional<std::string>("http://127.0.0.1:7890"));
  EXPECT_FALSE(reqs[1].proxy.has_value());
  // With no port the "proxy" channel does not fail; the request simply goes out without a proxy.
  route.local_proxy_port.reset();
  client.push_response(200, "x");
  ASSERT_TRUE(store->update_remote("rs_p", client, route).ok());
  EXPECT_FALSE(client.requests().back().proxy.has_value());
}

// The record can vanish while the request is under way. The update still succeeds and the file is
// written, but the record must not come back.
TEST_F(RuleSetContentTest, DeletedDuringDownloadStillWritesAndRecreatesNothing) {
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_gone")).ok());
  // The handler runs inside update_remote, which places the deletion between the start of the
  // download and the recording of its result. For this to finish, update_remote must not hold a
  // lock during the request that delete_rule_set waits for.
  client.set_handler([&](const platform::HttpRequest&) {
    EXPECT_TRUE(store->delete_rule_set("rs_gone").ok());
    platform::HttpResult r;
    r.response.status = 200;
    r.response.body = "DOMAIN,a\n";
    return r;
  });
  ASSERT_TRUE(store->update_remote("rs_gone", client, route).ok());
  EXPECT_FALSE(store->get_rule_set("rs_gone").has_value());
  EXPECT_TRUE(fs::exists(cache("rs_gone.txt")));
}

// The id becomes part of the cache file name, yet upsert accepts any of this kind; the refusal
// comes when a path is needed, both for downloads and for local content.
TEST_F(RuleSetContentTest, UnsafeIdNeverBecomesAPath) {
  EXPECT_TRUE(store->upsert_rule_set(remote("../escape")).ok());
  client.push_response(200, "x");
  auto r = store->update_remote("../escape", client, route);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "规则集 ID 不能用作文件名: ../escape");
  // The id is checked before anything is fetched, so the queued response stays unused.
  EXPECT_EQ(client.request_count(), 0u);
  // This is where rulesets/../escape.txt would end up.
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  auto w = store->write_local_content("../escape", "DOMAIN,a");
  ASSERT_FALSE(w.ok());
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
}

TEST(RuleSetMemoryOnlyTest, EmptyDataDirUpdatesRecordWithoutFiles) {
  test::RecordingLogger log;
  RuleSetStore store("", util::system_clock(), log);
  EXPECT_TRUE(store.upsert_rule_set(remote("rs_m")).ok());
  FakeHttpClient client;
  client.push_response(200, "a\nb\n");
  ASSERT_TRUE(store.update_remote("rs_m", client, ruleset_download::Route{}).ok());
  EXPECT_EQ(store.get_rule_set("rs_m")->entries, 2u);
  // A relative path, so this looks in the working directory.
  EXPECT_FALSE(fs::exists("rulesets/rs_m.txt"));
}

// A status also stamps updatedAt but does not mark the set as cached. An unknown id counts as
// success and changes nothing, which is checked on the bytes of the saved file.
TEST_F(RuleSetContentTest, SetStatusRecordsKnownSetsOnly) {
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_s")).ok());
  EXPECT_TRUE(store->set_status("rs_s", "error: HTTP 404 Not Found").ok());
  auto e = *store->get_rule_set("rs_s");
  EXPECT_EQ(e.lastStatus, std::optional<std::string>("error: HTTP 404 Not Found"));
  EXPECT_TRUE(e.updatedAt.has_value());
  EXPECT_FALSE(e.cached);
  const std::string before = test::read_file(file());
  EXPECT_TRUE(store->set_status("rs_unknown", "error: x").ok());
  EXPECT_EQ(test::read_file(file()), before);
}

// Local text is stored twice: as given, for showing and editing, and converted to a JSON source
// document. The record then gets the count and size, while lastStatus keeps its old value.
TEST_F(RuleSetContentTest, LocalContentWritesBothFilesAndCounts) {
  auto local = remote("rs_l", std::nullopt);
  local.type = "LOCAL";
  EXPECT_TRUE(store->upsert_rule_set(local).ok());
  const std::string text = "DOMAIN-SUFFIX,example.com\n\n# note\npayload-free\n";
  auto n = store->write_local_content("rs_l", text);
  ASSERT_TRUE(n.ok()) << n.error();
  // Here non-blank lines are counted, so "# note" is included: four lines less the blank one make
  // 3. A download leaves comment lines out of its count.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(test::read_file(cache("rs_l.txt")), text);
  auto source = nlohmann::json::parse(test::read_file(cache("rs_l.source.json")));
  EXPECT_EQ(source["rules"][0]["domain_suffix"][0], "example.com");
  auto e = *store->get_rule_set("rs_l");
  EXPECT_EQ(e.entries, 3u);
  EXPECT_TRUE(e.cached);
  EXPECT_EQ(e.cacheSize, std::optional<std::uint64_t>(text.size()));
  EXPECT_EQ(e.lastStatus, std::optional<std::string>("pending"));
  EXPECT_EQ(store->get_rule_set_content("rs_l"), std::optional<std::string>(text));

  auto empty = store->write_local_content("rs_l", "");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  // Empty content is still content: the size is recorded as 0 and not left unset.
  EXPECT_EQ(store->get_rule_set("rs_l")->cacheSize, std::optional<std::uint64_t>(0));

  auto unknown = store->write_local_content("rs_nobody", "a");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "规则集不存在");
  // The record is looked up before anything is written, so an unknown id leaves no stray file.
  EXPECT_FALSE(fs::exists(cache("rs_nobody.txt")));
}

// The first write succeeds and sets up the state that the failing second write must preserve, in
// the record as well as on disk.
TEST_F(RuleSetContentTest, FailedWriteLeavesRecordAndOldFilesAlone) {
  auto local = remote("rs_w", std::nullopt);
  local.type = "LOCAL";
  EXPECT_TRUE(store->upsert_rule_set(local).ok());
  ASSERT_TRUE(store->write_local_content("rs_w", "DOMAIN,a\n").ok());
  const RuleSetEntry before = *store->get_rule_set("rs_w");
  // The temporary file cannot be created, as in a read-only folder.
  test::FailStoreWrites fail;
  auto r = store->write_local_content("rs_w", "DOMAIN,b\n");
  // Lifted before the checks, so the fault covers just the one write.
  fail.stop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*store->get_rule_set("rs_w"), before);
  EXPECT_EQ(test::read_file(cache("rs_w.txt")), "DOMAIN,a\n");
}

// When there is no text to show, a remote set yields comment lines with its name and source
// instead. A local set without a file and an unknown id yield nothing. A record without a URL
// still gets its heading, with the place of the URL left empty, hence the two spaces in the NoUrl
// row.
TEST_F(RuleSetContentTest, ShownContentTable) {
  auto builtin = remote("builtin_geosite_cn", "https://example.com/geosite-cn.srs");
  builtin.name = "GeoSite-CN";
  builtin.builtin = true;
  auto local = remote("rs_local_missing", std::nullopt);
  local.type = "LOCAL";
  auto never = remote("rs_never", "https://example.com/never.txt");
  never.name = "Never";
  auto binary = remote("rs_bin", "https://example.com/b.srs");
  binary.name = "Bin";
  auto nourl = remote("rs_nourl", std::nullopt);
  nourl.name = "NoUrl";
  for (const auto& e : {builtin, local, never, binary, nourl}) EXPECT_TRUE(store->upsert_rule_set(e).ok());
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so this file stands for binary content under a
  // .txt name; the heading is expected in its place.
  test::write_file(cache("rs_bin.txt"), std::string("SRS\x01\xff\xfe", 6));
  // The file exists, but a built-in set in binary form shows its heading all the same.
  test::write_file(cache("geosite-cn.srs"), "SRS");

  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"builtin_geosite_cn",
       "# GeoSite-CN（内置规则集，二进制格式，不可编辑）\n# 来源 https://example.com/geosite-cn.srs\n"},
      {"rs_local_missing", std::nullopt},
      {"rs_never", "# Never\n# 从 https://example.com/never.txt 拉取\n"},
      {"rs_bin", "# Bin\n# 从 https://example.com/b.srs 拉取\n"},
      {"rs_nourl", "# NoUrl\n# 从  拉取\n"},
      {"rs_unknown", std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(store->get_rule_set_content(id), expected) << id;
}

// Text files are counted by rule lines and JSON files by the elements of their "rules" arrays,
// however deep these lie. conv.json therefore gives 1 although its rule names two domains, and
// nested.json gives 3 + 1 = 4.
TEST_F(RuleSetContentTest, CountFileEntriesOnlyInsideTheDataFolder) {
  test::write_file(dir / "rulesets/three.txt", "# head\nDOMAIN,a\n\n  # indented\nDOMAIN,b\nDOMAIN,c\n");
  test::write_file(dir / "rulesets/conv.json", "{\"rules\": [{\"domain\": [\"a\", \"b\"]}], \"version\": 1}");
  test::write_file(dir / "nested.json", "[{\"x\": {\"rules\": [1, 2, 3]}}, {\"rules\": [1]}, 5]");
  test::write_file(dir / "rulesets/bin.srs", std::string("SRS\x01\xff\xfe", 6));
  test::TempDir outside;
  test::write_file(outside / "secret.txt", "a\nb\n");
  // The link's own path lies in the data folder while its target does not, so a check on the path
  // alone would let it through; the link has to be resolved first.
  fs::create_symlink(outside / "secret.txt", dir / "link.txt");

  // Goes through the written form, so the rows check the keys a caller receives and not the fields
  // of the record.
  auto count = [&](const std::string& path) {
    return nlohmann::json::parse(util::dump_compact(util::rec::write(ruleset_store::count_srs_entries(dir.path(), path))));
  };
  EXPECT_EQ(count("rulesets/three.txt"), (nlohmann::json{{"count", 3}, {"ok", true}}));
  EXPECT_EQ(util::dump_compact(util::rec::write(ruleset_store::count_srs_entries(dir.path(), "rulesets/three.txt"))),
            "{\"count\":3,\"ok\":true}");
  EXPECT_EQ(count("rulesets/conv.json")["count"], 1);
  EXPECT_EQ(count("nested.json")["count"], 4);
  // An absolute path is accepted as long as it leads into the data folder.
  EXPECT_EQ(count((dir / "rulesets/three.txt").string())["count"], 3);
  for (const std::string& bad : {std::string("rulesets/bin.srs"), std::string("rulesets/missing.txt"),
                                 std::string("rulesets"), std::string("")}) {
    auto r = count(bad);
    EXPECT_EQ(r["ok"], false) << bad;
    EXPECT_TRUE(r["error"].is_string()) << bad;
  }
  const std::string refused = "只能读取数据目录内的规则集文件";
  // Paths that lead out must get this one refusal and not a file error. The drive path belongs
  // here even where such a name is merely relative: there it would otherwise be reported as a
  // missing file.
  for (const std::string& out : {(outside / "secret.txt").string(), std::string("../") + outside.path().filename().string(),
                                 std::string("rulesets/../../etc/passwd"), std::string("link.txt"),
                                 std::string("C:/Windows/win.ini")}) {
    auto r = count(out);
    EXPECT_EQ(r["ok"], false) << out;
    EXPECT_EQ(r["error"], refused) << out;
  }
  EXPECT_EQ(util::dump_compact(util::rec::write(ruleset_store::count_srs_entries(dir.path(), "rulesets/missing.txt"))),
            "{\"error\":\"No such file or directory\",\"ok\":false}");
}

ProxyNode node(std::string id, std::string name) {
  ProxyNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.type = "trojan";
  // Taken from n.id, as the parameter has been moved from.
  n.server = n.id + ".example.net";
  n.port = 443;
  return n;
}

// Nodes are grouped by the region found in their names, and a region needs at least two nodes to
// get a preset. The test runs the generation repeatedly to show when an id is kept, dropped or
// made anew.
TEST_F(RuleSetContentTest, RegionPresetsKeepIdsAndSkipSingleNodeRegions) {
  CountingIds ids;
  OutboundPresetEntry user;
  user.id = "preset_user";
  // Deliberately named like a region and holding one node: the generation must not take this
  // preset over or remove it.
  user.name = "香港";
  user.mode = "select";
  user.nodeIds = {"h1"};
  user.updatedAt = "t";
  EXPECT_TRUE(store->upsert_preset(user).ok());

  // h1 and h2 form 香港, although one is written with a flag and HK. j1 is alone in 日本 and gets no
  // preset. x1 and x2 match no region and are collected under 其他.
  std::vector<ProxyNode> nodes = {node("h1", "香港 01"), node("j1", "日本 01"), node("h2", "🇭🇰 HK 02"),
                                  node("x1", "mystery"), node("x2", "unknown")};
  std::vector<std::string> gone;
  EXPECT_EQ(store->generate_region_presets(nodes, ids, &gone).value(), 2u);
  EXPECT_TRUE(gone.empty());
  std::map<std::string, OutboundPresetEntry> by_name;
  for (const auto& p : store->list_presets())
    if (p.autoGenerated) by_name[p.name] = p;
  ASSERT_EQ(by_name.size(), 2u);
  const auto hk = by_name.at("香港");
  EXPECT_EQ(hk.nodeIds, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(hk.mode, "urltest");
  EXPECT_EQ(hk.region, std::optional<std::string>("香港"));
  EXPECT_FALSE(hk.selectedNodeId.has_value());
  // "op_" and the first eight characters of the uuid: 3 + 8 = 11.
  EXPECT_EQ(hk.id.size(), 11u);
  EXPECT_TRUE(hk.id.starts_with("op_abcdef1"));
  EXPECT_EQ(by_name.at("其他").nodeIds, (std::vector<std::string>{"x1", "x2"}));
  EXPECT_FALSE(by_name.count("日本"));
  EXPECT_TRUE(store->list_presets().size() == 3u) << "the user preset stays";

  // A second run, as after a restart: same ids, no new ones made.
  auto reopened = ruleset_store::load(dir.path(), util::system_clock(), log);
  const int made = ids.n;
  EXPECT_EQ(reopened->generate_region_presets(nodes, ids, &gone).value(), 2u);
  // The id source was not even called, so the ids come from the saved presets.
  EXPECT_EQ(ids.n, made);
  for (const auto& p : reopened->list_presets())
    if (p.autoGenerated) { EXPECT_EQ(p.id, by_name.at(p.name).id); }

  // 香港 drops to one node: its preset goes (and is reported); back at two it gets a new id.
  nodes.erase(nodes.begin());
  gone.clear();
  EXPECT_EQ(reopened->generate_region_presets(nodes, ids, &gone).value(), 1u);
  EXPECT_EQ(gone, std::vector<std::string>{hk.id});
  nodes.push_back(node("h3", "香港 03"));
  // The list of removed ids is optional; null means the caller does not want it.
  EXPECT_EQ(reopened->generate_region_presets(nodes, ids, nullptr).value(), 2u);
  for (const auto& p : reopened->list_presets())
    if (p.autoGenerated && p.name == "香港") { EXPECT_NE(p.id, hk.id); }
}

// Removing n1 has two outcomes. p_a has no node left, so it is deleted and its id reported; p_b
// keeps n2 but loses its selection, because the selected node was the one removed.
TEST_F(RuleSetContentTest, PruneReportsThePresetsThatWent) {
  OutboundPresetEntry a;
  a.id = "p_a";
  a.name = "a";
  a.mode = "select";
  a.nodeIds = {"n1"};
  a.updatedAt = "t";
  OutboundPresetEntry b = a;
  b.id = "p_b";
  b.nodeIds = {"n1", "n2"};
  b.selectedNodeId = "n1";
  EXPECT_TRUE(store->upsert_preset(a).ok());
  EXPECT_TRUE(store->upsert_preset(b).ok());
  std::vector<std::string> gone;
  EXPECT_TRUE(store->prune_preset_nodes({"n1"}, &gone).value());
  EXPECT_EQ(gone, std::vector<std::string>{"p_a"});
  auto left = store->list_presets();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].nodeIds, std::vector<std::string>{"n2"});
  EXPECT_FALSE(left[0].selectedNodeId.has_value());
}

// Restoring replaces the file and clears the status and update time, but keeps the entry count of
// 7. The new size is that of the embedded bytes.
TEST_F(RuleSetContentTest, BuiltinRestoreWritesTheEmbeddedCopyAndResetsTheRecord) {
  auto geo = remote("builtin_geoip_cn");
  geo.builtin = true;
  geo.entries = 7;
  geo.lastStatus = "error: HTTP 404 Not Found";
  geo.updatedAt = "then";
  EXPECT_TRUE(store->upsert_rule_set(geo).ok());
  // Wrong content beforehand proves that an existing file is overwritten.
  test::write_file(cache("geoip-cn.srs"), "damaged");
  EXPECT_FALSE(store->restore_builtin("rs_other"));
  // Ids are matched with case.
  EXPECT_FALSE(store->restore_builtin("builtin_GEOIP_cn"));
  ASSERT_TRUE(store->restore_builtin("builtin_geoip_cn"));
  const builtin_rulesets::BuiltinRuleSetFile* file = builtin_rulesets::find_builtin_ruleset("builtin_geoip_cn");
  const std::string bytes = test::read_file(cache("geoip-cn.srs"));
  EXPECT_EQ(bytes.size(), file->bytes.size());
  EXPECT_TRUE(bytes.starts_with("SRS"));
  auto e = *store->get_rule_set("builtin_geoip_cn");
  EXPECT_TRUE(e.cached);
  EXPECT_EQ(e.cacheSize, std::optional<std::uint64_t>(file->bytes.size()));
  EXPECT_FALSE(e.lastStatus.has_value());
  EXPECT_FALSE(e.updatedAt.has_value());
  EXPECT_EQ(e.entries, 7u);
  // Without a record the file is still written.
  ASSERT_TRUE(store->restore_builtin("builtin_geosite_cn"));
  EXPECT_TRUE(fs::exists(cache("geosite-cn.srs")));
  // Restoring updates a record that is there but does not create one.
  EXPECT_FALSE(store->get_rule_set("builtin_geosite_cn").has_value());
}

}  // namespace
}  // namespace zephlin

namespace zephlin {
namespace {

// The simulation's decompiled copy of a set never outlives the cache file it was made from.
TEST_F(RuleSetContentTest, RewritingACacheDropsTheSimulationCopy) {
  EXPECT_TRUE(store->upsert_rule_set(remote("rs_a")).ok());
  auto local = remote("rs_l", std::nullopt);
  local.type = "LOCAL";
  EXPECT_TRUE(store->upsert_rule_set(local).ok());
  // Puts an outdated copy beside the cache file. It has to be laid down anew before each step,
  // since a successful rewrite removes it.
  auto stale = [&](const std::string& id) { test::write_file(cache(id + ".sim.json"), R"({"rules":[{"domain":["old"]}]})"); };

  stale("rs_a");
  client.push_response(200, "DOMAIN,new.com\n");
  ASSERT_TRUE(store->update_remote("rs_a", client, route).ok());
  EXPECT_FALSE(fs::exists(cache("rs_a.sim.json")));

  stale("rs_a");
  client.push_response(500, "");
  EXPECT_FALSE(store->update_remote("rs_a", client, route).ok());
  EXPECT_TRUE(fs::exists(cache("rs_a.sim.json")));  // the old cache stands, so does its copy

  stale("rs_l");
  ASSERT_TRUE(store->write_local_content("rs_l", "DOMAIN,x.com\n").ok());
  EXPECT_FALSE(fs::exists(cache("rs_l.sim.json")));
}

}  // namespace
}  // namespace zephlin

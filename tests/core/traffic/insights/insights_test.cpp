// The traffic insights: host keys, exits and actions, the growth table between samples, the caps,
// insights.json and the result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/traffic/insights/insights.hpp"
#include "util/time_util.hpp"

namespace zephlin::insights {
namespace {

using clash_api::ClashConnection;
using clash_api::ClashConnectionMetadata;
using util::Json;

// Builds a listed connection with every field the fold reads filled in, so a test names only what
// it is about. `up` and `down` are running totals since the connection opened, not amounts per
// sample. The default chain and rule lead to exit `node-a` and the proxy action.
ClashConnection conn(std::string id, std::uint64_t up, std::uint64_t down, std::string host = "a.test",
                     std::vector<std::string> chains = {"node-a"}, std::string rule = "final") {
  ClashConnection c;
  c.id = std::move(id);
  c.upload = up;
  c.download = down;
  c.chains = std::move(chains);
  c.rule = std::move(rule);
  // `metadata` is optional and has to hold a value before `->host` can write through it.
  c.metadata = ClashConnectionMetadata{};
  c.metadata->host = std::move(host);
  return c;
}

// A fixed instant, so day keys and date ranges don't depend on when the tests run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1734177600));

TEST(InsightsKeys, HostKeys) {
  struct Case {
    std::optional<std::string> host, ip;
    std::string key;
  };
  // A host is lowercased and loses its port and brackets. A bare IPv6 address has colons but no
  // port, so cutting at the last colon would lose its final group. An empty host counts as none
  // and falls through to the destination IP, and an empty IP falls through to the shared unknown
  // name.
  const std::vector<Case> cases = {
      {"WWW.Example.COM:443", std::nullopt, "www.example.com"},
      {"[2001:db8::1]:443", std::nullopt, "2001:db8::1"},
      {"[2001:db8::1]", std::nullopt, "2001:db8::1"},
      {"2001:db8::1", std::nullopt, "2001:db8::1"},  // a bare IPv6 address stays whole
      {"", "10.0.0.1", "10.0.0.1"},
      {std::nullopt, "fe80::1", "fe80::1"},
      {"", "", "未知 IP"},
      {std::nullopt, std::nullopt, "未知 IP"},
  };
  for (const auto& c : cases) {
    ClashConnection x;
    x.metadata = ClashConnectionMetadata{};
    x.metadata->host = c.host;
    x.metadata->destinationIP = c.ip;
    EXPECT_EQ(host_key(x), c.key) << c.host.value_or("-") << " " << c.ip.value_or("-");
  }
}

TEST(InsightsKeys, ExitsAndActions) {
  struct Case {
    std::optional<std::vector<std::string>> chains;
    std::optional<std::string> rule;
    std::string exit;
    Action action;
  };
  // `strategy` is passed over at either end of the chain, so the node is what names the exit. A
  // blocking rule wins over a chain that says direct. With no chain the rule decides alone, and
  // with neither the result is the general proxy name. The last case keeps `hk` as its exit while
  // the rule makes the action direct, so the action can't be read off the exit name alone.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"node-a", "strategy"}, "final", "node-a", Action::proxy},
      {std::vector<std::string>{"strategy", "node-b"}, "final", "node-b", Action::proxy},
      {std::vector<std::string>{"direct"}, "final", "直连", Action::direct},  // the chain says direct
      {std::vector<std::string>{"block"}, "final", "拦截", Action::block},
      {std::vector<std::string>{"direct"}, "rule_set=ads => route(block)", "拦截", Action::block},
      {std::vector<std::string>{}, "domain=x => reject", "拦截", Action::block},
      {std::nullopt, "geosite-cn => route(direct)", "直连", Action::direct},
      {std::nullopt, std::nullopt, "代理", Action::proxy},
      {std::vector<std::string>{"hk"}, "x => route(direct)", "hk", Action::direct},
  };
  for (const auto& c : cases) {
    ClashConnection x;
    x.chains = c.chains;
    x.rule = c.rule;
    EXPECT_EQ(exit_name(x), c.exit) << c.rule.value_or("-");
    EXPECT_EQ(action_of(x, exit_name(x)), c.action) << c.rule.value_or("-");
  }
}

TEST(InsightsFold, GrowthBetweenSamples) {
  // The samples add 500, 50, 10 and 10 bytes. Each connection is compared with what `seen` holds
  // for its id, and a first sighting counts its whole totals.
  InsightsState s;
  aggregate_traffic(s, {conn("1", 100, 400)}, kNow);
  EXPECT_EQ(s.total_bytes, 500u);
  aggregate_traffic(s, {conn("1", 150, 400)}, kNow);
  EXPECT_EQ(s.total_bytes, 550u);
  EXPECT_EQ(s.host_traffic["a.test"], (TrafficEntry{150, 400}));
  // Upload and download are compared separately. Upload going from 150 to 120 adds nothing instead
  // of wrapping round as an unsigned difference, while download still adds its 10.
  aggregate_traffic(s, {conn("1", 120, 410)}, kNow);  // upload went down: only the download grew
  EXPECT_EQ(s.host_traffic["a.test"], (TrafficEntry{150, 410}));
  aggregate_traffic(s, {}, kNow);                     // gone: forgotten
  aggregate_traffic(s, {conn("1", 10, 0)}, kNow);    // back under the same id: whole totals again
  EXPECT_EQ(s.host_traffic["a.test"], (TrafficEntry{160, 410}));
  // Every connection here is proxied, so the per-action figure must match the overall total of 570
  // bytes.
  EXPECT_EQ(s.today_by_action.proxy, s.total_bytes);
  EXPECT_EQ(s.last_sample_at, kNow);
}

// Five 2 MB downloads that open and close between two samples are never listed; the kernel's totals
// still count them. A listed connection's growth is not counted twice, and a connection's growth after
// its last listing comes in through the totals too.
TEST(InsightsFold, CountsWhatClosedBetweenSamples) {
  constexpr std::uint64_t MB2 = 2'000'000;
  InsightsState s;
  // The pair holds the kernel's own totals, upload first and then download. The first pair only
  // sets the mark, because traffic from before it doesn't belong to this count.
  aggregate_traffic(s, {}, kNow, std::pair{1'000ull, 5'000ull});  // the mark after connect: nothing counted
  EXPECT_EQ(s.total_bytes, 0u);
  // Nothing is listed, so the whole growth of the totals counts: 5'000 up and 10'000'000 down.
  aggregate_traffic(s, {}, kNow, std::pair{1'000ull + 5 * 1'000, 5'000 + 5 * MB2});
  EXPECT_EQ(s.total_bytes, 5 * MB2 + 5 * 1'000);
  const std::uint64_t before = s.total_bytes;
  // One listed connection grew 300 B and the totals by the same: counted once.
  aggregate_traffic(s, {conn("1", 100, 200)}, kNow, std::pair{6'100ull, 5'000 + 5 * MB2 + 200});
  // The totals grew by 100 up and 200 down, just what the new connection brings. Adding both
  // sources would give 600 instead of 300.
  EXPECT_EQ(s.total_bytes, before + 300);
  EXPECT_EQ(s.host_traffic["a.test"], (TrafficEntry{100, 200}));
  // It then closed after 1 MB more, before the next sample listed it.
  aggregate_traffic(s, {}, kNow, std::pair{6'100ull, 5'000 + 5 * MB2 + 200 + 1'000'000});
  EXPECT_EQ(s.total_bytes, before + 300 + 1'000'000);
  // A new kernel counts from nothing; without totals only the listed connections count.
  aggregate_traffic(s, {}, kNow, std::pair{0ull, 4'000ull});
  // The new totals are below the earlier mark, which is taken as a restart. All 4'000 bytes count,
  // where a plain subtraction would go below zero.
  EXPECT_EQ(s.total_bytes, before + 300 + 1'000'000 + 4'000);
  aggregate_traffic(s, {conn("2", 0, 50)}, kNow);
  EXPECT_EQ(s.total_bytes, before + 300 + 1'000'000 + 4'050);
  // Connect again: the totals are a mark once more.
  s.forget_connections();
  // Forgetting drops the mark but keeps the figures counted so far, so these 18'000 bytes add
  // nothing and the total stays as it was.
  aggregate_traffic(s, {}, kNow, std::pair{9'000ull, 9'000ull});
  EXPECT_EQ(s.total_bytes, before + 300 + 1'000'000 + 4'050);
}

TEST(InsightsFold, BlockedCountsOncePerGrowingSampleAndSkipsWhatItMust) {
  InsightsState s;
  // Each call gives the same id with another upload total, so the samples describe one connection
  // over time.
  auto blocked = [](std::uint64_t up) { return conn("b", up, 0, "ads.test", {"block"}, "rule_set=ads => route(block)"); };
  aggregate_traffic(s, {blocked(10)}, kNow);
  aggregate_traffic(s, {blocked(10)}, kNow);  // no growth: no count
  aggregate_traffic(s, {blocked(30)}, kNow);
  // The count goes up per sample with growth, not per connection: 0 to 10 and 10 to 30 count, 10
  // to 10 doesn't. One connection therefore gives two blocks and 30 bytes.
  EXPECT_EQ(s.today_blocked, 2u);
  EXPECT_EQ(s.today_by_action.block, 30u);
  EXPECT_EQ(s.exit_traffic["拦截"], (TrafficEntry{30, 0}));

  ClashConnection no_id = conn("", 5, 5), no_meta = conn("m", 5, 5);
  no_id.id.reset();
  no_meta.metadata.reset();
  // An absent id, an empty id and absent metadata each keep a connection out of the figures.
  // Without an id there is nothing to compare the next sample with.
  aggregate_traffic(s, {no_id, conn("", 9, 9), no_meta}, kNow);
  EXPECT_EQ(s.total_bytes, 30u);
  EXPECT_TRUE(s.seen.contains("m"));  // remembered, so it does not count its totals later
  aggregate_traffic(s, {[&] { auto c = conn("m", 6, 5); return c; }()}, kNow);
  // Only the one byte since the unlisted sample counts. Had `m` not been remembered, its full 11
  // bytes would have come in and made 41.
  EXPECT_EQ(s.total_bytes, 31u);
}

TEST(InsightsFold, TablesStopGrowingAtTheirCaps) {
  InsightsState s;
  // Fills the table to exactly its cap, so the next unknown host is the first that doesn't fit.
  for (std::size_t i = 0; i < kMaxHosts; ++i) s.host_traffic["h" + std::to_string(i)] = {1, 0};
  aggregate_traffic(s, {conn("1", 7, 0, "new.test"), conn("2", 3, 0, "h5")}, kNow);
  EXPECT_EQ(s.host_traffic.size(), kMaxHosts + 1);  // the shared entry only
  // The new host's 7 bytes go to the shared entry, which sits on top of the cap. A host already in
  // the table keeps its own row, so `h5` goes from 1 to 4.
  EXPECT_EQ(s.host_traffic[kOverflowName], (TrafficEntry{7, 0}));
  EXPECT_EQ(s.host_traffic["h5"], (TrafficEntry{4, 0}));
  // Uses `contains` because `[]` would insert the very key being ruled out.
  EXPECT_FALSE(s.host_traffic.contains("new.test"));
}

TEST(InsightsFile, RoundTripLegacyAndRejects) {
  InsightsState s;
  aggregate_traffic(s, {conn("1", 1, 2), conn("2", 3, 4, "b.test", {"direct"})}, kNow);
  auto snap = snapshot_of(s);
  // `snapshot_of` is given no time. The expected day is that of the last sample, not of the test
  // run.
  EXPECT_EQ(snap.day_key, time_util::day_key(kNow));
  auto back = parse_snapshot(serialize_insights_snapshot(snap));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, snap);

  // A file without `day_key` is still accepted and yields an empty key, unlike one that lacks a
  // required figure.
  auto legacy = parse_snapshot(
      R"({"host_traffic":{"x":{"up":1,"down":2}},"exit_traffic":{},"today_by_action":{"direct":0,"block":0,"proxy":3},"today_blocked":0,"total_bytes":3})");
  ASSERT_TRUE(legacy.ok()) << legacy.error();
  EXPECT_EQ(legacy->day_key, "");
  InsightsState restored;
  restore_snapshot(restored, *legacy);
  restore_snapshot(restored, *legacy);  // added, not replaced
  EXPECT_EQ(restored.host_traffic["x"], (TrafficEntry{2, 4}));
  EXPECT_EQ(restored.total_bytes, 6u);
  // Any of the five missing, or a stray float, and the file is ignored.
  EXPECT_FALSE(parse_snapshot(R"({"host_traffic":{},"exit_traffic":{},"today_by_action":{"direct":0,"block":0,"proxy":0},"today_blocked":0})").ok());
  EXPECT_FALSE(parse_snapshot(R"({"host_traffic":{},"exit_traffic":{},"today_by_action":{"direct":0,"block":0,"proxy":0},"today_blocked":0,"total_bytes":1.5})").ok());

  // A reset drops the remembered connections and the sample time along with the figures.
  reset_snapshot(s);
  EXPECT_TRUE(s.host_traffic.empty());
  EXPECT_TRUE(s.seen.empty());
  EXPECT_EQ(s.total_bytes, 0u);
  EXPECT_FALSE(s.last_sample_at.has_value());
}

TEST(InsightsResultTest, RatioTopsStatusAndRange) {
  struct Ratio {
    std::uint64_t proxy, total, ratio;
  };
  // A total of zero gives 0 rather than a division by zero, and 1 of 3 is cut to 33. In the last
  // case multiplying the proxy bytes by 100 first would overflow 64 bits, so the order of the
  // arithmetic matters.
  for (const auto& r : std::vector<Ratio>{{0, 0, 0}, {3, 3, 100}, {1, 3, 33}, {UINT64_MAX / 2, UINT64_MAX / 2, 100}}) {
    InsightsState s;
    s.today_by_action.proxy = r.proxy;
    s.total_bytes = r.total;
    EXPECT_EQ(build_result(s, true, false, {}, {}, {}).proxyRatio, r.ratio) << r.proxy;
  }
  InsightsState s;
  // With `tie-a` this makes 26 hosts for a list that holds 20. `h24` has the largest sum, 25
  // bytes, and must come first.
  for (int i = 0; i < 25; ++i) s.host_traffic["h" + std::to_string(i)] = {std::uint64_t(i), 1};
  s.host_traffic["tie-a"] = {12, 1};
  auto res = build_result(s, false, true, {}, {}, {});
  ASSERT_EQ(res.topDomains.size(), 20u);
  EXPECT_EQ(res.topDomains[0], (NamedTraffic{"h24", 24, 1}));
  EXPECT_TRUE(res.topExits.empty());
  // Not connected wins over the TUN flag, which is set here too. TUN in turn wins over plain
  // proxy.
  EXPECT_EQ(res.status, "off");
  EXPECT_EQ(build_result(s, true, true, {}, {}, {}).status, "tun");
  EXPECT_EQ(build_result(s, true, false, {}, {}, {}).status, "proxy");

  const std::vector<insights::DailyStatsRecord> days = {
      {time_util::display_date(kNow - std::chrono::hours(24)), 10, 5},     // yesterday
      {time_util::display_date(kNow - std::chrono::hours(24 * 6)), 100, 0},  // six days back
      {time_util::display_date(kNow - std::chrono::hours(24 * 7)), 1000, 0},
      {time_util::display_date(kNow - std::chrono::hours(24 * 40)), 9999, 0}};
  // Today's 1 byte is passed in separately. Seven days means today and the six before: 1 + 15 +
  // 100 = 116. The record seven days back only enters the 30-day sum, giving 1116, and the one 40
  // days back enters neither.
  EXPECT_EQ(traffic_range(days, 1, kNow), (TrafficRange{1, 116, 1116}));

  auto j = to_json(build_result(s, true, false, {DailyRow{1, "d", 2, 3, 6}}, {}, {1, 2, 3}));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a sequence, so their order is part of the contract as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "connected", "todayTotal", "todayByAction", "todayBlocked", "proxyRatio",
                                            "topDomains", "topExits", "range", "daily", "latency", "status"}));
  EXPECT_EQ(j["range"].dump(), R"({"total24h":1,"total7d":2,"total30d":3})");
  EXPECT_EQ(j["todayByAction"].dump(), R"({"direct":0,"block":0,"proxy":0})");
  EXPECT_EQ(j["daily"].dump(), R"([{"block":1,"date":"d","direct":2,"proxy":3,"totalBytes":6}])");
  // Figures of no measurement are null, never left out.
  EXPECT_EQ(j["latency"]["avg"], nullptr);
  EXPECT_EQ(j["latency"]["days"], util::OJson::array());
}

TEST(InsightsCsv, FieldsAreQuotedAndMadeInert) {
  struct Case {
    std::string in, out;
  };
  // Commas, quotes and line breaks put a field in quotes, with inner quotes doubled. A leading
  // `=`, `+`, `-` or `@` gets an apostrophe, since spreadsheets would read the field as a formula.
  // When both apply, the apostrophe goes inside the quotes, as in `-x,y`.
  for (const auto& c : std::vector<Case>{{"a.test", "a.test"},
                                         {"a,b", "\"a,b\""},
                                         {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         {"line\nbreak", "\"line\nbreak\""},
                                         {"=cmd()", "'=cmd()"},
                                         {"+1", "'+1"},
                                         {"-x,y", "\"'-x,y\""},
                                         {"@a", "'@a"},
                                         {"", ""}})
    EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zephlin::insights

// The leak test: probes answered by a scripted client that tells direct from proxied requests, and
// the rows and verdict they lead to.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "core/traffic/insights/leak_test.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_net_probe.hpp"

namespace zephlin::insights {
namespace {

using util::Json;

// Sets only the response and leaves the error as constructed, so even a 404 counts as an answer
// and not as a failed connection.
platform::HttpResult answer(int status, const Json& body) {
  platform::HttpResult r;
  r.response.status = status;
  r.response.body = body.dump();
  return r;
}

// Only the address and country vary. The remaining fields are the same for every answer, so a test
// can't tell two exits apart by them.
Json geo(const std::string& ip, const std::string& country) {
  return Json{{"status", "success"}, {"query", ip},       {"country", country}, {"countryCode", "JP"},
              {"isp", "Isp"},        {"org", "Org"},      {"as", "AS1"},        {"timezone", "Asia/Tokyo"},
              {"offset", 32400}};
}

// Direct and proxied requests see different public services, as they would through a real exit.
struct World {
  Json v4_direct = geo("1.1.1.1", "China"), v4_proxied = geo("2.2.2.2", "Japan");
  // Without a value, IPv6 is unreachable on that path, which is the default for both.
  std::optional<Json> v6_direct, v6_proxied;
  Json dns_direct = {{"dns", {{"ip", "9.9.9.9"}, {"geo", "China"}}}};
  Json dns_proxied = {{"dns", {{"ip", "8.8.8.8"}, {"geo", "Tokyo, Japan"}}}};
  bool throw_on_proxied_dns = false;
};

// Wires the fakes into `LeakServices`. The handler and the callbacks capture `this` and read
// `world` and `proxy_state` when called, so a test can change either between runs. Some tests go
// through `run()` with its probes, others hand made-up `ProbeResults` straight to `leak_verdict`.
class LeakTest : public ::testing::Test {
 protected:
  LeakTest() {
    http.set_handler([this](const platform::HttpRequest& req) -> platform::HttpResult {
      // The presence of a proxy on the request is all that tells the two paths apart.
      const bool proxied = req.proxy.has_value();
      // The full field list is part of the match. If the probe asked for other fields or in
      // another order, it would fall through to the 404 below.
      if (req.url.starts_with("http://geo.test/json/?fields=status,query,country,countryCode,isp,org,as,timezone,offset"))
        return answer(200, proxied ? world.v4_proxied : world.v4_direct);
      if (req.url == "https://v6.test/?format=json") {
        const auto& v = proxied ? world.v6_proxied : world.v6_direct;
        // An unreachable service is a transport error with an empty response, which is a different
        // path from a bad status.
        if (!v) return platform::HttpResult{{}, platform::HttpError{platform::HttpErrorKind::connect, "unreachable", ""}};
        return answer(200, *v);
      }
      if (req.url == "http://dns.test/json") {
        if (proxied && world.throw_on_proxied_dns) throw std::runtime_error("probe fault");
        return answer(200, proxied ? world.dns_proxied : world.dns_direct);
      }
      return answer(404, Json::object());
    });
    svc.http = &http;
    svc.net = &net;
    svc.system_proxy = [this]() -> util::Result<platform::SystemProxyState> {
      // An empty `proxy_state` stands for a platform whose setting can't be read, not for a proxy
      // that is switched off.
      if (!proxy_state) return util::err("unreadable");
      return *proxy_state;
    };
    svc.services = {"http://geo.test", "https://v6.test", "http://dns.test"};
    svc.now_stamp = [] { return std::string("2024-12-14T12:00:00+08:00"); };
    ctx.mixedPort = 7890;
    // The local port listens by default. Tests that need it closed clear `net.open`.
    net.open.insert("127.0.0.1:7890");
  }

  Json run() { return to_json(leak_exit_check(ctx, svc)); }

  // The returned pointer points into `r`, so `r` must outlive it. Null means that no such section
  // or row exists.
  static const Json* find_row(const Json& r, const std::string& title, const std::string& name) {
    for (const auto& s : r["sections"])
      if (s["title"] == title)
        for (const auto& row : s["rows"])
          if (row["name"] == name) return &row;
    return nullptr;
  }
  // Joins status and value so that one comparison covers both. An absent row becomes the word
  // `missing`, which fails with a readable message instead of dereferencing null.
  static std::string status(const Json& r, const std::string& title, const std::string& name) {
    const Json* row = find_row(r, title, name);
    return row ? (*row)["status"].get<std::string>() + " " + (*row)["value"].get<std::string>() : "missing";
  }

  // `svc` keeps pointers to `http` and `net`. They are declared before it and so are destroyed
  // after it.
  test::FakeHttpClient http;
  test::FakeNetProbe net;
  World world;
  std::optional<platform::SystemProxyState> proxy_state;
  LeakServices svc;
  LeakTestContext ctx;
};

TEST_F(LeakTest, KernelStoppedLooksOnlyDirectly) {
  ctx.running = false;
  // TUN is switched on in the settings, yet mode and coverage below must still say that nothing is
  // taken over, because the kernel isn't running.
  ctx.tun = true;
  ctx.systemProxy = false;
  Json r = run();
  for (const auto& req : http.requests()) EXPECT_FALSE(req.proxy.has_value()) << req.url;
  // One direct request to each of the three services, and no second round through a proxy.
  EXPECT_EQ(http.request_count(), 3u);
  EXPECT_EQ(status(r, "出口", "直连 IPv4"), "info 1.1.1.1 · China");
  EXPECT_EQ(status(r, "出口", "代理 IPv4"), "info 内核未运行，未检测");
  EXPECT_EQ(status(r, "出口", "IPv6 经代理"), "info 内核未运行，未检测");
  EXPECT_EQ(status(r, "出口", "出口一致性"), "info 未连接，未比对");
  EXPECT_EQ(status(r, "DNS", "代理路径 DNS resolver"), "info 内核未运行，未检测");
  EXPECT_EQ(status(r, "代理覆盖", "HTTP/HTTPS/SOCKS"), "info 内核未运行，未检测");
  EXPECT_EQ(status(r, "代理覆盖", "接管方式"), "info 未接管");
  EXPECT_EQ(status(r, "代理覆盖", "应用覆盖"), "info 未接管");
  EXPECT_EQ(status(r, "路由完整性", "配置"), "info 未加载配置（内核未运行）");
  EXPECT_EQ(r["mode"], "off");
  EXPECT_TRUE(r["egress"].is_null());
  EXPECT_TRUE(r["error"].is_null());
  // Rows that couldn't be checked are `info` and don't spoil the verdict. The text has to say that
  // only part of the test was done.
  EXPECT_EQ(r["overall"], "clean");
  EXPECT_EQ(r["overallText"], "未发现明显泄漏（内核未运行，仅完成配置检测）");
  EXPECT_EQ(r["testedAt"], "2024-12-14T12:00:00+08:00");
}

TEST_F(LeakTest, TheSameAddressBothWaysIsALeak) {
  ctx.running = true;
  // The exit now shows the same address with and without the proxy. That must turn two rows to
  // `leak`, the proxied address and the comparison.
  world.v4_proxied = world.v4_direct;
  Json r = run();
  EXPECT_EQ(status(r, "出口", "代理 IPv4"), "leak 1.1.1.1 · China");
  EXPECT_EQ(status(r, "出口", "出口一致性"), "leak 出口与直连一致");
  EXPECT_EQ(r["overall"], "leak");
  const std::string text = r["overallText"];
  EXPECT_TRUE(text.starts_with("检测到 ") && text.ends_with(" 处泄漏")) << text;
  // The number starts right after the prefix, and `stoi` stops at the first character that isn't a
  // digit. At least two is asked for, one for each row above.
  EXPECT_GE(std::stoi(text.substr(std::string("检测到 ").size())), 2);
}

TEST_F(LeakTest, ProxiedExitDiffersAndIpv6BypassesTheProxy) {
  ctx.running = true;
  // IPv6 works directly but not through the proxy. The IPv6 row becomes a risk, while the
  // comparison still passes on the changed IPv4 address and only notes the gap.
  world.v6_direct = Json{{"ip", "2001:db8::1"}};
  Json r = run();
  EXPECT_EQ(status(r, "出口", "代理 IPv4"), "pass 2.2.2.2 · Japan");
  EXPECT_EQ((*find_row(r, "出口", "代理 IPv4"))["detail"], "Isp · AS1");
  EXPECT_EQ(status(r, "出口", "IPv6 直连"), "info 2001:db8::1");
  EXPECT_EQ(status(r, "出口", "IPv6 经代理"), "risk 代理不支持 IPv6");
  EXPECT_EQ(status(r, "出口", "出口一致性"), "pass IPv4 出口已改变（IPv6 未覆盖）");
  // The resolver's region is a city and a country. It agrees with the exit because it contains the
  // exit's country.
  EXPECT_EQ(status(r, "DNS", "DNS 出口一致性"), "pass DNS Tokyo, Japan / 出口 Japan");
  EXPECT_EQ(r["mode"], "system_proxy");
  // Dumps the result directly instead of through `run()`, whose `Json` return type need not keep
  // the key order. This is also the second run that the count of six below relies on.
  EXPECT_EQ(to_json(leak_exit_check(ctx, svc))["egress"].dump(),  // in the record's own order
            R"({"ip":"2.2.2.2","country":"Japan","isp":"Isp","org":"Org","countryCode":"JP","timezone":"Asia/Tokyo","offset":32400,"as":"AS1"})");
  // The proxied probes went through the local mixed port.
  std::size_t through = 0;
  for (const auto& req : http.requests())
    if (req.proxy == std::optional<std::string>("http://127.0.0.1:7890")) ++through;
  EXPECT_EQ(through, 6u);  // three probes in each of the two runs

  // An IPv6 address through the proxy passes only if it differs from the direct one. The same
  // address on both paths is a leak, as with IPv4.
  world.v6_proxied = Json{{"ip", "2001:db8::99"}};
  EXPECT_EQ(status(run(), "出口", "IPv6 经代理"), "pass 2001:db8::99");
  world.v6_proxied = world.v6_direct;
  EXPECT_EQ(status(run(), "出口", "IPv6 经代理"), "leak 2001:db8::1");
}

// Under TUN the direct probes would enter the tunnel like every other socket and find the node's
// address: they leave by the default route's interface. The proxied ones, and every probe without
// TUN, are not bound.
TEST_F(LeakTest, UnderTunTheDirectProbesLeaveByThePlainInterface) {
  ctx.running = true;
  svc.plain_interface = [] { return std::optional<std::string>("eth7"); };
  for (bool tun : {true, false}) {
    ctx.tun = tun;
    // The client's log runs on over both passes, so each pass looks only at the requests added
    // after this mark.
    const auto before = http.request_count();
    (void)run();
    const auto reqs = http.requests();
    ASSERT_EQ(reqs.size() - before, 6u);
    for (auto i = before; i < reqs.size(); ++i) {
      // Only a direct request under TUN is bound. `plain_interface` gives a name in both passes,
      // so without TUN the test shows that the name is left unused.
      const auto want = tun && !reqs[i].proxy ? std::optional<std::string>("eth7") : std::nullopt;
      EXPECT_EQ(reqs[i].interface, want) << reqs[i].url << (tun ? " under TUN" : " without TUN");
    }
  }
}

TEST_F(LeakTest, DnsRegionAgainstTheExit) {
  ctx.running = true;
  struct Case {
    std::string geo, country, status;
  };
  // An equal region passes, and so does one that contains the exit's country. A different region
  // is a risk. An empty region gives nothing to compare and passes.
  for (const auto& c : std::vector<Case>{{"Japan", "Japan", "pass"},
                                         {"Tokyo, Japan", "Japan", "pass"},
                                         {"Hong Kong", "Japan", "risk"},
                                         {"", "Japan", "pass"}}) {
    // Filled in by hand, so the verdict is tested without any request.
    ProbeResults p;
    p.v4_proxied = GeoAnswer{"2.2.2.2", c.country};
    p.dns_proxied = std::make_pair(std::string("8.8.8.8"), c.geo);
    Json r = to_json(leak_verdict(ctx, p, svc));
    EXPECT_EQ(status(r, "DNS", "DNS 出口一致性"), c.status + " DNS " + c.geo + " / 出口 " + c.country) << c.geo;
  }
  // Without a proxied answer the row is left out.
  EXPECT_EQ(find_row(to_json(leak_verdict(ctx, ProbeResults{}, svc)), "DNS", "DNS 出口一致性"), nullptr);
}

TEST_F(LeakTest, TheNodesServerName) {
  net.names["node.test"] = {"203.0.113.5", "2001:db8::5"};
  struct Case {
    std::optional<std::string> server;
    std::string row;
  };
  // Both address literals are absent from `net.names`, yet they give an `info` row, because they
  // need no lookup. A name that doesn't resolve is a `leak`. The literal rows show the node's
  // name, the others the server's, and without a server the row is skipped even though the name is
  // set.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "info 未选中节点，跳过"},
           {"203.0.113.9", "info Node A 使用 IP 直连，无需解析"},
           {"2001:db8::9", "info Node A 使用 IP 直连，无需解析"},
           {"node.test", "pass node.test → 203.0.113.5, 2001:db8::5"},
           {"gone.test", "leak gone.test 解析失败"},
       }) {
    ctx.server = c.server;
    ctx.name = "Node A";
    EXPECT_EQ(status(to_json(leak_verdict(ctx, ProbeResults{}, svc)), "DNS", "出口节点域名解析"), c.row)
        << c.server.value_or("-");
  }
}

TEST_F(LeakTest, SystemProxyAndLocalPort) {
  ctx.running = true;
  struct Case {
    bool setting;
    std::optional<platform::SystemProxyState> state;
    std::string row;
  };
  // An unreadable setting is only `info`, since it proves nothing either way. Port 78901 begins
  // with 7890, so matching the address by prefix would wrongly pass it. The right address with the
  // proxy disabled is still a risk.
  for (const auto& c : std::vector<Case>{
           {false, std::nullopt, "info 未启用系统代理"},
           {true, std::nullopt, "info 当前平台无可读的系统代理设置"},
           {true, platform::SystemProxyState{true, "127.0.0.1:7890"}, "pass 已正确设置 (127.0.0.1:7890)"},
           {true, platform::SystemProxyState{true, "127.0.0.1:78901"}, "risk 指向 127.0.0.1:78901"},
           {true, platform::SystemProxyState{false, "127.0.0.1:7890"}, "risk 系统代理未接管"},
       }) {
    ctx.systemProxy = c.setting;
    proxy_state = c.state;
    EXPECT_EQ(status(to_json(leak_verdict(ctx, ProbeResults{}, svc)), "代理覆盖", "系统代理状态"), c.row);
  }
  EXPECT_EQ(status(to_json(leak_verdict(ctx, ProbeResults{}, svc)), "代理覆盖", "HTTP/HTTPS/SOCKS"),
            "pass 127.0.0.1:7890 监听就绪");
  // With nothing listening, the port row must turn to risk, although the settings haven't changed.
  net.open.clear();
  EXPECT_EQ(status(to_json(leak_verdict(ctx, ProbeResults{}, svc)), "代理覆盖", "HTTP/HTTPS/SOCKS"), "risk 本地代理端口未监听");
}

TEST_F(LeakTest, RoutingRowsFollowTheConfiguration) {
  // Lists the rows of the routing section in order, with status but not value. It leaves `config`
  // set in `ctx`, which the last check of this test relies on.
  auto rows_of = [&](const Json& config) {
    ctx.config = config;
    Json r = to_json(leak_verdict(ctx, ProbeResults{}, svc));
    std::vector<std::string> out;
    for (const auto& s : r["sections"])
      if (s["title"] == "路由完整性")
        for (const auto& row : s["rows"]) out.push_back(row["name"].get<std::string>() + "=" + row["status"].get<std::string>());
    return out;
  };
  // Without a TUN inbound, the rows for strict route, auto route and IPv6 are left out altogether,
  // and the rest are `info`.
  EXPECT_EQ(rows_of(Json{{"inbounds", Json::array({{{"type", "mixed"}}})}}),
            (std::vector<std::string>{"TUN=info", "网卡接管=info", "DNS 劫持规则=info", "兜底出口=info", "严格防泄漏=info"}));
  // Each setting answers for one row: `strict_route`, the IPv6 address beside the IPv4 one,
  // `auto_detect_interface` and the `hijack-dns` rule. `auto_route` is not set, and so its row is
  // a risk.
  Json tun = {{"inbounds", Json::array({{{"type", "tun"}, {"strict_route", true}, {"address", {"172.19.0.1/30", "fdfe::1/126"}}}})},
              {"route", {{"auto_detect_interface", true}, {"rules", Json::array({{{"action", "hijack-dns"}}})}, {"final", "proxy"}}}};
  // This row follows the context's own flag, not the kernel configuration.
  ctx.strictLeakProtection = true;
  EXPECT_EQ(rows_of(tun), (std::vector<std::string>{"TUN=pass", "Strict Route=pass", "Auto Route=risk", "IPv6 路由=pass",
                                                    "网卡接管=pass", "DNS 劫持规则=pass", "兜底出口=info", "严格防泄漏=pass"}));
  EXPECT_EQ(status(to_json(leak_verdict(ctx, ProbeResults{}, svc)), "路由完整性", "兜底出口"), "info proxy");
}

TEST_F(LeakTest, FlatListAndAFailingProbe) {
  ctx.running = true;
  world.throw_on_proxied_dns = true;
  Json r = run();
  std::size_t rows = 0, bad = 0;
  for (const auto& s : r["sections"])
    for (const auto& row : s["rows"]) {
      ++rows;
      if (row["status"] == "risk" || row["status"] == "leak") ++bad;
    }
  // `result` repeats the sections as one flat list with an item per row. An item is not ok exactly
  // when its row is a risk or a leak, so `info` rows count as ok.
  ASSERT_EQ(r["result"].size(), rows);
  std::size_t not_ok = 0;
  for (const auto& item : r["result"]) not_ok += item["ok"] == false;
  EXPECT_EQ(not_ok, bad);
  // The flat name joins section and row title, and the flat detail joins the row's value and
  // detail.
  EXPECT_EQ(r["result"][0]["name"], "出口 · 直连 IPv4");
  EXPECT_EQ(r["result"][0]["detail"], "1.1.1.1 · China — Isp · AS1");
  // The thrown probe answered nothing; the other five stand.
  EXPECT_EQ(status(r, "DNS", "代理路径 DNS resolver"), "risk 无法探测");
  EXPECT_EQ(status(r, "DNS", "本机 DNS resolver"), "info 9.9.9.9 · China");
  EXPECT_EQ(status(r, "出口", "代理 IPv4"), "pass 2.2.2.2 · Japan");
  const Json* dns_row = find_row(r, "DNS", "代理路径 DNS resolver");
  // A row without detail has no such key at all, rather than an empty string.
  EXPECT_FALSE(dns_row->contains("detail"));

  // A failed test still gives a full record, with empty lists and a null `egress`, so a reader
  // finds the same keys as after a finished one.
  EXPECT_EQ(to_json(leak_failure("boom", "t")).dump(),
            R"({"ok":false,"result":[],"egress":null,"error":"检测任务失败: boom","sections":[],"overall":"unknown","overallText":"检测任务失败","mode":"off","testedAt":"t"})");
}

TEST_F(LeakTest, LookupsReadOnlyWhatTheyMust) {
  ProbeClient c{&http, std::nullopt, platform::HostPolicy::public_only()};
  // The answer carries an address, but its status says that the lookup failed, so the address must
  // not be used.
  world.v4_direct = Json{{"status", "fail"}, {"query", "1.1.1.1"}};
  EXPECT_FALSE(lookup_ip_geo(c, "http://geo.test").has_value());
  // Fields of the wrong type fall back to their empty values, here a number as country and a
  // fraction as offset. The rest of the answer still counts.
  world.v4_direct = Json{{"status", "success"}, {"query", "1.1.1.1"}, {"country", 5}, {"offset", 1.5}};
  auto g = lookup_ip_geo(c, "http://geo.test");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->country, "");
  EXPECT_EQ(g->offset, 0);
  world.dns_direct = Json{{"dns", {{"ip", ""}, {"geo", ""}}}};
  EXPECT_FALSE(probe_dns_egress(c, "http://dns.test").has_value());
  world.v6_direct = Json{{"ip", ""}};
  // An empty address comes back here as an empty string, whereas the DNS probe above returns no
  // value. A caller has to check for both.
  EXPECT_EQ(probe_ipv6_egress(c, "https://v6.test"), std::optional<std::string>(""));
  // No client, no request.
  const auto before = http.request_count();
  auto none = run_probes(std::nullopt, std::nullopt, svc.services);
  EXPECT_FALSE(none.v4_direct || none.v6_proxied || none.dns_direct);
  EXPECT_EQ(http.request_count(), before);
}

}  // namespace
}  // namespace zephlin::insights

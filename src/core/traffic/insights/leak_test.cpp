/*
 * Runs a set of network probes twice over, once directly and once through the local proxy port,
 * and turns the answers into rows marked pass, info, risk or leak. leak_exit_check builds the two
 * clients, waits for run_probes to fill a ProbeResults, and only then calls leak_verdict, which
 * adds local checks, builds four sections and counts their statuses. A probe that fails in any way
 * becomes an empty optional, and the section builders decide what that absence means from the
 * context flags. Only the exit and DNS sections can produce a leak row; the other two go no higher
 * than risk. The record tables at the end map the result to JSON.
 */
#include "core/traffic/insights/leak_test.hpp"

#include <nlohmann/json.hpp>

#include <functional>

#include "core/state/settings_store/settings_record.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "platform/net_probe.hpp"
#include "util/bounded.hpp"
#include "util/json_member.hpp"
#include "util/record_define.hpp"

namespace zephlin::insights {
namespace rec = util::rec;
namespace {
using util::Json;
using util::OJson;
using namespace std::chrono_literals;

constexpr std::uint64_t kMaxProbeBody = 64 * 1024;
const char* const kDot = " \xC2\xB7 ";      // " · "
const char* const kDash = " \xE2\x80\x94 ";  // " — "

// The JSON body of a 2xx answer, or nothing.
std::optional<Json> fetch_json(const ProbeClient& c, const std::string& url) {
  // The client pointer is used without a check, so c.http must be set; leak_exit_check makes
  // clients only when it has one. Transport errors, a status outside 200 to 299 and text that does
  // not parse all end as nullopt, so callers cannot tell them apart.
  platform::HttpRequest req;
  req.url = url;
  req.timeout = 6s;
  req.connect_timeout = 6s;
  req.proxy = c.proxy;
  req.policy = c.policy;
  req.max_body_bytes = kMaxProbeBody;
  req.interface = c.interface;
  auto r = c.http->send(req);
  if (!r.ok() || r.response.status < 200 || r.response.status > 299) return std::nullopt;
  auto doc = util::parse_json(r.response.body);
  if (!doc.ok()) return std::nullopt;
  return std::move(*doc);
}

// The host of a base address, for the texts that name a service.
std::string host_of(const std::string& url) {
  auto start = url.find("://");
  std::string rest = start == std::string::npos ? url : url.substr(start + 3);
  // A bracketed IPv6 host holds colons of its own, so it is taken up to its closing bracket before
  // the general cut can split it: "[::1]:80" gives "[::1]".
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find_first_of(":/?"));
}

// The status must be one of the four words that leak_verdict and items_of compare against; any
// other text would count neither as a leak nor as a risk.
LeakRow row(std::string name, const char* status, std::string value, std::optional<std::string> detail = std::nullopt) {
  return LeakRow{std::move(name), status, std::move(value), std::move(detail)};
}

// An empty second argument is found in every text, so the result is then true; the DNS region
// comparison depends on this.
bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// "127.0.0.1:<port>" standing in the text as a whole port, not as the start of a longer one.
bool names_local_port(const std::string& server, std::uint16_t port) {
  const std::string want = "127.0.0.1:" + std::to_string(port);
  // A rejected hit does not end the search, since the setting may list several servers. With port
  // 7890, a first entry ending in ":78901" is passed over because a digit follows, and a later
  // entry ending in ":7890" still matches.
  for (auto at = server.find(want); at != std::string::npos; at = server.find(want, at + 1)) {
    const auto end = at + want.size();
    if (end == server.size() || server[end] < '0' || server[end] > '9') return true;
  }
  return false;
}

// Returns null both for a missing key and for a value that is no object, so lookups into a
// configuration of unknown shape need no type check of their own. The pointer leads into o and is
// valid only while o lives unchanged.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Only a JSON boolean counts. The type test has to come before get<bool>, which throws on other
// types; the text "true" or the number 1 gives false.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// Compares the direct and proxied exits. An address seen through the proxy that equals the direct
// one is the sign of a leak, so the IPv6 judgement needs both answers, and a missing one is
// reported by its likely cause instead.
LeakSection exit_section(const LeakTestContext& ctx, const ProbeResults& p, const endpoints::PublicServices& svc) {
  LeakSection s{"出口", {}};
  const auto& v4d = p.v4_direct;
  const auto& v4p = p.v4_proxied;
  if (!v4d)
    s.rows.push_back(row("直连 IPv4", "risk", "无法检测直连出口", "本机网络不可用或 " + host_of(svc.ip_geo) + " 不可达"));
  else
    s.rows.push_back(row("直连 IPv4", "info", v4d->ip + kDot + v4d->country, v4d->isp + kDot + v4d->as));
  // Both answers must be present, so two failed lookups never count as the same exit.
  const bool same_v4 = v4d && v4p && v4d->ip == v4p->ip;
  // A missing proxied answer is a risk while the kernel runs, but mere information when it is off,
  // as leak_exit_check then makes no proxied client.
  if (!v4p && ctx.running)
    s.rows.push_back(row("代理 IPv4", "risk", "无法通过代理查询出口", "代理端口不可达或出口节点失败"));
  else if (!v4p)
    s.rows.push_back(row("代理 IPv4", "info", "内核未运行，未检测"));
  else if (!same_v4)
    s.rows.push_back(row("代理 IPv4", "pass", v4p->ip + kDot + v4p->country, v4p->isp + kDot + v4p->as));
  else
    s.rows.push_back(row("代理 IPv4", "leak", v4p->ip + kDot + v4p->country, "出口 IP 与直连一致，流量未经过代理"));

  if (!p.v6_direct) s.rows.push_back(row("IPv6 直连", "info", "不可用"));
  else s.rows.push_back(row("IPv6 直连", "info", *p.v6_direct, "本机 IPv6 可用"));
  // The order of these tests matters: the last two branches dereference both IPv6 answers, which
  // is allowed only because the branches before them have dealt with either one being absent.
  if (!ctx.running)
    s.rows.push_back(row("IPv6 经代理", "info", "内核未运行，未检测"));
  else if (!p.v6_direct)
    s.rows.push_back(row("IPv6 经代理", "info", "本机无 IPv6，无需检测"));
  else if (!p.v6_proxied)
    s.rows.push_back(row("IPv6 经代理", "risk", "代理不支持 IPv6", "本机 IPv6 可用但代理无法承载 IPv6，IPv6 流量可能绕过"));
  else if (*p.v6_proxied != *p.v6_direct)
    s.rows.push_back(row("IPv6 经代理", "pass", *p.v6_proxied, "IPv6 流量经代理出口"));
  else
    s.rows.push_back(row("IPv6 经代理", "leak", *p.v6_proxied, "IPv6 出口与直连一致，IPv6 流量未经过代理"));

  // An unchanged IPv4 exit is reported here as well as in the proxied IPv4 row, so that one
  // finding adds two to the leak count in the verdict text.
  if (same_v4)
    s.rows.push_back(row("出口一致性", "leak", "出口与直连一致", "代理未改变出口 IP"));
  else if (!v4p)
    s.rows.push_back(row("出口一致性", "info", "未连接，未比对"));
  else
    s.rows.push_back(row("出口一致性", "pass",
                         std::string("IPv4 出口已改变") + (p.v6_direct && !p.v6_proxied ? "（IPv6 未覆盖）" : "")));
  return s;
}

// The path and bypass rows follow from the context flags alone, while the resolver rows show what
// the probes saw. In both flag chains TUN is tested before dnsHijack, so it decides when both are
// set.
LeakSection dns_section(const LeakTestContext& ctx, const ProbeResults& p, const LeakServices& svc) {
  LeakSection s{"DNS", {}};
  if (ctx.tun) s.rows.push_back(row("DNS 路径", "pass", "TUN 接管 + sing-box DNS"));
  else if (ctx.dnsHijack) s.rows.push_back(row("DNS 路径", "pass", "系统 DNS 指向 127.0.0.1（dns-in）"));
  else s.rows.push_back(row("DNS 路径", "risk", "系统 DNS（应用自行解析）", "系统代理模式下应用 DNS 不经过 Zephlin"));

  if (!p.dns_direct)
    s.rows.push_back(row("本机 DNS resolver", "info", "无法探测", host_of(svc.services.dns_echo) + " 不可达"));
  else
    s.rows.push_back(row("本机 DNS resolver", "info", p.dns_direct->first + kDot + p.dns_direct->second));
  if (!p.dns_proxied && ctx.running) s.rows.push_back(row("代理路径 DNS resolver", "risk", "无法探测"));
  else if (!p.dns_proxied) s.rows.push_back(row("代理路径 DNS resolver", "info", "内核未运行，未检测"));
  else s.rows.push_back(row("代理路径 DNS resolver", "info", p.dns_proxied->first + kDot + p.dns_proxied->second));

  // The comparison row exists only when both proxied answers arrived; otherwise it is left out, so
  // the number of rows in this section varies.
  if (p.v4_proxied && p.dns_proxied) {
    const std::string& geo = p.dns_proxied->second;
    const std::string& country = p.v4_proxied->country;
    const std::string value = "DNS " + geo + " / 出口 " + country;
    // The two services word places differently, so either text containing the other is enough: geo
    // "Germany Frankfurt" agrees with country "Germany". An empty geo or country also takes this
    // branch, having nothing to contradict.
    if (geo.empty() || contains(geo, country) || contains(country, geo))
      s.rows.push_back(row("DNS 出口一致性", "pass", value));
    else
      s.rows.push_back(row("DNS 出口一致性", "risk", value, "DNS resolver 与流量出口地区不一致，可能暴露真实位置特征"));
  }

  if (ctx.tun) s.rows.push_back(row("DNS 绕过", "pass", "strict_route 拦截非 TUN 接口 DNS"));
  else if (ctx.dnsHijack) s.rows.push_back(row("DNS 绕过", "risk", "53 端口已接管", "DoH/DoT 仍可能绕过系统 DNS"));
  else s.rows.push_back(row("DNS 绕过", "risk", "无法拦截", "系统代理模式下应用可绕过系统 DNS，建议启用 TUN"));

  // Resolution is tried only for a node given by host name. No chosen node and a literal address
  // each get an information row, without a call to the resolver.
  if (!ctx.server || ctx.server->empty()) {
    s.rows.push_back(row("出口节点域名解析", "info", "未选中节点，跳过"));
  } else if (platform::classify_address_text(*ctx.server) != platform::AddressClass::not_an_address) {
    s.rows.push_back(row("出口节点域名解析", "info", ctx.name.value_or("") + " 使用 IP 直连，无需解析"));
  } else {
    // Without a NetProbe an error result is made on the spot, so both cases share one type and one
    // failure branch, whose row counts as a leak.
    auto addrs = svc.net ? svc.net->resolve(*ctx.server, 443)
                         : util::Result<std::vector<std::string>>(util::err("no resolver"));
    if (addrs.ok()) {
      std::string joined;
      // The separator goes in front of every address but the first: two addresses read "a, b".
      for (const auto& a : *addrs) joined += (joined.empty() ? "" : ", ") + a;
      s.rows.push_back(row("出口节点域名解析", "pass", *ctx.server + " → " + joined,
                           "系统 resolver 解析结果；sing-box 出站有独立 DNS 路径"));
    } else {
      s.rows.push_back(row("出口节点域名解析", "leak", *ctx.server + " 解析失败", "系统 DNS 无法解析节点域名，节点无法连接"));
    }
  }
  return s;
}

// Judges how traffic is taken over, from the flags, the desktop's proxy setting and a connection
// to the local port. The mode comes from leak_verdict, which must have set it before this call.
LeakSection coverage_section(const LeakTestContext& ctx, const LeakServices& svc, const std::string& mode) {
  LeakSection s{"代理覆盖", {}};
  const std::string port = std::to_string(ctx.mixedPort);
  if (ctx.running && !ctx.tun) s.rows.push_back(row("接管方式", "pass", "系统代理 (127.0.0.1:" + port + ")"));
  else if (ctx.running) s.rows.push_back(row("接管方式", "pass", "TUN 虚拟网卡"));
  else s.rows.push_back(row("接管方式", "info", "未接管"));

  if (!ctx.systemProxy) {
    s.rows.push_back(row("系统代理状态", "info", "未启用系统代理"));
  } else {
    // Calling an empty std::function throws, so a missing reader is replaced by an error result
    // and is reported like a setting that cannot be read.
    auto state = svc.system_proxy ? svc.system_proxy() : util::Result<platform::SystemProxyState>(util::err("none"));
    // This test has to stay first, since the later branches read through state. An enabled proxy
    // passes only if it names this program's own port; an enabled one pointing elsewhere and a
    // disabled one are both risks, with different texts.
    if (!state.ok())
      s.rows.push_back(row("系统代理状态", "info", "当前平台无可读的系统代理设置"));
    else if (state->enabled && names_local_port(state->server, ctx.mixedPort))
      s.rows.push_back(row("系统代理状态", "pass", "已正确设置 (" + state->server + ")"));
    else if (state->enabled)
      s.rows.push_back(row("系统代理状态", "risk", "指向 " + state->server, "与 Zephlin 端口 127.0.0.1:" + port + " 不一致"));
    else
      s.rows.push_back(row("系统代理状态", "risk", "系统代理未接管", "设置中启用了系统代理但系统侧未生效"));
  }

  // The port is tried only while the kernel runs, under TUN as well as in system proxy mode, with
  // a two-second limit for the connection. A missing NetProbe counts as not listening.
  if (!ctx.running)
    s.rows.push_back(row("HTTP/HTTPS/SOCKS", "info", "内核未运行，未检测"));
  else if (svc.net && svc.net->tcp_reachable("127.0.0.1", ctx.mixedPort, 2s))
    s.rows.push_back(row("HTTP/HTTPS/SOCKS", "pass", "127.0.0.1:" + port + " 监听就绪"));
  else
    s.rows.push_back(row("HTTP/HTTPS/SOCKS", "risk", "本地代理端口未监听", "mixed inbound 未就绪，系统代理无法接入"));

  // The remaining mode, "off", falls through to the last branch.
  if (mode == "system_proxy")
    s.rows.push_back(row("应用覆盖", "info", "系统代理无法保证所有应用使用代理",
                         "不读取系统代理设置的应用会直连（如需全覆盖请启用 TUN）"));
  else if (mode == "tun")
    s.rows.push_back(row("应用覆盖", "pass", "全部流量经 TUN 接管"));
  else
    s.rows.push_back(row("应用覆盖", "info", "未接管"));
  return s;
}

// Reads the options from the running configuration without assuming its shape: an absent or
// wrongly typed entry reads as not enabled. With no configuration at all there is one information
// row and nothing else.
LeakSection routing_section(const LeakTestContext& ctx) {
  LeakSection s{"路由完整性", {}};
  if (!ctx.config) {
    s.rows.push_back(row("配置", "info", "未加载配置（内核未运行）"));
    return s;
  }
  const Json& cfg = *ctx.config;
  const Json* tun = nullptr;
  // The first inbound whose type is "tun" is the one examined. The pointer kept refers into
  // ctx.config, which does not change during this call.
  if (const Json* inbounds = member(cfg, "inbounds"); inbounds && inbounds->is_array())
    for (const auto& in : *inbounds)
      if (const Json* type = member(in, "type"); type && type->is_string() && *type == "tun") {
        tun = &in;
        break;
      }
  if (tun) {
    s.rows.push_back(row("TUN", "pass", "已启用"));
    s.rows.push_back(is_true(member(*tun, "strict_route")) ? row("Strict Route", "pass", "已启用")
                                                           : row("Strict Route", "risk", "未启用"));
    s.rows.push_back(is_true(member(*tun, "auto_route")) ? row("Auto Route", "pass", "已启用")
                                                         : row("Auto Route", "risk", "未启用"));
    // The addresses may stand under either key, with inet6_address preferred. Searching the dumped
    // JSON for a colon handles a single string and an array alike: dotted IPv4 entries contain
    // none, IPv6 entries do.
    const Json* v6 = member(*tun, "inet6_address");
    if (!v6) v6 = member(*tun, "address");
    s.rows.push_back(v6 && v6->dump().find(':') != std::string::npos ? row("IPv6 路由", "pass", "TUN 已接管 IPv6")
                                                                     : row("IPv6 路由", "info", "TUN 未接管 IPv6"));
  } else {
    s.rows.push_back(row("TUN", "info", "未启用（系统代理模式）"));
  }
  // route stays null when the section is missing, so each use below tests it before looking
  // inside.
  const Json* route = member(cfg, "route");
  s.rows.push_back(route && is_true(member(*route, "auto_detect_interface"))
                       ? row("网卡接管", "pass", "auto_detect_interface 已启用")
                       : row("网卡接管", "info", "未启用"));
  // One matching rule anywhere in the list is enough; its position and its other conditions are
  // not looked at.
  bool hijack = false;
  if (const Json* rules = route ? member(*route, "rules") : nullptr; rules && rules->is_array())
    for (const auto& r : *rules)
      if (const Json* a = member(r, "action"); a && a->is_string() && *a == "hijack-dns") hijack = true;
  s.rows.push_back(hijack ? row("DNS 劫持规则", "pass", "已启用") : row("DNS 劫持规则", "info", "未启用"));
  const Json* final_out = route ? member(*route, "final") : nullptr;
  s.rows.push_back(row("兜底出口", "info", util::text_or(final_out, "direct")));
  // This row reflects the setting in the context, not a rule found in the configuration.
  s.rows.push_back(ctx.strictLeakProtection ? row("严格防泄漏", "pass", "已拦截 STUN 3478/5349 与本地外联")
                                            : row("严格防泄漏", "info", "未启用", "开启后拦截 WebRTC/STUN 端口"));
  return s;
}

// Keeps a throwing probe from disturbing the others: the exception stops here and becomes an empty
// answer. Callers name T explicitly, because it cannot be deduced from a lambda passed as a
// std::function.
template <class T>
void run_guarded(std::optional<T>& out, const std::function<std::optional<T>()>& probe) {
  try {
    out = probe();
  } catch (...) {
    out.reset();  // this probe's answer only
  }
}

}  // namespace

// A 2xx answer is not enough: the body must also report "success", or the lookup counts as failed.
std::optional<GeoAnswer> lookup_ip_geo(const ProbeClient& c, const std::string& base) {
  auto doc = fetch_json(c, base + "/json/?fields=status,query,country,countryCode,isp,org,as,timezone,offset");
  if (!doc || !doc->is_object() || util::text_member_or(*doc, "status") != "success") return std::nullopt;
  // The values are matched to GeoAnswer by position, and seven of them are strings, so a changed
  // field order in the struct would still compile and mix them up.
  GeoAnswer g{util::text_member_or(*doc, "query"), util::text_member_or(*doc, "country"), util::text_member_or(*doc, "countryCode"), util::text_member_or(*doc, "isp"),
              util::text_member_or(*doc, "org"),   util::text_member_or(*doc, "as"),      util::text_member_or(*doc, "timezone"),    0};
  // The unsigned test must come first, because is_number_integer is true for unsigned values too.
  // An offset of 28800 takes the first branch and -18000 the second; a value above INT64_MAX, a
  // fraction or a missing key leaves 0.
  if (auto it = doc->find("offset"); it != doc->end()) {
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      g.offset = u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
    } else if (it->is_number_integer()) {
      g.offset = it->get<std::int64_t>();
    }
  }
  return g;
}

// The "ip" member must be a string; its type is tested before get<std::string>, which would throw
// on anything else.
std::optional<std::string> probe_ipv6_egress(const ProbeClient& c, const std::string& base) {
  auto doc = fetch_json(c, base + "/?format=json");
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("ip");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Either the resolver's address or its region is enough for an answer, so one of the pair may be
// empty; only when both are does the probe count as failed.
std::optional<std::pair<std::string, std::string>> probe_dns_egress(const ProbeClient& c, const std::string& base) {
  auto doc = fetch_json(c, base + "/json");
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("dns");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  std::string ip = util::text_member_or(*it, "ip"), geo = util::text_member_or(*it, "geo");
  if (ip.empty() && geo.empty()) return std::nullopt;
  return std::make_pair(std::move(ip), std::move(geo));
}

// Queues one closure per probe and runs them together, so the wait is near that of the slowest
// probe rather than the sum. Each closure writes its own field of r, which is why no lock is
// needed.
ProbeResults run_probes(const std::optional<ProbeClient>& direct, const std::optional<ProbeClient>& proxied,
                        const endpoints::PublicServices& svc) {
  ProbeResults r;
  std::vector<std::function<void()>> probes;
  // The stored closures refer to the client and to the field of r instead of copying them. Both
  // must therefore outlive the run, so pass only objects that live until this function returns,
  // never a local of the helper.
  auto geo = [&](const std::optional<ProbeClient>& c, std::optional<GeoAnswer>& out) {
    probes.push_back([&] { run_guarded<GeoAnswer>(out, [&]() -> std::optional<GeoAnswer> { return c ? lookup_ip_geo(*c, svc.ip_geo) : std::nullopt; }); });
  };
  auto v6 = [&](const std::optional<ProbeClient>& c, std::optional<std::string>& out) {
    probes.push_back([&] { run_guarded<std::string>(out, [&]() -> std::optional<std::string> { return c ? probe_ipv6_egress(*c, svc.ipv6_echo) : std::nullopt; }); });
  };
  using Dns = std::pair<std::string, std::string>;
  auto dns = [&](const std::optional<ProbeClient>& c, std::optional<Dns>& out) {
    probes.push_back([&] { run_guarded<Dns>(out, [&]() -> std::optional<Dns> { return c ? probe_dns_egress(*c, svc.dns_echo) : std::nullopt; }); });
  };
  geo(direct, r.v4_direct);
  geo(proxied, r.v4_proxied);
  v6(direct, r.v6_direct);
  v6(proxied, r.v6_proxied);
  dns(direct, r.dns_direct);
  dns(proxied, r.dns_proxied);
  // All at once; a thread the system refuses leaves its probe to the others.
  util::for_each_bounded(probes.size(), probes.size(), [&](std::size_t i) { probes[i](); });
  return r;
}

// Sections are built in display order, then all their rows are counted. One leak outranks any
// number of risks: two leaks and three risks give "leak", and the text mentions only the two.
LeakTestResult leak_verdict(const LeakTestContext& ctx, const ProbeResults& p, const LeakServices& svc) {
  LeakTestResult r;
  // A stopped kernel gives "off" whatever the tun flag says. This has to precede the sections,
  // because coverage_section reads it.
  r.mode = !ctx.running ? "off" : ctx.tun ? "tun" : "system_proxy";
  r.sections.push_back(exit_section(ctx, p, svc.services));
  r.sections.push_back(dns_section(ctx, p, svc));
  r.sections.push_back(coverage_section(ctx, svc, r.mode));
  r.sections.push_back(routing_section(ctx));
  // The reported exit is the proxied one, so it is absent when that lookup failed or was not made.
  r.egress = p.v4_proxied;
  std::size_t leaks = 0, risks = 0;
  for (const auto& s : r.sections)
    for (const auto& row : s.rows) {
      if (row.status == "leak") ++leaks;
      if (row.status == "risk") ++risks;
    }
  if (leaks > 0) {
    r.overall = "leak";
    r.overallText = "检测到 " + std::to_string(leaks) + " 处泄漏";
  } else if (risks > 0) {
    r.overall = "risk";
    r.overallText = "未发现泄漏，存在 " + std::to_string(risks) + " 项风险";
  } else {
    r.overall = "clean";
    r.overallText = ctx.running ? "未发现明显泄漏" : "未发现明显泄漏（内核未运行，仅完成配置检测）";
  }
  // Means that the test ran to its end, not that it found nothing; the finding is in overall.
  r.ok = true;
  r.testedAt = svc.now_stamp ? svc.now_stamp() : std::string();
  return r;
}

LeakTestResult leak_exit_check(LeakTestContext ctx, const LeakServices& svc) {
  std::optional<ProbeClient> direct, proxied;
  // Without an HTTP client both optionals stay empty. The probes then yield nothing, but the
  // verdict is still built from the flags and local checks.
  if (svc.http) {
    direct = ProbeClient{svc.http, std::nullopt, svc.policy};
    // Under TUN every socket of the machine enters the tunnel, this probe's too, and it would see
    // the node's address: it leaves by the plain interface, as the kernel's own traffic does.
    if (ctx.tun && svc.plain_interface) direct->interface = svc.plain_interface();
    // The proxied client goes through the mixed inbound, which is there to answer only while the
    // kernel runs.
    if (ctx.running) proxied = ProbeClient{svc.http, "http://127.0.0.1:" + std::to_string(ctx.mixedPort), svc.policy};
  }
  const ProbeResults probes = run_probes(direct, proxied, svc.services);
  return leak_verdict(ctx, probes, svc);
}

// The overall value "unknown" lies outside the three that leak_verdict gives, and the section list
// stays empty. Only here is the error text set.
LeakTestResult leak_failure(const std::string& error, std::string tested_at) {
  LeakTestResult r;
  r.ok = false;
  r.error = "检测任务失败: " + error;
  r.overall = "unknown";
  r.overallText = "检测任务失败";
  r.mode = "off";
  r.testedAt = std::move(tested_at);
  return r;
}

namespace {

// The flat list of every row, as the older page reads it.
struct LeakItem {
  std::string name;
  bool ok = false;
  std::string detail;
};

// The unnamed pointer parameter merely selects the overload by type. The table is a function-local
// static, built on the first call and then shared, so the returned reference stays valid.
const rec::Table<LeakItem>& record_table(const LeakItem*) {
  using R = LeakItem;
  static const rec::Table<R> t{
      "LeakItem", {rec::required("name", &R::name), rec::required("ok", &R::ok), rec::required("detail", &R::detail)}};
  return t;
}

// Reduces four statuses to one flag: pass and info become true, risk and leak false. A row's
// detail, if present, is joined to its value by a dash, and the section title goes before the
// row's name.
std::vector<LeakItem> items_of(const LeakTestResult& r) {
  std::vector<LeakItem> items;
  for (const auto& s : r.sections)
    for (const auto& row : s.rows)
      items.push_back({s.title + kDot + row.name, row.status == "pass" || row.status == "info",
                       row.detail ? row.value + kDash + *row.detail : row.value});
  return items;
}

}  // namespace

// Fields are bound by member pointer, so the order here may differ from the struct's, as it does
// for "as".
const rec::Table<GeoAnswer>& record_table(const GeoAnswer*) {
  using R = GeoAnswer;
  static const rec::Table<R> t{"GeoAnswer",
                               {rec::required("ip", &R::ip), rec::required("country", &R::country),
                                rec::required("isp", &R::isp), rec::required("org", &R::org),
                                rec::required("countryCode", &R::countryCode), rec::required("timezone", &R::timezone),
                                rec::required("offset", &R::offset), rec::required("as", &R::as)}};
  return t;
}

const rec::Table<LeakRow>& record_table(const LeakRow*) {
  using R = LeakRow;
  static const rec::Table<R> t{"LeakRow",
                               {rec::required("name", &R::name), rec::required("status", &R::status),
                                rec::required("value", &R::value), rec::optional("detail", &R::detail)}};
  return t;
}

const rec::Table<LeakSection>& record_table(const LeakSection*) {
  using R = LeakSection;
  static const rec::Table<R> t{"LeakSection", {rec::required("title", &R::title), rec::required("rows", &R::rows)}};
  return t;
}

// The "result" field has no member behind it. Its write function derives the list through items_of
// each time, so it cannot drift from the sections, and its read function does nothing.
const rec::Table<LeakTestResult>& record_table(const LeakTestResult*) {
  using R = LeakTestResult;
  // "result" is made from the sections when written; reading one takes the sections alone.
  static const rec::Field<R> result{
      "result", rec::Presence::defaulted, false, [](R&, const rec::View&) {},
      [](const R& r, OJson& o, std::string_view k) { o[std::string(k)] = rec::write(items_of(r)); }, {},
      [](rec::TsTypes& out) { return rec::ts_type<std::vector<LeakItem>>(out); }};
  // "result" stands second, in line with the key order given for to_json.
  static const rec::Table<R> t{"LeakTestResult",
                               {rec::required("ok", &R::ok), result, rec::optional("egress", &R::egress, true),
                                rec::optional("error", &R::error, true), rec::required("sections", &R::sections),
                                rec::required("overall", &R::overall), rec::required("overallText", &R::overallText),
                                rec::required("mode", &R::mode), rec::required("testedAt", &R::testedAt)}};
  return t;
}

OJson to_json(const LeakTestResult& r) { return rec::write(r); }

}  // namespace zephlin::insights
ZEPHLIN_RECORD(zephlin::insights::LeakTestResult);

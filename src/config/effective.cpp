#include "config/effective.hpp"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "config/dns.hpp"
#include "config/outbound.hpp"
#include "core/strategies/strategy_engine/resolve.hpp"
#include "core/kernel/daemon/kernel_mark.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/templates/template_import/template_import.hpp"
#include "util/json_member.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::config {
namespace effective {
namespace {
using util::Json;

Json direct_outbound() { return Json{{"tag", "direct"}, {"type", "direct"}}; }
Json block_outbound() { return Json{{"tag", "block"}, {"type", "block"}}; }

const std::set<std::string_view> kLogLevels = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// ---- base document ----

void add_multiplex(Json& o) {
  if (!o.is_object() || o.contains("multiplex")) return;
  auto t = o.find("type");
  if (t == o.end() || !t->is_string()) return;
  const std::string& type = t->get_ref<const std::string&>();
  // A Vision flow cannot run over a multiplexed connection.
  if (type == "vless") {
    auto f = o.find("flow");
    if (f != o.end() && f->is_string() && !f->get_ref<const std::string&>().empty()) return;
  }
  if (type == "vless" || type == "vmess" || type == "trojan" || type == "shadowsocks")
    o["multiplex"] = Json{{"enabled", true}, {"protocol", "smux"}};
}

void ensure_geosite_cn(Generation& g, std::uint16_t mixed_port) {
  if (!dns::geosite_cn_location(g.in.data_dir)) return;
  const RuleSetFolder& seen = g.in.rule_set_folder;
  if (seen.state == RuleSetFolder::State::unreadable) return;
  if (seen.state == RuleSetFolder::State::absent || !seen.names.count("geosite-cn.srs")) {
    g.geosite_download = GeositeDownload{g.in.data_dir, mixed_port};
    return;
  }
  if (!seen.geosite_modified) return;
  const auto modified = *seen.geosite_modified;
  const auto now = g.in.machine.now;
  if (modified > now) return;
  if (now - modified < std::chrono::seconds(604800)) return;
  g.geosite_download = GeositeDownload{g.in.data_dir, mixed_port};
}

namespace {
bool privileged(const Generation& g) {
  if (g.in.machine.elevated) return true;
  if (g.in.data_dir.empty()) return false;
  return g.in.machine.daemon_answers;
}

std::string log_level(Generation& g) {
  const std::string& level = g.settings.coreLogLevel;
  if (kLogLevels.count(level)) return level;
  g.warn("日志级别「" + level + "」内核不认识，已按 info 生成");
  return "info";
}

Json clash_api(Generation& g, std::uint16_t port) {
  Json api = Json{{"external_controller", "127.0.0.1:" + std::to_string(port)}};
  if (!g.in.clash_api_secret.empty()) api["secret"] = g.in.clash_api_secret;
  return api;
}

// The host's addresses the kernel's ip_is_private does not already cover (private, loopback,
// link-local, multicast and unspecified ones), as prefixes of one address.
Json public_host_prefixes(const std::vector<std::string>& addresses) {
  Json out = Json::array();
  for (const std::string& a : addresses) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
      const bool covered = b[0] == 10 || b[0] == 127 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
                           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254) || b[0] >= 224;
      if (!covered) out.push_back(a + "/32");
    } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      const unsigned char* b = v6.s6_addr;
      const bool covered = IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) ||
                           IN6_IS_ADDR_V4MAPPED(&v6) || (b[0] & 0xfe) == 0xfc || b[0] == 0xff;
      if (!covered) out.push_back(a + "/128");
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A guest of the LAN inbound never reaches this machine: not its loopback, not its own addresses,
// not the listeners on them (the login-free mixed inbound among them). The name is refused before it
// is looked up and before sniffing puts a Host header's name in its place; every other name is
// resolved here, and the addresses it gave are what is checked and what is dialled.
std::vector<Json> lan_guest_rules(const std::vector<std::string>& host_addresses) {
  const Json lan = Json::array({"mixed-in-lan"});
  std::vector<Json> rules;
  rules.push_back(Json{{"action", "reject"},
                       {"inbound", lan},
                       {"domain", Json::array({"localhost"})},
                       {"domain_suffix", Json::array({".localhost"})}});
  rules.push_back(Json{{"action", "resolve"}, {"inbound", lan}});
  rules.push_back(Json{{"action", "reject"}, {"inbound", lan}, {"ip_is_private", true}});
  Json cidr = Json::array({"0.0.0.0/8", "127.0.0.0/8", "::/128", "::1/128", "::ffff:0:0/96"});
  for (const Json& p : public_host_prefixes(host_addresses)) cidr.push_back(p);
  rules.push_back(Json{{"action", "reject"}, {"inbound", lan}, {"ip_cidr", std::move(cidr)}});
  return rules;
}

Json mixed_inbound(std::uint16_t port) {
  return Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// The inbounds the settings open, and which of the optional ones were opened.
struct Inbounds {
  Json list = Json::array();
  bool lan = false, dns = false, tun = false;
};

Inbounds base_inbounds(Generation& g) {
  const settings_store::Settings& s = g.settings;
  Inbounds in;
  in.list.push_back(mixed_inbound(s.mixedPort));
  // The network never gets a proxy without a login: sharing without one opens nothing.
  if (s.lanShare) {
    Json lan = Json{{"type", "mixed"}, {"tag", "mixed-in-lan"}, {"listen", "0.0.0.0"}, {"listen_port", s.lanSharePort}};
    const std::string& user = s.lanShareUsername;
    const std::string& pass = s.lanSharePassword;
    if (!s.lanShareAuth) {
      g.warn("局域网共享未开启认证，未开放局域网入口；请在局域网共享中设置访问密码");
    } else if (user.empty() || pass.empty()) {
      g.warn("局域网共享开启了认证但用户名或密码为空，未开放局域网入口");
    } else {
      lan["users"] = Json::array({Json{{"username", user}, {"password", pass}}});
      in.list.push_back(std::move(lan));
      in.lan = true;
    }
  }
  const bool priv = wants_privilege(s) && privileged(g);
  in.dns = s.dnsHijack && !s.tun && priv;
  if (in.dns)
    in.list.push_back(Json{{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", 53}});
  if (s.tun && priv) {
    Json addr = Json::array({"172.19.0.1/30"});
    if (s.ipv6) addr.push_back("fdfe:dcba:9876::1/126");
    // The gVisor stack needs its build tag; a kernel without it runs the system stack.
    std::string stack = "gvisor";
    if (g.in.kernel_tags && !g.in.kernel_tags->contains("with_gvisor")) {
      stack = "system";
      g.warn("内核构建未包含 with_gvisor，TUN 改用 system 网络栈");
    }
    in.list.push_back(Json{{"type", "tun"}, {"tag", "tun-in"}, {"address", addr}, {"auto_route", true},
                           {"strict_route", true}, {"endpoint_independent_nat", true}, {"stack", stack},
                           {"interface_name", "zephlin0"}});
    in.tun = true;
  } else if (s.tun) {
    g.warn("TUN 模式需要管理员权限或内核服务，本次未启用 TUN");
  }
  return in;
}

// The rules the settings themselves give, ahead of every routing layer.
Json base_rules(Generation& g, const Inbounds& in) {
  const settings_store::Settings& s = g.settings;
  const bool plain_dns_allowed = !(s.dnsBlockPlain && !s.lanShare);
  Json rules = Json::array();
  if (in.lan)
    for (Json& r : lan_guest_rules(g.in.machine.host_addresses)) rules.push_back(std::move(r));
  if (in.dns) rules.push_back(Json{{"action", "hijack-dns"}, {"inbound", Json::array({"dns-in"})}});
  // Under TUN every program's lookups arrive at port 53 of the adapter; the kernel answers them itself,
  // ahead of every other rule (a plain-DNS reject included), so they never leave as plain DNS.
  if (in.tun)
    rules.push_back(Json{{"action", "hijack-dns"}, {"inbound", Json::array({"tun-in"})}, {"port", Json::array({53})}});
  if (s.sniffEnabled) {
    rules.push_back(Json{{"action", "sniff"}, {"sniffer", Json::array({"tls", "http", "quic", "dns"})}});
    // The kernel's sniff action has no destination override any more.
    if (s.sniffOverride) g.warn("内核不再支持用嗅探结果覆盖目标地址，已忽略该设置");
  }
  for (const std::string& e : s.excludeProcesses) {
    std::string_view name = util::text::trim(e);
    if (name.empty()) continue;
    rules.push_back(Json{{"action", "route"}, {"outbound", "direct"}, {"process_name", Json::array({name})}});
  }
  if (s.excludeLanMulticast) {
    rules.push_back(Json{{"action", "route"},
                         {"outbound", "direct"},
                         {"ip_cidr", Json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                                  "100.64.0.0/10", "169.254.0.0/16", "224.0.0.0/4",
                                                  "255.255.255.255/32", "::1/128", "fc00::/7", "fe80::/10",
                                                  "ff00::/8"})}});
    rules.push_back(Json{{"action", "route"}, {"outbound", "direct"}, {"network", "udp"},
                         {"port", Json::array({5353, 1900, 5355})}});
    if (plain_dns_allowed)
      rules.push_back(Json{{"action", "route"}, {"outbound", "direct"}, {"network", "udp"}, {"port", 53}});
  }
  if (!plain_dns_allowed) {
    Json inbounds = in.tun ? Json::array({"mixed-in", "tun-in"}) : Json::array({"mixed-in"});
    rules.push_back(Json{{"action", "reject"}, {"network", "udp"}, {"port", 53}, {"inbound", inbounds}});
    rules.push_back(Json{{"action", "reject"}, {"network", "tcp"}, {"port", 53}, {"inbound", inbounds}});
  }
  return rules;
}

Json dns_section(Generation& g, const std::string& proxy_tag, const Inbounds& in) {
  const settings_store::Settings& s = g.settings;
  std::optional<std::string> geosite;
  if (dns::split_rule(s, g.in.data_dir, g.in.rule_set_folder)) geosite = "geosite-cn";
  if (dns::profile(s) == "cn") ensure_geosite_cn(g, s.mixedPort);
  Json section;
  if (in.dns && s.dnsFakeIp) {
    // The local DNS listener answers programs that do not use the proxy; a fake address handed to them
    // leads nowhere, as nothing routes their traffic into the kernel.
    g.warn("DNS 劫持未配合 TUN 使用，Fake-IP 对不走代理的程序无效，本次已关闭 Fake-IP");
    settings_store::Settings without_fakeip = s;
    without_fakeip.dnsFakeIp = false;
    section = dns::build_dns_section(without_fakeip, proxy_tag, geosite);
  } else {
    section = dns::build_dns_section(s, proxy_tag, geosite);
  }
  if (in.tun) dns::keep_queries_in_tunnel(section, proxy_tag);
  return section;
}
}  // namespace

Json build_base_config(Generation& g, const std::string& proxy_tag, Json outbounds) {
  const settings_store::Settings& s = g.settings;
  Inbounds in = base_inbounds(g);
  Json rules = base_rules(g, in);
  if (s.coreMux)
    for (Json& o : outbounds) add_multiplex(o);
  const std::string cache = g.in.data_dir.empty() ? "cache.db"
                                                  : (std::filesystem::path(g.in.data_dir) / "cache.db").string();
  Json doc = Json::object();
  doc["log"] = Json{{"level", log_level(g)}};
  doc["dns"] = dns_section(g, proxy_tag, in);
  doc["inbounds"] = std::move(in.list);
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = Json{{"auto_detect_interface", true},
                      {"final", s.routingMode == "blacklist" ? "direct" : proxy_tag},
                      {"rules", std::move(rules)},
                      {"default_domain_resolver", dns::default_domain_resolver(s)}};
  // The kernel's own sockets carry the mark the daemon's hold lets through: its way to the nodes (and
  // what the rules send direct) stays open while everything else of a TUN connection is held.
  if (in.tun) doc["route"]["default_mark"] = daemon::kKernelMark;
  doc["experimental"] = Json{{"clash_api", clash_api(g, s.clashPort)},
                             {"cache_file", Json{{"enabled", true}, {"path", cache}, {"store_fakeip", true}}}};
  return doc;
}

// ---- plans ----

Json build_strategy_config(Generation& g, const std::vector<std::size_t>& members, const std::string& mode) {
  Json outbounds = Json::array();
  std::vector<std::string> tags;
  for (std::size_t i : members) {
    auto o = g.take_outbound(i);
    if (!o) continue;
    outbounds.push_back(std::move(*o));
    tags.push_back(g.tag(i));
  }
  std::string proxy = "direct";
  if (!tags.empty()) {
    proxy = "strategy";
    const StrategyMode m = parse_mode_or_select(mode);
    std::optional<std::string> def;
    // A manual group starts on the selected node; the engine switches fallback and load balance.
    if (m == StrategyMode::selector)
      if (const auto sel = g.settings.selectedNodeId)
        for (std::size_t i : members)
          if (g.in.nodes[i].id == *sel) {
            if (g.usable(i)) def = g.tag(i);
            break;
          }
    outbounds.push_back(group_outbound(kernel_group_type(m == StrategyMode::other ? StrategyMode::urltest : m),
                                       "strategy", tags, def));
  }
  outbounds.push_back(direct_outbound());
  outbounds.push_back(block_outbound());
  return apply_routing_layers(g, build_base_config(g, proxy, std::move(outbounds)), proxy);
}

std::optional<Json> build_current_strategy_config(Generation& g, const Strategy& current, const StrategyIndex& index) {
  // The routing layers build every strategy's group under its name; the default route takes the
  // current one's, so the kernel holds one group for it and a pick in it moves the traffic.
  if (current.name.empty() || (current.behavior && *current.behavior == "chain")) return std::nullopt;
  if (auto it = index.find(current.name); it == index.end() || it->second != &current) return std::nullopt;
  std::string tag = current.name;
  if (tag == "direct" || tag == "block" || g.by_tag(tag)) return std::nullopt;
  Json outbounds = Json::array({direct_outbound(), block_outbound()});
  Json config = apply_routing_layers(g, build_base_config(g, tag, std::move(outbounds)), tag);
  // The group is there unless the layers named it otherwise.
  const Json& obs = config["outbounds"];
  const bool built = std::any_of(obs.begin(), obs.end(), [&](const Json& o) {
    auto t = o.find("tag");
    return t != o.end() && *t == tag && o.contains("outbounds");
  });
  if (!built) return std::nullopt;
  return config;
}

namespace {
// A template group's "filter" (and "exclude-filter") picks nodes by name from every node, as the group
// took them from its providers or from all proxies.
void add_filtered_members(Generation& g, const TemplateRecord& tpl, const Json& e, const std::vector<ProxyNode>& nodes,
                          const std::unordered_map<std::string, std::string>& tag_by_id, std::vector<std::string>& members) {
  if (!e.is_object()) return;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = e.find(k);
    if (it == e.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto filter = text("filter"), exclude = text("excludeFilter");
  if (!filter && !exclude && e.value("includeAll", false) != true) return;
  std::optional<RE2> want, drop;
  RE2::Options opt;
  opt.set_log_errors(false);
  if (filter) want.emplace(*filter, opt);
  if (exclude) drop.emplace(*exclude, opt);
  if ((want && !want->ok()) || (drop && !drop->ok())) {
    g.warn("模板「" + tpl.name + "」分组「" + e.value("name", std::string()) + "」的 filter 不是有效的正则，已按名称成员生成");
    return;
  }
  // A group with a filter but no members of its own lists only what the filter lets through.
  for (const ProxyNode& n : nodes) {
    if (want && !RE2::PartialMatch(n.name, *want)) continue;
    if (drop && RE2::PartialMatch(n.name, *drop)) continue;
    auto t = tag_by_id.find(n.id);
    const std::string& tag = t != tag_by_id.end() ? t->second : n.name;
    if (!contains(members, tag)) members.push_back(tag);
  }
  if (drop)
    std::erase_if(members, [&](const std::string& m) {
      return m != "direct" && m != "block" && !m.starts_with("tplgrp_") && RE2::PartialMatch(m, *drop);
    });
}
}  // namespace

Json build_template_config(Generation& g, const TemplateRecord& tpl) {
  const Json& doc = *tpl.ruleLayers;
  Json outbounds = Json::array();
  std::vector<std::size_t> written;
  std::unordered_map<std::string, std::string> tag_by_id;
  tag_by_id.reserve(g.in.nodes.size());
  std::vector<std::string> all_tags;
  for (std::size_t i = 0; i < g.in.nodes.size(); ++i) {
    auto o = g.take_outbound(i);
    if (!o) continue;
    outbounds.push_back(std::move(*o));
    written.push_back(i);
    tag_by_id[g.in.nodes[i].id] = g.tag(i);
    all_tags.push_back(g.tag(i));
  }
  // The groups pick among the written nodes; copies only when the kernel cannot run some node.
  std::vector<ProxyNode> kept;
  if (written.size() != g.in.nodes.size())
    for (std::size_t i : written) kept.push_back(g.in.nodes[i]);
  const std::vector<ProxyNode>& nodes = written.size() == g.in.nodes.size() ? g.in.nodes : kept;
  const auto groups = template_import::imported_strategies(doc);
  const template_import::MemberMatcher matcher(nodes);
  const Json& elements = doc["importedStrategies"];
  auto find_strategy = [&](std::size_t i, const std::string& name) -> const Strategy* {
    const std::string id = "tplstrategy_" + tpl.id + "_" + std::to_string(i);
    const std::string full = tpl.name + " · " + name;
    for (const Strategy& s : g.in.strategies)
      if (s.id == id || s.name == full) return &s;
    return nullptr;
  };
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Json& e = elements[i];
    std::string kind = util::text_member_or(e, "kind", "selector");
    kind = util::text::to_lower(kind);
    std::string type = parse_strategy_mode(kind) == StrategyMode::urltest ? "urltest" : "selector";
    std::vector<std::string> members = template_import::resolve_group_members(groups, i, tpl.id, matcher, tag_by_id);
    add_filtered_members(g, tpl, e, nodes, tag_by_id, members);
    const std::string name = util::text_member_or(e, "name");
    const Strategy* st = find_strategy(i, name);
    // A smart strategy chooses by itself: its group stays automatic rather than a manual selector.
    if (st && parse_strategy_mode(st->kind) == StrategyMode::smart) type = "urltest";
    if (type == "urltest") {
      std::vector<std::string> before = members;
      std::erase(members, std::string("direct"));
      std::erase(members, std::string("block"));
      if (members.empty()) {
        members = before.empty() ? std::vector<std::string>{"direct"} : before;
        type = "selector";
      }
    }
    // A group of only DIRECT or only REJECT is that action (an advertising group must block, not proxy).
    const bool only_direct = !members.empty() && std::all_of(members.begin(), members.end(), [](const std::string& m) { return m == "direct"; });
    const bool only_block = !members.empty() && std::all_of(members.begin(), members.end(), [](const std::string& m) { return m == "block"; });
    const bool only_special = std::all_of(members.begin(), members.end(),
                                          [](const std::string& m) { return m == "direct" || m == "block"; });
    if (only_direct || only_block) {
      members = {only_direct ? "direct" : "block"};
      type = "selector";
    } else if (only_special && !nodes.empty()) {
      std::vector<std::string> next = all_tags;
      if (type == "selector")
        for (const auto& m : members)
          if (m == "direct") next.push_back(m);
      members = std::move(next);
    }
    if (type == "selector" && members.size() >= 2) {
      std::vector<std::string> front, directs;
      for (auto& m : members) (m == "direct" ? directs : front).push_back(m);
      if (!front.empty()) {
        front.insert(front.end(), directs.begin(), directs.end());
        members = std::move(front);
      }
    }
    if (members.empty()) members = {"direct"};
    std::optional<std::string> def;
    if (type == "selector" && st && st->selectedMemberId)
      if (auto n = g.by_id(*st->selectedMemberId); n && contains(members, g.tag(*n))) def = g.tag(*n);
    outbounds.push_back(group_outbound(type, "tplgrp_" + tpl.id + "_" + std::to_string(i), members, def));
  }
  std::optional<std::size_t> n;
  if (doc.contains("importedRules") && doc["importedRules"].is_array()) {
    const Json& rules = doc["importedRules"];
    for (std::size_t k = rules.size(); k-- > 0;) {
      const Json& r = rules[k];
      if (!r.is_object() || !r.contains("raw") || !r["raw"].is_string()) continue;
      std::string line = util::text::to_upper(util::text::trim(r["raw"].get_ref<const std::string&>()));
      if (!line.starts_with("MATCH,")) continue;
      const std::string& raw = r["raw"].get_ref<const std::string&>();
      const std::string policy(util::text::trim(std::string_view(raw).substr(raw.rfind(',') + 1)));
      for (std::size_t i = 0; i < elements.size(); ++i)
        if (elements[i].is_object() && elements[i].value("name", Json()) == policy) {
          n = i;
          break;
        }
      break;
    }
  }
  if (!n)
    for (std::size_t i = 0; i < elements.size() && !n; ++i) {
      const Json& e = elements[i];
      if (!e.is_object() || !e.contains("nodeNames") || !e["nodeNames"].is_array()) continue;
      for (const Json& m : e["nodeNames"])
        if (m.is_string()) {
          const std::string u = util::text::to_upper(m.get<std::string>());
          if (u != "DIRECT" && u != "REJECT" && u != "REJECT-DROP") {
            n = i;
            break;
          }
        }
    }
  std::string proxy = n ? "tplgrp_" + tpl.id + "_" + std::to_string(*n) : (!all_tags.empty() ? all_tags.front() : "direct");
  outbounds.push_back(direct_outbound());
  outbounds.push_back(block_outbound());
  return apply_routing_layers(g, build_base_config(g, proxy, std::move(outbounds)), proxy);
}

Json build_fallback_config(Generation& g) {
  const settings_store::Settings& s = g.settings;
  Json doc = Json::object();
  doc["log"] = Json{{"level", "info"}};
  doc["dns"] = dns::build_dns_section(s, "direct", std::nullopt);
  // Connect points the system proxy at the mixed port whatever the plan: without it the user is cut off.
  doc["inbounds"] = Json::array({mixed_inbound(s.mixedPort)});
  doc["outbounds"] = Json::array({direct_outbound(), block_outbound()});
  doc["route"] = Json{{"auto_detect_interface", true},
                      {"final", "direct"},
                      {"rules", Json::array()},
                      {"default_domain_resolver", dns::default_domain_resolver(s)}};
  doc["experimental"] = Json{{"clash_api", clash_api(g, s.clashPort)}};
  return doc;
}

// ---- entry ----

namespace {
// Empties the value depth first. The library's own destruction first moves every value of the tree
// onto a stack of its own; a document of thousands of outbounds pays for that on every generation.
void release(Json& j, int depth) {
  if (depth > 64) return;  // what is deeper is left to the library, which does not recurse
  if (j.is_object()) {
    auto& members = j.get_ref<Json::object_t&>();
    for (auto& member : members)
      if (member.second.is_structured()) release(member.second, depth + 1);
    members.clear();
  } else if (j.is_array()) {
    // Last first, as the map frees its members: the next document takes the memory back in order.
    auto& items = j.get_ref<Json::array_t&>();
    while (!items.empty()) {
      if (items.back().is_structured()) release(items.back(), depth + 1);
      items.pop_back();
    }
  }
}

struct ReleaseDocument {
  void operator()(const Json* doc) const {
    release(*const_cast<Json*>(doc), 0);  // made by new as a non-const value
    delete doc;
  }
};
}  // namespace

GeneratedConfig build_effective_config(const ConfigInputs& inputs) {
  Generation g(inputs);
  const settings_store::Settings& s = g.settings;
  GeneratedConfig out;
  auto finish = [&](std::string mode, std::string label, Json config) {
    out.mode = std::move(mode);
    out.label = std::move(label);
    g.add_companions(config);
    outbound::move_endpoints(config);
    out.config = util::JsonValue(std::shared_ptr<Json>(new Json(std::move(config)), ReleaseDocument{}));
    out.warnings = std::move(g.warnings);
    out.geosite_download = std::move(g.geosite_download);
    return std::move(out);
  };

  if (const auto& tpl = inputs.active_template) {
    if (!template_store::rule_layers(*tpl).importedStrategies.empty())
      return finish("template", "template", build_template_config(g, *tpl));
  }

  // Why the kernel cannot run a node, naming the build tag it lacks where that is the cause.
  auto why_unrunnable = [&](std::size_t i) {
    const ProxyNode& n = inputs.nodes[i];
    if (auto r = outbound::kernel_refusal(n)) return *r;
    if (auto o = outbound::node_to_outbound(n).outbound)
      if (auto tag = missing_kernel_tag(*o, inputs.kernel_tags))
        return "节点「" + n.name + "」需要内核构建标签 " + *tag + "，当前内核没有";
    return "节点「" + n.name + "」内核无法运行";
  };
  // A strategy of nodes none of which the kernel can run would route everything direct.
  auto refuse_unrunnable_group = [&](const std::vector<std::size_t>& members) {
    if (members.empty() || std::any_of(members.begin(), members.end(), [&](std::size_t i) { return g.usable(i); })) return;
    out.refusal = "策略中没有内核能运行的节点（" + why_unrunnable(members.front()) + "）；请改选其他节点";
  };
  auto members_of = [&](const std::unordered_set<std::string>& ids) {
    std::vector<std::size_t> m;
    if (g.ids_unique()) {
      // Each id names one node: look them up instead of testing every node.
      m.reserve(ids.size());
      for (const std::string& id : ids)
        if (auto i = g.by_id(id)) m.push_back(*i);
      std::sort(m.begin(), m.end());
      return m;
    }
    for (std::size_t i = 0; i < inputs.nodes.size(); ++i)
      if (ids.count(inputs.nodes[i].id)) m.push_back(i);
    return m;
  };
  auto every_node = [&] {
    std::vector<std::size_t> m(inputs.nodes.size());
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = i;
    return m;
  };

  // The current strategy is named by its id alone; it runs as its own group, in its own kind.
  if (const auto cur = s.currentStrategyId) {
    const Strategy* chosen = nullptr;
    bool found = false;
    for (const Strategy& st : inputs.strategies)
      if (st.id == *cur) {
        found = true;
        if (!st.members.empty()) chosen = &st;
        break;
      }
    if (!found && !cur->empty()) g.warn("当前策略「" + *cur + "」不存在，已按其余设置生成");
    if (chosen) {
      const StrategyIndex index = index_strategies(inputs.strategies);
      // Say which of its own exits the kernel cannot run: they are left out of the group.
      std::vector<std::size_t> exits;
      for (const StrategyMember& m : chosen->members)
        if (m.type == "exit")
          if (auto i = g.by_id(m.ref)) {
            exits.push_back(*i);
            if (!g.usable(*i)) (void)g.outbound(*i);
          }
      // The routing layers expand its members once, for its group.
      if (auto config = build_current_strategy_config(g, *chosen, index))
        return finish("strategy", "strategy", std::move(*config));
      std::set<std::string> visited;
      StrategyExpansion ex = expand_strategy_members(
          *chosen, index, [&g](const std::string& id) { return g.usable_tag_of_id(id); }, visited);
      std::unordered_set<std::string> ids(ex.node_ids.begin(), ex.node_ids.end());
      std::vector<std::size_t> members = members_of(ids);
      if (!members.empty()) {
        refuse_unrunnable_group(members);
        return finish("strategy", "strategy",
                      build_strategy_config(g, members, mode_name(parse_strategy_mode(chosen->kind), chosen->kind)));
      }
      if (!exits.empty()) {
        // Exits none of which the kernel can run: refused, never another node in their place.
        refuse_unrunnable_group(exits);
        return finish("strategy", "strategy",
                      build_strategy_config(g, exits, mode_name(parse_strategy_mode(chosen->kind), chosen->kind)));
      }
      if (!ex.members.empty()) {
        // Only direct or block of its own: a group over every node, as before there were strategies.
        std::vector<std::size_t> all = every_node();
        refuse_unrunnable_group(all);
        return finish("strategy", "strategy",
                      build_strategy_config(g, all, mode_name(parse_strategy_mode(chosen->kind), chosen->kind)));
      }
    }
  }

  // A group of nodes in a mode: listed by id (a preset's, the unlock test's), or every node.
  if (const auto& mode = s.strategyMode) {
    std::vector<std::size_t> members;
    if (s.strategyGroup && s.strategyGroup->every) {
      members = every_node();
    } else if (s.strategyGroup) {
      const std::vector<std::string>& group = s.strategyGroup->ids;
      members = members_of(std::unordered_set<std::string>(group.begin(), group.end()));
    }
    if (!members.empty()) {
      refuse_unrunnable_group(members);
      return finish("strategy", "strategy", build_strategy_config(g, members, mode->text));
    }
  }

  // Traffic goes direct only where there is no node to send it through. A chosen node that is gone or
  // that the kernel cannot run is refused by name, never swapped for a direct connection; without a
  // choice the first node the kernel can run carries it.
  std::optional<std::size_t> picked;
  const std::optional<std::string> selected = s.selectedNodeId;
  if (selected && !selected->empty()) {
    // The first node of a repeated id, as the lists show it.
    for (std::size_t i = 0; i < inputs.nodes.size() && !picked; ++i)
      if (inputs.nodes[i].id == *selected) picked = i;
    if (!picked) {
      out.refusal = "所选节点「" + *selected + "」不存在；请改选其他节点";
      return finish("node", "direct", build_fallback_config(g));
    }
  } else {
    for (std::size_t i = 0; i < inputs.nodes.size() && !picked; ++i)
      if (g.usable(i)) picked = i;
    if (!picked && !inputs.nodes.empty()) {
      out.refusal = "没有内核能运行的节点（" + why_unrunnable(0) + "）；请改选其他节点";
      return finish("node", "direct", build_fallback_config(g));
    }
  }
  if (picked) {
    if (auto o = g.take_outbound(*picked)) {
      const std::string& tag = g.tag(*picked);
      Json outbounds = Json::array();
      outbounds.push_back(std::move(*o));
      outbounds.push_back(direct_outbound());
      outbounds.push_back(block_outbound());
      Json config = apply_routing_layers(g, build_base_config(g, tag, std::move(outbounds)), tag);
      return finish("node", inputs.nodes[*picked].name, std::move(config));
    }
    out.refusal = "所选节点「" + inputs.nodes[*picked].name + "」无法写入内核配置：" + why_unrunnable(*picked) +
                  "；请改选其他节点";
  }
  return finish("node", "direct", build_fallback_config(g));
}

}  // namespace effective

bool wants_privilege(const settings_store::Settings& s) { return s.tun || s.dnsHijack; }

GeneratedConfig generate(const ConfigInputs& inputs) {
  GeneratedConfig out = effective::build_effective_config(inputs);
  // What the settings ask of the kernel, beside the nodes: a configuration it would refuse is not made.
  if (!out.refusal)
    if (auto why = settings_tag_refusal(*out.config, inputs.kernel_tags)) out.refusal = std::move(why);
  return out;
}

}  // namespace zephlin::config
#include "config/dns.hpp"

#include <map>
#include <set>

#include <arpa/inet.h>

#include <array>
#include <system_error>

#include "util/text/ascii.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::config::dns {
namespace {
using util::Json;
using settings_store::Settings;

constexpr const char* kDefaultCnForeign = "https://8.8.8.8/dns-query";
constexpr const char* kDefaultOverseasForeign = "https://1.1.1.1/dns-query";
constexpr const char* kForeign3Host = "dns.quad9.net";

const std::array<const char*, 14> kDomesticSuffixes = {
    ".cn",        ".baidu.com",  ".qq.com",    ".taobao.com", ".jd.com",    ".163.com",  ".bilibili.com",
    ".sina.com.cn", ".zhihu.com", ".douyin.com", ".weibo.com", ".aliyun.com", ".wps.cn", ".icbc.com.cn"};
const std::array<const char*, 3> kResolverNames = {"223.5.5.5", "223.6.6.6", "114.114.114.114"};
const std::array<const char*, 5> kLocalSuffixes = {".local", ".home", ".lan", ".internal", ".localhost"};

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

Json string_list(const auto& list) {
  Json a = Json::array();
  for (const char* s : list) a.push_back(s);
  return a;
}

Json rule(const char* matcher, Json values, const char* server) {
  Json r = Json::object();
  r[matcher] = std::move(values);
  r["server"] = server;
  return r;
}

Json fakeip_server() {
  return Json{{"inet4_range", "198.18.0.0/15"}, {"tag", "fakeip"}, {"type", "fakeip"}};
}

Json query_type_rule() { return rule("query_type", Json::array({"A", "AAAA"}), "fakeip"); }

// Answers a public name never has: unspecified, private, loopback, link-local, multicast and reserved.
struct Prefix4 {
  std::uint32_t base;
  int bits;
};
constexpr Prefix4 kAbnormal4[] = {{0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8}, {0xA9FE0000, 16},
                                  {0xAC100000, 12}, {0xC0A80000, 16}, {0xE0000000, 3}};

// Every IPv4 prefix outside those, the fewest that cover the rest, and IPv6 global unicast: the
// kernel's address filters take only what an answer must be in.
Json normal_answers() {
  Json out = Json::array();
  // Walk the address space in order, taking the largest aligned block that holds no abnormal address.
  auto abnormal_overlap = [](std::uint64_t from, std::uint64_t size) {
    for (const Prefix4& p : kAbnormal4) {
      const std::uint64_t lo = p.base, hi = lo + (std::uint64_t{1} << (32 - p.bits));
      if (from < hi && lo < from + size) return true;
    }
    return false;
  };
  auto inside_abnormal = [](std::uint64_t at) -> std::uint64_t {  // the end of the abnormal prefix holding at, or 0
    for (const Prefix4& p : kAbnormal4) {
      const std::uint64_t lo = p.base, hi = lo + (std::uint64_t{1} << (32 - p.bits));
      if (at >= lo && at < hi) return hi;
    }
    return 0;
  };
  std::uint64_t at = 0;
  while (at < (std::uint64_t{1} << 32)) {
    if (std::uint64_t end = inside_abnormal(at)) {
      at = end;
      continue;
    }
    int bits = 0;
    while (bits < 32 && ((at & ((std::uint64_t{1} << (32 - bits)) - 1)) != 0 || abnormal_overlap(at, std::uint64_t{1} << (32 - bits))))
      ++bits;
    const auto a = static_cast<std::uint32_t>(at);
    out.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
                  "." + std::to_string(a & 255) + "/" + std::to_string(bits));
    at += std::uint64_t{1} << (32 - bits);
  }
  out.push_back("2000::/3");
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// The DoH switch is on for an "http://" or "https://" address in any case of letters.
bool is_doh(std::string_view address) {
  address = util::text::trim(address);
  return starts_with_nocase(address, "https://") || starts_with_nocase(address, "http://");
}

// An upstream whose queries travel encrypted: DoH, DoT, DoQ or DoH3.
bool is_encrypted(std::string_view address) {
  address = util::text::trim(address);
  for (std::string_view p : {"https://", "http://", "h3://", "tls://", "quic://"})
    if (starts_with_nocase(address, p)) return true;
  return false;
}

// The upstream for names resolved away from the domestic one: the DoH address while the DoH switch is
// on, else the one the user chose. With leak protection a plain choice gives way to the encrypted default.
std::string foreign_address(const Settings& s, const char* encrypted_default) {
  std::string address = is_doh(s.dnsDoh) ? std::string(util::text::trim(s.dnsDoh)) : text_or(s.dnsForeign, encrypted_default);
  if (s.dnsLeak && !is_encrypted(address)) address = encrypted_default;
  // A scheme in capitals reads as the same scheme.
  if (auto sep = address.find("://"); sep != std::string::npos)
    for (std::size_t i = 0; i < sep; ++i) address[i] = util::text::ascii_lower(address[i]);
  return address;
}

// The current network's own resolvers, for the names only they know: those the system has for the
// default interface, or, while the system DNS is pointed at the kernel (which would ask itself), the
// ones the network's DHCP server hands out.
constexpr const char* kLanServer = "lan";
Json lan_server(const Settings& s) { return Json{{"tag", kLanServer}, {"type", s.dnsHijack ? "dhcp" : "local"}}; }

void put_cache(Json& section, const Settings& settings) {
  if (settings.dnsCache > 0) section["cache_capacity"] = settings.dnsCache;
  else section["disable_cache"] = true;
}

// The section as the kernel reads it: servers, the cache switches, rules when there are any, final.
Json section_of(Json servers, Json rules, const Settings& s, const std::string& final_server) {
  Json section = Json::object();
  section["servers"] = std::move(servers);
  put_cache(section, s);
  if (!rules.empty()) section["rules"] = std::move(rules);
  section["final"] = final_server;
  return section;
}

// "[v6]" as the address inside; other hosts as written.
std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

struct Scheme {
  std::string_view prefix;
  const char* type;
  std::uint16_t port;
  bool has_path;
};
constexpr Scheme kSchemes[] = {
    {"https://", "https", 443, true}, {"http://", "https", 443, true}, {"h3://", "h3", 443, true},
    {"tls://", "tls", 853, false},    {"quic://", "quic", 853, false}, {"tcp://", "tcp", 53, false},
    {"udp://", "udp", 53, false},
};

// A user-chosen resolver in any of the forms users write: "tls://host[:port]", "quic://…",
// "https://host[:port]/path", "h3://…", "tcp://…", "udp://…", or a bare "host[:port]" (UDP). A server
// named by a host name gets the resolver for that name; an address needs none.
Json chosen_server(const std::string& tag, const std::string& address, const std::string& detour,
                   const std::optional<Json>& resolver) {
  std::string_view rest = util::text::trim(address);
  const Scheme* scheme = nullptr;
  for (const Scheme& sc : kSchemes)
    if (rest.starts_with(sc.prefix)) {
      scheme = &sc;
      rest.remove_prefix(sc.prefix.size());
      break;
    }
  const char* type = scheme ? scheme->type : "udp";
  std::uint16_t port = scheme ? scheme->port : 53;
  std::string path = "/dns-query";
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    if (scheme && scheme->has_path) path = std::string(rest.substr(slash));
  }
  std::string host(authority);
  // A bare IPv6 address has colons of its own and no port.
  const bool bare_v6 = authority.find(':') != authority.rfind(':') && authority.front() != '[';
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && !bare_v6) {
    host = std::string(authority.substr(0, colon));
    port = parse_port(authority.substr(colon + 1)).value_or(port);
  }
  host = unbracketed(host);
  Json s = Json::object();
  s["type"] = type;
  s["tag"] = tag;
  s["server"] = host;
  s["server_port"] = port;
  if (scheme && scheme->has_path) s["path"] = path;
  if (!detour.empty() && detour != "direct") s["detour"] = detour;
  if (resolver && !is_ip_literal(host)) s["domain_resolver"] = *resolver;
  return s;
}

Json overseas_section(const Settings& s) {
  const std::string foreign = foreign_address(s, kDefaultOverseasForeign);
  const bool fakeip = s.dnsFakeIp;
  Json servers = Json::array();
  servers.push_back(udp_server("bootstrap", "1.1.1.1"));
  servers.push_back(chosen_server("cf-doh", foreign, "direct", Json("bootstrap")));
  servers.push_back(*doh_server("google-doh", "https://8.8.8.8/dns-query", "direct", std::nullopt));
  if (s.dnsAuto) servers.push_back(lan_server(s));
  if (fakeip) servers.push_back(fakeip_server());
  Json rules = Json::array();
  if (s.dnsAuto) rules.push_back(rule("domain_suffix", string_list(kLocalSuffixes), kLanServer));
  if (fakeip) rules.push_back(query_type_rule());
  std::string final_server = "cf-doh";
  if (s.dnsPollution) {
    // An abnormal answer from the main upstream skips this rule: the backup one answers instead.
    rules.push_back(rule("ip_cidr", normal_answers(), "cf-doh"));
    final_server = "google-doh";
  }
  return section_of(std::move(servers), std::move(rules), s, final_server);
}

Json cn_section(const Settings& s, const std::string& detour, const std::optional<std::string>& geosite_tag) {
  const std::string cn = text_or(s.dnsCn, "223.5.5.5");
  const std::string foreign = foreign_address(s, kDefaultCnForeign);
  const bool ipv6 = s.ipv6;
  const bool split = s.dnsSplit;
  const bool fakeip = s.dnsFakeIp;

  Json servers = Json::array();
  servers.push_back(udp_server("bootstrap", "223.5.5.5"));
  servers.push_back(chosen_server("cn", cn, "", Json("bootstrap")));
  servers.push_back(chosen_server("foreign", foreign, detour, cn_domain_resolver(ipv6)));
  servers.push_back(udp_server("cn2", "119.29.29.29"));
  servers.push_back(udp_server("cn3", "114.114.114.114"));
  servers.push_back(udp_server("cn4", "180.76.76.76"));
  servers.push_back(*doh_server("foreign2", "https://1.1.1.1/dns-query", detour, cn_domain_resolver(ipv6)));
  servers.push_back(*doh_server("foreign3", std::string("https://") + kForeign3Host + "/dns-query", detour,
                                cn_domain_resolver(ipv6)));
  if (s.dnsAuto) servers.push_back(lan_server(s));
  if (fakeip) servers.push_back(fakeip_server());

  // With pollution detection a domestic answer counts only when it is a normal address; otherwise the
  // rule is skipped and the encrypted upstream answers.
  auto domestic = [&](const char* matcher, Json values) {
    Json r = rule(matcher, std::move(values), "cn");
    if (s.dnsPollution) r["ip_cidr"] = normal_answers();
    return r;
  };
  Json rules = Json::array();
  if (s.dnsAuto) rules.push_back(rule("domain_suffix", string_list(kLocalSuffixes), kLanServer));
  if (split) {
    if (geosite_tag) rules.push_back(domestic("rule_set", Json::array({*geosite_tag})));
    rules.push_back(domestic("domain_suffix", string_list(kDomesticSuffixes)));
    rules.push_back(rule("domain", string_list(kResolverNames), "cn"));
    if (!s.dnsAuto) rules.push_back(rule("domain_suffix", string_list(kLocalSuffixes), "cn"));
  }
  if (fakeip) rules.push_back(query_type_rule());

  // Leak protection sends every name not taken by a domestic rule to the encrypted upstream.
  std::string final_server = fakeip || split || s.dnsLeak ? "foreign" : "cn";
  if (final_server == "cn" && s.dnsPollution) {
    // What the domestic upstream answers normally stands; anything else goes to the encrypted one.
    rules.push_back(rule("ip_cidr", normal_answers(), "cn"));
    final_server = "foreign";
  }

  return section_of(std::move(servers), std::move(rules), s, final_server);
}

}  // namespace

std::string text_or(const std::string& setting, std::string_view fallback) {
  std::string_view trimmed = util::text::trim(setting);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string profile(const Settings& s) { return text_or(s.dnsProfile, "cn") == "overseas" ? "overseas" : "cn"; }

Json build_dns_section(const Settings& s, const std::string& detour, const std::optional<std::string>& geosite_tag) {
  if (profile(s) == "overseas") return overseas_section(s);
  return cn_section(s, detour, geosite_tag);
}

std::optional<Json> doh_server(const std::string& tag, std::string_view address, const std::string& detour,
                               const std::optional<Json>& domain_resolver) {
  std::string_view rest = util::text::trim(address);
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return std::nullopt;
  std::string_view authority = rest;
  std::string path = "/dns-query";
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = std::string(rest.substr(slash));
  }
  std::string host(authority);
  std::uint16_t port = 443;
  const auto close = authority.rfind(']');
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = std::string(authority.substr(0, colon));
    port = parse_port(authority.substr(colon + 1)).value_or(443);
  }
  // The kernel reads the server as an address or a name: "[2001:db8::1]" is neither.
  host = unbracketed(host);
  Json s = Json::object();
  s["type"] = "https";
  s["tag"] = tag;
  s["server"] = host;
  s["server_port"] = port;
  s["path"] = path;
  if (!detour.empty() && detour != "direct") s["detour"] = detour;
  if (domain_resolver && !is_ip_literal(host)) s["domain_resolver"] = *domain_resolver;
  return s;
}

Json udp_server(const std::string& tag, const std::string& address) {
  return Json{{"server", address}, {"server_port", 53}, {"tag", tag}, {"type", "udp"}};
}

Json cn_domain_resolver(bool ipv6) {
  if (ipv6) return Json("cn");
  return Json{{"server", "cn"}, {"strategy", "ipv4_only"}};
}

void keep_queries_in_tunnel(Json& section, const std::string& proxy) {
  if (proxy.empty() || proxy == "direct" || !section.is_object()) return;
  auto servers = section.find("servers");
  if (servers == section.end() || !servers->is_array()) return;
  const std::set<std::string> domestic = {"cn", "cn2", "cn3", "cn4", "bootstrap"};
  std::map<std::string, std::string> twin;  // direct server -> its copy through the proxy
  Json added = Json::array();
  auto through_proxy = [&](const std::string& tag) -> std::string {
    if (domestic.count(tag)) return tag;
    if (auto t = twin.find(tag); t != twin.end()) return t->second;
    for (const Json& sv : *servers) {
      if (!sv.is_object() || sv.value("tag", "") != tag) continue;
      const std::string type = sv.value("type", "");
      if (sv.contains("detour") || type == "fakeip" || type == "local" || type == "dhcp" || type == "hosts")
        return tag;
      Json copy = sv;
      copy["tag"] = tag + "-tun";
      copy["detour"] = proxy;
      added.push_back(std::move(copy));
      return twin.emplace(tag, tag + "-tun").first->second;
    }
    return tag;
  };
  auto rules = section.find("rules");
  if (rules != section.end() && rules->is_array()) {
    Json kept = Json::array();
    for (Json& r : *rules) {
      if (!r.is_object()) continue;
      if (r.value("server", "") == kLanServer) {
        r.erase("server");
        r["action"] = "predefined";
        r["rcode"] = "NXDOMAIN";
      } else if (r.contains("server") && r["server"].is_string()) {
        r["server"] = through_proxy(r["server"].get<std::string>());
      }
      kept.push_back(std::move(r));
    }
    *rules = std::move(kept);
  }
  if (auto f = section.find("final"); f != section.end() && f->is_string()) *f = through_proxy(f->get<std::string>());
  for (Json& a : added) servers->push_back(std::move(a));
}

Json default_domain_resolver(const Settings& s) {
  Json r = Json::object();
  r["server"] = profile(s) == "overseas" ? "cf-doh" : "cn";
  if (!s.ipv6) r["strategy"] = "ipv4_only";
  return r;
}

std::optional<std::filesystem::path> geosite_cn_location(const std::string& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  return std::filesystem::path(data_dir) / "rulesets" / "geosite-cn.srs";
}

std::optional<std::filesystem::path> geosite_cn_path(const std::string& data_dir, const RuleSetFolder& seen) {
  auto p = geosite_cn_location(data_dir);
  if (!p || !seen.names.count("geosite-cn.srs")) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> split_rule(const Settings& s, const std::string& data_dir, const RuleSetFolder& seen) {
  if (profile(s) != "cn" || !s.dnsSplit) return std::nullopt;
  return geosite_cn_path(data_dir, seen);
}

}  // namespace zephlin::config::dns

#include "config/dns.hpp"

#include <arpa/inet.h>

#include <array>
#include <system_error>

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

void put_cache(Json& section, const Settings& settings) {
  if (settings.dnsCache > 0) section["cache_capacity"] = settings.dnsCache;
  else section["disable_cache"] = true;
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
  const std::string foreign = text_or(s.dnsForeign, kDefaultOverseasForeign);
  const bool fakeip = s.dnsFakeIp;
  Json servers = Json::array();
  servers.push_back(udp_server("bootstrap", "1.1.1.1"));
  servers.push_back(chosen_server("cf-doh", foreign, "direct", Json("bootstrap")));
  servers.push_back(*doh_server("google-doh", "https://8.8.8.8/dns-query", "direct", std::nullopt));
  if (fakeip) servers.push_back(fakeip_server());
  Json section = Json::object();
  section["servers"] = std::move(servers);
  put_cache(section, s);
  if (fakeip) section["rules"] = Json::array({query_type_rule()});
  section["final"] = "cf-doh";
  return section;
}

Json cn_section(const Settings& s, const std::string& detour, const std::optional<std::string>& geosite_tag) {
  const std::string cn = text_or(s.dnsCn, "223.5.5.5");
  const std::string foreign = text_or(s.dnsForeign, kDefaultCnForeign);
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
  if (fakeip) servers.push_back(fakeip_server());

  Json rules = Json::array();
  if (split) {
    if (geosite_tag) rules.push_back(rule("rule_set", Json::array({*geosite_tag}), "cn"));
    rules.push_back(rule("domain_suffix", string_list(kDomesticSuffixes), "cn"));
    rules.push_back(rule("domain", string_list(kResolverNames), "cn"));
    rules.push_back(rule("domain_suffix", string_list(kLocalSuffixes), "cn"));
  }
  if (fakeip) rules.push_back(query_type_rule());

  Json section = Json::object();
  section["servers"] = std::move(servers);
  put_cache(section, s);
  if (!rules.empty()) section["rules"] = std::move(rules);
  section["final"] = fakeip || split ? "foreign" : "cn";
  return section;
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

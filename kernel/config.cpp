/*
 * Reads configuration files into one JSON document and decodes that into a Config.
 * read_config_files sorts the paths, parses each text and folds it in with merge_json;
 * decode_config then walks the sections, where a decoder wraps its object in an ObjReader that
 * carries the path for messages, reads the fields it knows and calls finish() last. Decoders
 * report trouble by throwing DecodeError or Deprecated, which decode_config catches and returns as
 * a LoadError. Checks that compare entries, such as duplicate tags, run after the decoding. Many
 * fields go only through accept and leave no value in the Config.
 */
#include "kernel/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>
#include <sstream>

#include "kernel/fields.hpp"
#include "kernel/rule_json.hpp"
#include "kernel/srs.hpp"

namespace zephlin::kernel {

namespace fs = std::filesystem;

namespace {

using fields::accept;
using fields::deprecated;
using fields::Deprecated;
using fields::decode_resolver;
using fields::F;
using fields::K;
using fields::kDialFields;
using fields::kListenFields;

// Dial fields of DNS servers and NTP: detour, resolver and legacy strategy besides the shared ones.
void read_dial(ObjReader& o, std::string& detour, std::vector<std::string>& resolvers) {
  detour = o.str_or("detour");
  accept(o, {{"connect_timeout", K::Dur}});
  accept(o, kDialFields);
  accept(o, {{"domain_resolver", K::Resolver}}, &resolvers);
  if (!o.has("domain_strategy")) return;
  accept(o, {{"domain_strategy", K::DomainStrategy}});
  // An empty value or "as_is" is not treated as legacy use; any other strategy, such as
  // "prefer_ipv4", is passed to deprecated().
  auto ds = o.str("domain_strategy");
  if (ds && !ds->empty() && *ds != "as_is") deprecated("legacy domain strategy options", "LEGACY_DOMAIN_STRATEGY_OPTIONS");
}

// The type picks which fields are read; type, tag and index are set for all of them. A broken
// entry ends the whole decode by exception, so no half-filled inbound reaches the Config.
InboundOptions decode_inbound(const OJson& j, const std::string& path, size_t index) {
  ObjReader o(j, path);
  InboundOptions in;
  in.index = index;
  in.type = o.str_or("type");
  in.tag = o.str_or("tag");
  const std::string& t = in.type;
  auto listen = [&]() {
    in.listen = o.str_or("listen");
    // An absent port is stored as 0, while override_port below stays optional and keeps absent
    // apart from a number.
    in.listen_port = o.port("listen_port").value_or(0);
    accept(o, kListenFields);
  };
  auto users = [&]() {
    auto list = o.list("users");
    for (size_t i = 0; i < list.size(); ++i) {
      ObjReader u(*list[i], index_path(o.sub("users"), i));
      in.users.push_back({u.str_or("username"), u.str_or("password")});
      u.finish();
    }
  };
  if (t == "mixed" || t == "socks" || t == "http") {
    listen();
    users();
    // mixed passes both tests and takes the HTTP fields as well as the resolver; http gets only
    // the first set and socks only the second.
    if (t != "socks") accept(o, {{"set_system_proxy", K::Bool}, {"tls", K::InTls}});
    if (t == "mixed" || t == "socks") accept(o, {{"domain_resolver", K::Resolver}});
  } else if (t == "direct") {
    listen();
    in.network = o.str_or("network");
    if (!in.network.empty() && in.network != "tcp" && in.network != "udp")
      throw DecodeError(o.sub("network") + ": unknown network: " + in.network);
    in.override_address = o.str_or("override_address");
    in.override_port = o.port("override_port");
  } else if (t == "tun") {
    for (const char* removed : {"inet4_address", "inet6_address", "inet4_route_address", "inet6_route_address",
                                "inet4_route_exclude_address", "inet6_route_exclude_address", "gso"})
      if (o.has(removed))
        throw DecodeError(o.sub(removed) + ": legacy tun address fields are deprecated in 1.10.0 and removed "
                                           "in 1.12.0, use address, route_address and "
                                           "route_exclude_address instead");
    // Of the tun fields only the interface name is kept in InboundOptions; the others are just put
    // through accept.
    in.interface_name = o.str_or("interface_name");
    accept(o, {{"mtu", K::Int}, {"address", K::StrList}, {"auto_route", K::Bool}, {"iproute2_table_index", K::Int},
               {"iproute2_rule_index", K::Int}, {"auto_redirect", K::Bool}, {"auto_redirect_input_mark", K::Any},
               {"auto_redirect_output_mark", K::Any}, {"loopback_address", K::StrList}, {"strict_route", K::Bool},
               {"route_address", K::StrList}, {"route_address_set", K::StrList}, {"route_exclude_address", K::StrList},
               {"route_exclude_address_set", K::StrList}, {"include_interface", K::StrList},
               {"exclude_interface", K::StrList}, {"include_uid", K::IntList}, {"include_uid_range", K::StrList},
               {"exclude_uid", K::IntList}, {"exclude_uid_range", K::StrList}, {"include_android_user", K::IntList},
               {"include_package", K::StrList}, {"exclude_package", K::StrList}, {"endpoint_independent_nat", K::Bool},
               {"udp_timeout", K::DurCompat}, {"stack", K::Str}, {"platform", K::Any}, {"sniff", K::Bool},
               {"sniff_override_destination", K::Bool}, {"sniff_timeout", K::Dur}, {"domain_strategy", K::Str},
               {"udp_disable_domain_unmapping", K::Bool}});
    // accept gives no value back here, so the stack is looked up again in the raw object. An
    // absent or empty stack passes.
    if (auto s = j.find("stack"); s != j.end() && s->is_string()) {
      std::string st = s->get<std::string>();
      if (!st.empty() && st != "system" && st != "gvisor" && st != "mixed")
        throw DecodeError(o.sub("stack") + ": unknown stack: " + st);
    }
  } else if (t.empty()) {
    throw DecodeError(path + ": missing inbound type");
  } else if (t == "shadowsocks" || t == "vmess" || t == "trojan" || t == "naive" || t == "hysteria" ||
             t == "hysteria2" || t == "tuic" || t == "vless" || t == "anytls" || t == "shadowtls" || t == "redirect" ||
             t == "tproxy") {
    // Known protocols without support get a message of their own, so a user can tell "vmess",
    // which is not carried, from "vmes", which is a spelling error.
    throw DecodeError(path + ": inbound type " + t + " is not carried by this kernel");
  } else {
    throw DecodeError(path + ": unknown inbound type: " + t);
  }
  o.finish();
  return in;
}

// Reads the match conditions of one non-logical rule, for route rules and, with dns set, for DNS
// rules. It leaves "outbound" alone in a route rule, since read_route_action reads it there as the
// target; in a DNS rule the same name is a condition.
void read_route_items(ObjReader& o, Rule& r, bool dns) {
  read_headless_items(o, r);
  for (const char* removed : {"geosite", "geoip", "source_geoip"})
    if (o.has(removed))
      throw DecodeError(o.sub(removed) + ": " + removed +
                        " database is deprecated in 1.8.0 and removed in 1.12.0, use rule-sets "
                        "instead");
  r.inbound = o.str_list("inbound");
  if (auto v = o.integer("ip_version", 0, 255, "int")) r.ip_version = static_cast<int>(*v);
  r.auth_user = o.str_list("auth_user");
  r.protocol = o.str_list("protocol");
  r.client = o.str_list("client");
  r.ip_is_private = o.boolean("ip_is_private");
  r.source_ip_is_private = o.boolean("source_ip_is_private");
  r.user = o.str_list("user");
  // Takes a single number or an array: 1000 and [1000] give the same list. Each element goes
  // through the same check, and in an array the error path includes the index.
  if (const OJson* v = o.get("user_id")) {
    auto one = [&](const OJson& e, const std::string& p) {
      if (!e.is_number_integer()) fail_type(p, e, "int32");
      r.user_id.push_back(e.get<int64_t>());
    };
    if (v->is_array())
      for (size_t i = 0; i < v->size(); ++i) one((*v)[i], index_path(o.sub("user_id"), i));
    else
      one(*v, o.sub("user_id"));
  }
  if (auto m = o.str("clash_mode"); m && !m->empty()) r.clash_mode.push_back(*m);
  if (const OJson* ia = o.get("interface_address")) {
    if (!ia->is_object()) fail_type(o.sub("interface_address"), *ia, "map");
    ObjReader inner(*ia, o.sub("interface_address"));
    // Only the keys are kept. The values are read as string lists and then dropped.
    for (auto it = ia->begin(); it != ia->end(); ++it) {
      r.interface_address.push_back(it.key());
      (void)inner.str_list(it.key());
    }
  }
  r.preferred_by = o.str_list("preferred_by");
  r.rule_set = o.str_list("rule_set");
  r.rule_set_ip_cidr_match_source = o.boolean("rule_set_ip_cidr_match_source");
  r.rule_set_ip_cidr_accept_empty = o.boolean("rule_set_ip_cidr_accept_empty");
  if (dns) {
    r.ip_accept_any = o.boolean("ip_accept_any");
    r.dns_outbound = o.str_list("outbound");
    if (!r.dns_outbound.empty()) deprecated("rule item `outbound`", "OUTBOUND_DNS_RULE_ITEM");
  }
}

// Shared by route, bypass and route-options, and also the list by which route-options decides
// whether anything was set.
const std::vector<F> kRouteOptionFields = {
    {"override_address", K::Str}, {"override_port", K::U16}, {"network_strategy", K::Str},
    {"fallback_delay", K::Dur}, {"udp_disable_domain_unmapping", K::Bool}, {"udp_connect", K::Bool},
    {"udp_timeout", K::Dur}, {"tls_fragment", K::Bool}, {"tls_fragment_fallback_delay", K::Dur},
    {"tls_record_fragment", K::Bool}};

void read_fragment_options(ObjReader& o, RuleAction& a) {
  a.tls_fragment = o.boolean("tls_fragment");
  a.tls_record_fragment = o.boolean("tls_record_fragment");
}

// Reads the action half of a rule from the same reader as its conditions. Without an "action"
// field the rule is a route action, so {"outbound": "x"} is enough.
RuleAction read_route_action(ObjReader& o) {
  RuleAction a;
  std::string action = o.str_or("action", "route");
  if (action == "route" || action == "bypass") {
    a.type = action == "route" ? ActionType::route : ActionType::bypass;
    a.outbound = o.str_or("outbound");
    a.override_address = o.str_or("override_address");
    a.override_port = o.port("override_port");
    accept(o, kRouteOptionFields);
    if (a.type == ActionType::route && a.outbound.empty()) throw DecodeError(o.path() + ": missing outbound");
    read_fragment_options(o, a);
  } else if (action == "route-options") {
    a.type = ActionType::route_options;
    bool any = false;
    // Goes by has() on each name in the table. An action that sets none of them would change
    // nothing and is refused.
    for (auto& f : kRouteOptionFields) any = any || o.has(f.name);
    a.override_address = o.str_or("override_address");
    a.override_port = o.port("override_port");
    accept(o, kRouteOptionFields);
    if (!any) throw DecodeError(o.path() + ": empty route option action");
    read_fragment_options(o, a);
  } else if (action == "reject") {
    a.type = ActionType::reject;
    a.reject_method = o.str_or("method", "default");
    // Here an empty method given by the user gets the same default as an absent one.
    if (a.reject_method.empty()) a.reject_method = "default";
    if (a.reject_method != "default" && a.reject_method != "drop" && a.reject_method != "reply")
      throw DecodeError(o.sub("method") + ": unknown reject method: " + a.reject_method);
    a.no_drop = o.boolean("no_drop");
  } else if (action == "hijack-dns") {
    a.type = ActionType::hijack_dns;
  } else if (action == "sniff") {
    a.type = ActionType::sniff;
    a.sniffers = o.str_list("sniffer");
    for (auto& s : a.sniffers) {
      static const std::set<std::string> known = {"tls", "http", "quic", "dns", "stun", "bittorrent", "dtls", "ssh", "rdp", "ntp"};
      if (!known.count(s)) throw DecodeError(o.sub("sniffer") + ": unknown sniffer: " + s);
    }
    if (auto t = o.duration_ms("timeout")) a.sniff_timeout_ms = *t;
  } else if (action == "resolve") {
    a.type = ActionType::resolve;
    a.resolve_server = o.str_or("server");
    a.resolve_strategy = o.str_or("strategy");
    accept(o, {{"disable_cache", K::Bool}, {"rewrite_ttl", K::Int}, {"client_subnet", K::Str}});
  } else {
    throw DecodeError(o.sub("action") + ": unknown rule action: " + action);
  }
  return a;
}

RouteRule decode_route_rule(const OJson& j, const std::string& path, bool top);

// Reads the conditions of a route or DNS rule, and calls itself for the members of a logical one.
// The top-level caller owns o and calls finish() itself, because the action fields of the same
// object still have to be read; a nested rule has no action, so its reader is finished right after
// its conditions.
Rule decode_route_matcher(const OJson& j, const std::string& path, ObjReader& o, bool dns) {
  Rule r;
  std::string type = o.str_or("type");
  if (type.empty() || type == "default") {
    read_route_items(o, r, dns);
  } else if (type == "logical") {
    r.logical = true;
    std::string mode = o.str_or("mode");
    // An absent mode comes out empty and is refused too, so a logical rule has to say "and" or
    // "or" outright.
    if (mode != "and" && mode != "or") throw DecodeError(o.sub("mode") + ": unknown logical mode: " + mode);
    r.mode_and = mode == "and";
    auto subs = o.list("rules");
    for (size_t i = 0; i < subs.size(); ++i) {
      std::string p = index_path(o.sub("rules"), i);
      ObjReader so(*subs[i], p);
      r.rules.push_back(decode_route_matcher(*subs[i], p, so, dns));
      so.finish();
    }
    // This branch bypasses read_route_items, so invert has to be read here.
    r.invert = o.boolean("invert");
  } else {
    throw DecodeError(o.sub("type") + ": unknown rule type: " + type);
  }
  (void)j;
  (void)path;
  return r;
}

// Conditions and action share one JSON object and one reader. finish() has to wait until both
// halves are read.
RouteRule decode_route_rule(const OJson& j, const std::string& path, bool) {
  ObjReader o(j, path);
  RouteRule rr;
  rr.rule = decode_route_matcher(j, path, o, false);
  rr.action = read_route_action(o);
  o.finish();
  return rr;
}

// Like a route rule, but the action stays a string, and of its parameters only the server of a
// route action is kept. The conditions are read first with dns set, which takes "outbound" as a
// condition.
DnsRule decode_dns_rule(const OJson& j, const std::string& path) {
  ObjReader o(j, path);
  DnsRule dr;
  dr.rule = decode_route_matcher(j, path, o, true);
  dr.action = o.str_or("action", "route");
  if (dr.action == "route") {
    dr.server = o.str_or("server");
    accept(o, {{"strategy", K::Str}, {"disable_cache", K::Bool}, {"rewrite_ttl", K::Int}, {"client_subnet", K::Str}});
  } else if (dr.action == "route-options") {
    accept(o, {{"strategy", K::Str}, {"disable_cache", K::Bool}, {"rewrite_ttl", K::Int}, {"client_subnet", K::Str}});
  } else if (dr.action == "reject") {
    accept(o, {{"method", K::Str}, {"no_drop", K::Bool}});
  } else if (dr.action == "predefined") {
    accept(o, {{"rcode", K::Str}, {"answer", K::StrList}, {"ns", K::StrList}, {"extra", K::StrList}});
  } else {
    throw DecodeError(o.sub("action") + ": unknown rule action: " + dr.action);
  }
  o.finish();
  return dr;
}

DnsServer decode_dns_server(const OJson& j, const std::string& path, size_t index) {
  ObjReader o(j, path);
  DnsServer s;
  s.index = index;
  s.tag = o.str_or("tag");
  // The absence of "type" marks the older form, which returns early under the type "legacy". Of
  // its fields only the tag and detour are kept.
  if (!o.has("type")) {
    deprecated("legacy DNS server formats", "LEGACY_DNS_SERVERS");
    accept(o, {{"address", K::Str}, {"address_resolver", K::Str}, {"address_strategy", K::Str}, {"strategy", K::Str},
               {"client_subnet", K::Str}});
    s.type = "legacy";
    s.detour = o.str_or("detour");
    o.finish();
    return s;
  }
  s.type = o.str_or("type");
  // Called only in the branches that take dial fields. hosts, fakeip, tailscale and resolved skip
  // it, so their detour and resolver list stay as constructed.
  auto dial = [&]() { read_dial(o, s.detour, s.domain_resolvers); };
  const std::string& t = s.type;
  if (t == "udp" || t == "tcp") {
    dial();
    accept(o, {{"server", K::Str}, {"server_port", K::U16}});
  } else if (t == "tls" || t == "quic") {
    dial();
    accept(o, {{"server", K::Str}, {"server_port", K::U16}, {"tls", K::Tls}});
  } else if (t == "https" || t == "h3") {
    dial();
    accept(o, {{"server", K::Str}, {"server_port", K::U16}, {"tls", K::Tls}, {"path", K::Str}, {"method", K::Str},
               {"headers", K::Headers}});
  } else if (t == "local") {
    dial();
    accept(o, {{"prefer_go", K::Bool}});
  } else if (t == "hosts") {
    accept(o, {{"path", K::StrList}, {"predefined", K::Headers}});
  } else if (t == "fakeip") {
    accept(o, {{"inet4_range", K::Str}, {"inet6_range", K::Str}});
    // The ranges are parsed just to refuse a malformed one early; the result isn't stored. An
    // empty string is let through unparsed.
    for (const char* k : {"inet4_range", "inet6_range"}) {
      auto it = j.find(k);
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        auto ok = IpSet::parse({it->get<std::string>()}, k);
        if (!ok) throw DecodeError(join_path(path, k) + ": " + ok.error());
      }
    }
  } else if (t == "dhcp") {
    dial();
    accept(o, {{"interface", K::Str}});
  } else if (t == "tailscale") {
    accept(o, {{"endpoint", K::Str}, {"accept_default_resolvers", K::Bool}});
  } else if (t == "resolved") {
    accept(o, {{"service", K::Str}, {"accept_default_resolvers", K::Bool}});
  } else {
    throw DecodeError(o.sub("type") + ": unknown DNS server type: " + t);
  }
  o.finish();
  return s;
}

// Servers and rules keep their order from the document, and each server records its position as
// index. final is kept as given; whether it names a server isn't checked here.
DnsOptions decode_dns(const OJson& j, const std::string& path) {
  ObjReader o(j, path);
  DnsOptions d;
  auto servers = o.list("servers");
  for (size_t i = 0; i < servers.size(); ++i) d.servers.push_back(decode_dns_server(*servers[i], index_path(o.sub("servers"), i), i));
  auto rules = o.list("rules");
  for (size_t i = 0; i < rules.size(); ++i) d.rules.push_back(decode_dns_rule(*rules[i], index_path(o.sub("rules"), i)));
  d.final = o.str_or("final");
  accept(o, {{"strategy", K::Str}, {"disable_cache", K::Bool}, {"disable_expire", K::Bool},
             {"independent_cache", K::Bool}, {"cache_capacity", K::Int}, {"client_subnet", K::Str},
             {"reverse_mapping", K::Bool}});
  if (o.has("fakeip")) deprecated("legacy fakeip options", "LEGACY_DNS_FAKEIP_OPTIONS");
  o.skip("fakeip");
  o.finish();
  return d;
}

// Decodes the declaration only: a local or remote set is recorded with its path or URL, and
// nothing is opened or fetched here. An inline set carries its rules, which are decoded at once as
// headless rules.
RuleSetDecl decode_rule_set_decl(const OJson& j, const std::string& path, size_t index) {
  ObjReader o(j, path);
  RuleSetDecl d;
  d.index = index;
  d.type = o.str_or("type", "inline");
  if (d.type.empty()) d.type = "inline";
  d.tag = o.str_or("tag");
  if (d.type == "inline") {
    auto rules = o.list("rules");
    for (size_t i = 0; i < rules.size(); ++i) d.inline_rules.push_back(decode_headless_rule(*rules[i], index_path(o.sub("rules"), i)));
  } else if (d.type == "local" || d.type == "remote") {
    d.format = o.str_or("format");
    if (d.type == "local") {
      d.path = o.str_or("path");
    } else {
      d.url = o.str_or("url");
      d.download_detour = o.str_or("download_detour");
      (void)o.duration_ms("update_interval");
    }
    std::string where = d.type == "local" ? d.path : d.url;
    if (d.format.empty()) {
      // An explicit format wins; otherwise the ending decides. The part from "?" on is cut first,
      // so "list.srs?v=2" has the extension ".srs" and becomes binary. With another ending the
      // format stays empty and passes the check below.
      std::string ext = fs::path(where.substr(0, where.find('?'))).extension().string();
      if (ext == ".json")
        d.format = "source";
      else if (ext == ".srs")
        d.format = "binary";
    }
    if (!d.format.empty() && d.format != "source" && d.format != "binary")
      throw DecodeError(o.sub("format") + ": unknown rule-set format: " + d.format);
  } else {
    throw DecodeError(o.sub("type") + ": unknown rule-set type: " + d.type);
  }
  o.finish();
  return d;
}

// Rules, rule-sets, final and the default resolver are stored; the remaining fields go only
// through accept. final and the outbounds named by rules are taken as text, without a lookup here.
RouteOptions decode_route(const OJson& j, const std::string& path) {
  ObjReader o(j, path);
  RouteOptions r;
  if (o.has("geoip") || o.has("geosite"))
    throw DecodeError(path + ": geoip and geosite databases are deprecated in 1.8.0 and removed in "
                             "1.12.0, use rule-sets instead");
  auto rules = o.list("rules");
  for (size_t i = 0; i < rules.size(); ++i) r.rules.push_back(decode_route_rule(*rules[i], index_path(o.sub("rules"), i), true));
  auto sets = o.list("rule_set");
  for (size_t i = 0; i < sets.size(); ++i) r.rule_sets.push_back(decode_rule_set_decl(*sets[i], index_path(o.sub("rule_set"), i), i));
  r.final = o.str_or("final");
  // Left untouched when absent; decode_config later takes an empty value as no default resolver.
  if (const OJson* v = o.get("default_domain_resolver")) r.default_domain_resolver = decode_resolver(*v, o.sub("default_domain_resolver"));
  accept(o, {{"find_process", K::Bool}, {"auto_detect_interface", K::Bool}, {"override_android_vpn", K::Bool},
             {"default_interface", K::Str}, {"default_mark", K::Any}, {"default_network_strategy", K::Str},
             {"default_network_type", K::StrList}, {"default_fallback_network_type", K::StrList},
             {"default_fallback_delay", K::Dur}});
  o.finish();
  return r;
}

// Writes straight into c instead of returning a section. Only cache_file and clash_api leave
// values there; v2ray_api and debug go through accept and store nothing.
void decode_experimental(const OJson& j, const std::string& path, Config& c) {
  ObjReader o(j, path);
  if (const OJson* v = o.get("cache_file")) {
    ObjReader cf(*v, o.sub("cache_file"));
    c.cache_file_enabled = cf.boolean("enabled");
    c.cache_file_path = cf.str_or("path");
    accept(cf, {{"cache_id", K::Str}, {"store_fakeip", K::Bool}, {"store_rdrc", K::Bool}, {"rdrc_timeout", K::Dur}});
    cf.finish();
  }
  if (const OJson* v = o.get("clash_api")) {
    ObjReader ca(*v, o.sub("clash_api"));
    for (const char* removed : {"store_mode", "store_selected", "store_fakeip", "cache_file", "cache_id"})
      if (ca.has(removed))
        throw DecodeError(ca.sub(removed) + ": cache_file and related fields of the API options were removed in 1.12.0, use "
                                            "experimental.cache_file instead");
    ApiOptions api;
    api.external_controller = ca.str_or("external_controller");
    api.external_ui = ca.str_or("external_ui");
    api.secret = ca.str_or("secret");
    api.default_mode = ca.str_or("default_mode", "Rule");
    if (api.default_mode.empty()) api.default_mode = "Rule";
    auto origins = ca.str_list("access_control_allow_origin");
    if (!origins.empty()) api.allow_origin = origins[0];
    api.allow_private_network = ca.boolean("access_control_allow_private_network");
    accept(ca, {{"external_ui_download_url", K::Str}, {"external_ui_download_detour", K::Str}});
    ca.finish();
    // Assigned last, so clash_api is set only when the block is present and was read to the end.
    c.clash_api = api;
  }
  if (const OJson* v = o.get("v2ray_api")) {
    ObjReader va(*v, o.sub("v2ray_api"));
    accept(va, {{"listen", K::Str}});
    if (const OJson* s = va.get("stats")) {
      ObjReader st(*s, va.sub("stats"));
      accept(st, {{"enabled", K::Bool}, {"inbounds", K::StrList}, {"outbounds", K::StrList}, {"users", K::StrList}});
      st.finish();
    }
    va.finish();
  }
  if (const OJson* v = o.get("debug")) {
    ObjReader d(*v, o.sub("debug"));
    accept(d, {{"listen", K::Str}, {"gc_percent", K::Int}, {"max_stack", K::Int}, {"max_threads", K::Int},
               {"panic_on_fault", K::Bool}, {"trace_back", K::Str}, {"memory_limit", K::Any}, {"oom_killer", K::Bool}});
    d.finish();
  }
  o.finish();
}


}  // namespace

// Short form of the action. A plain reject has no suffix, while the method "drop" gives
// "reject(drop)"; a bypass without an outbound gives "bypass()".
std::string RuleAction::text() const {
  switch (type) {
    case ActionType::route: return "route(" + outbound + ")";
    case ActionType::bypass: return "bypass(" + outbound + ")";
    case ActionType::route_options: return "route-options";
    case ActionType::reject: return reject_method == "default" ? "reject" : "reject(" + reject_method + ")";
    case ActionType::hijack_dns: return "hijack-dns";
    case ActionType::sniff: return "sniff";
    case ActionType::resolve: return "resolve";
  }
  // Reached only for a value outside the enumerators above. The switch has no default, which lets
  // a compiler warn when an enumerator is added but not handled.
  return "";
}

// Objects are merged by key, recursively, arrays by appending, and everything else, mismatched
// types included, by replacing. {"a":[1],"b":2} with {"a":[3],"b":4} gives {"a":[1,3],"b":4}.
// Array elements are not matched up, so an outbound with the same tag in two files ends up twice
// and decode_config refuses it. The two arguments must be different documents, since appending an
// array to itself would invalidate the loop.
void merge_json(OJson& into, const OJson& from) {
  if (into.is_object() && from.is_object()) {
    for (auto it = from.begin(); it != from.end(); ++it) {
      if (into.contains(it.key()))
        merge_json(into[it.key()], it.value());
      else
        into[it.key()] = it.value();
    }
  } else if (into.is_array() && from.is_array()) {
    for (auto& e : from) into.push_back(e);
  } else {
    into = from;
  }
}

std::variant<OJson, LoadError> read_config_files(const std::vector<std::string>& files,
                                                 const std::vector<std::string>& dirs) {
  std::vector<std::string> paths = files;
  for (auto& d : dirs) {
    std::error_code ec;
    std::vector<std::string> found;
    // With ec the constructor does not throw: a directory that won't open gives an empty loop and
    // sets ec, which is tested after it. Subdirectories are not entered, and only regular files
    // ending in .json count.
    for (auto& e : fs::directory_iterator(d, ec))
      if (e.is_regular_file() && e.path().extension() == ".json") found.push_back(e.path().string());
    if (ec) return LoadError{{}, "read config directory at " + d + ": open " + d + ": " + ec.message()};
    paths.insert(paths.end(), found.begin(), found.end());
  }
  // Also reached when the directories given hold no .json file.
  if (paths.empty()) paths.push_back("config.json");
  // The merge order is the byte order of the paths, not the order of the flags, and later files
  // win for plain values. "10.json" is merged before "9.json", so a log level set in both is taken
  // from "9.json". A path listed twice is merged twice.
  std::sort(paths.begin(), paths.end());
  OJson merged;
  bool first = true;
  for (auto& p : paths) {
    std::string text;
    if (p == "stdin") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(p, std::ios::binary);
      if (!in) return LoadError{{}, "read config at " + p + ": open " + p + ": no such file or directory"};
      // Whole buffers at a time; a character iterator costs more than the parse on large files.
      std::ostringstream whole;
      whole << in.rdbuf();
      text = std::move(whole).str();
    }
    // A text nested too deep or with a number past the double range is refused before the parser
    // builds anything a later walk would recurse through.
    OJson j;
    {
      if (auto why = refuse_json_text(text)) return LoadError{{}, "decode config at " + p + ": " + *why};
      try {
        j = parse_json_text(text);
      } catch (const OJson::parse_error& e) {
        // The parser counts bytes from 1, and the offset handed on counts from 0: byte 5 becomes
        // offset 4. A 0 stays 0 instead of wrapping round, as the type is unsigned.
        auto [row, col] = row_column(text, e.byte > 0 ? e.byte - 1 : 0);
        std::string what = e.what();
        if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
        return LoadError{{}, "decode config at " + p + ": " + what + ": row " + std::to_string(row) + ", column " +
                                 std::to_string(col)};
      } catch (const OJson::exception& e) {
        // parse_error derives from this type, so its handler has to stand first to add row and
        // column.
        std::string what = e.what();
        if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
        return LoadError{{}, "decode config at " + p + ": " + what};
      }
    }
    if (first) {
      // Moved instead of merged, which spares a copy of the whole document when there is a single
      // file.
      merged = std::move(j);
      first = false;
    } else {
      merge_json(merged, j);
    }
  }
  return merged;
}

// Sections that are absent leave the defaults of Config. label goes into c.source and the error
// prefix and is not opened as a path.
std::variant<Config, LoadError> decode_config(const OJson& j, const std::string& label) {
  Config c;
  c.source = label;
  std::string prefix = "decode config at " + label + ": ";
  try {
    ObjReader o(j, "");
    (void)o.str("$schema");
    if (const OJson* v = o.get("log")) {
      ObjReader l(*v, "log");
      c.log.disabled = l.boolean("disabled");
      c.log.level = l.str_or("level");
      c.log.output = l.str_or("output");
      c.log.timestamp = l.boolean("timestamp");
      l.finish();
    }
    if (const OJson* v = o.get("dns")) c.dns = decode_dns(*v, "dns");
    // ntp and certificate are read but leave nothing in c; detour and resolvers exist only because
    // read_dial needs somewhere to put them.
    if (const OJson* v = o.get("ntp")) {
      ObjReader n(*v, "ntp");
      std::string detour;
      std::vector<std::string> resolvers;
      read_dial(n, detour, resolvers);
      accept(n, {{"enabled", K::Bool}, {"server", K::Str}, {"server_port", K::U16}, {"interval", K::Dur},
                 {"write_to_system", K::Bool}});
      n.finish();
    }
    if (const OJson* v = o.get("certificate")) {
      ObjReader n(*v, "certificate");
      accept(n, {{"store", K::Str}, {"certificate", K::StrList}, {"certificate_path", K::StrList},
                 {"certificate_directory_path", K::StrList}});
      n.finish();
    }
    if (const OJson* v = o.get("services")) {
      if (!v->is_array()) fail_type("services", *v, "[]option.Service");
      if (!v->empty()) throw DecodeError("services: services are not carried by this kernel");
    }
    auto inbounds = o.list("inbounds");
    for (size_t i = 0; i < inbounds.size(); ++i) c.inbounds.push_back(decode_inbound(*inbounds[i], index_path("inbounds", i), i));
    auto outbounds = o.list("outbounds");
    c.outbounds.reserve(outbounds.size());
    for (size_t i = 0; i < outbounds.size(); ++i)
      c.outbounds.push_back(decode_outbound(*outbounds[i], index_path("outbounds", i), i, false));
    // Endpoints share the outbounds' tag space; they follow the outbounds.
    auto endpoints = o.list("endpoints");
    // The position starts again from 0 here, and the last argument tells decode_outbound that the
    // entry is an endpoint.
    for (size_t i = 0; i < endpoints.size(); ++i)
      c.outbounds.push_back(decode_outbound(*endpoints[i], index_path("endpoints", i), i, true));
    if (const OJson* v = o.get("route")) c.route = decode_route(*v, "route");
    if (const OJson* v = o.get("experimental")) decode_experimental(*v, "experimental", c);
    o.finish();
  } catch (const DecodeError& e) {
    return LoadError{{}, prefix + e.what()};
  } catch (const Deprecated& d) {
    // The deprecation goes out as a separate line before the message, which names the variable
    // that lets the feature through.
    return LoadError{{d.feature + " is deprecated in 1.12.0 and will be removed in 1.14.0"},
                     "to continuing using this feature, set environment variable " + d.env + "=true"};
  }

  // Tags: empty ones count as their index.
  std::unordered_set<std::string> seen;
  for (auto& in : c.inbounds) {
    // An untagged inbound at position 1 is named "1", so it clashes with another whose tag is "1".
    std::string t = in.tag.empty() ? std::to_string(in.index) : in.tag;
    if (!seen.insert(t).second) return LoadError{{}, prefix + "duplicate inbound tag: " + t};
  }
  // Inbounds and outbounds are named separately, so an inbound and an outbound may share a tag.
  seen.clear();
  for (auto& out : c.outbounds) {
    std::string t = out.tag.empty() ? std::to_string(out.index) : out.tag;
    if (!seen.insert(t).second) return LoadError{{}, prefix + "duplicate outbound/endpoint tag: " + t};
  }
  // A dialer that resolves names itself needs a resolver when several DNS servers exist, and a legacy
  // domain strategy only counts where such a dialer uses it.
  bool needs_resolver = c.dns.servers.size() >= 2 && c.route.default_domain_resolver.empty();
  // Both tests below are made for each outbound in turn, the strategy first, and the first hit
  // ends the decode. With fewer than two DNS servers, or with a default resolver, needs_resolver
  // is false and the second test can't fire.
  for (auto& out : c.outbounds) {
    if (!out.domain_strategy.empty() && out.domain_strategy != "as_is") {
      bool domain_server = !out.server.empty() && !IpAddr::parse(out.server);
      // direct and naive always count as using the strategy. Any other type does only if its
      // server is a host name and it either has no detour or names its own resolver. So such an
      // outbound to a host name through a detour, without a resolver, passes with a strategy set.
      bool used = out.type == "direct" || out.type == "naive" ||
                  (domain_server && (out.detour.empty() || !out.domain_resolvers.empty()));
      if (used && !fields::deprecation_allowed("LEGACY_DOMAIN_STRATEGY_OPTIONS"))
        return LoadError{{"legacy domain strategy options is deprecated in 1.12.0 and will be removed in 1.14.0"},
                         "to continuing using this feature, set environment variable "
                         "ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=true"};
    }
    // naive has no way around it: building it fails (see build_outbound).
    if (needs_resolver && out.resolves && out.domain_resolvers.empty() && out.type != "naive" &&
        !fields::deprecation_allowed("MISSING_DOMAIN_RESOLVER"))
      return LoadError{{"missing `route.default_domain_resolver` or `domain_resolver` in dial fields is deprecated "
                        "in 1.12.0 and will be removed in 1.14.0"},
                       "to continuing using this feature, set environment variable "
                       "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"};
  }
  return c;
}

}  // namespace zephlin::kernel

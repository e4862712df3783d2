#include "kernel/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "kernel/rule_json.hpp"
#include "kernel/srs.hpp"

namespace zephlin::kernel {

namespace fs = std::filesystem;

namespace {

// A feature scheduled for removal: fatal unless its switch is set.
struct Deprecated {
  std::string feature, env;
};

void deprecated(const std::string& feature, const std::string& name) {
  std::string env = "ENABLE_DEPRECATED_" + name;
  const char* v = std::getenv(env.c_str());
  if (v && std::string(v) == "true") return;
  throw Deprecated{feature, env};
}

enum class K { Str, Bool, Int, U16, StrList, IntList, Dur, Any, Tls, InTls, Transport, Mux, Headers, Resolver, UdpOverTcp, Obfs2, Brutal };

struct F {
  const char* name;
  K kind;
};

void decode_tls(const OJson& j, const std::string& path, bool inbound);
void decode_transport(const OJson& j, const std::string& path);
void decode_mux(const OJson& j, const std::string& path);
std::string decode_resolver(const OJson& j, const std::string& path);

void accept(ObjReader& o, const std::vector<F>& fields, std::vector<std::string>* resolvers = nullptr) {
  for (const auto& f : fields) {
    switch (f.kind) {
      case K::Str: (void)o.str(f.name); break;
      case K::Bool: (void)o.boolean(f.name); break;
      case K::Int: (void)o.integer(f.name, INT64_MIN, INT64_MAX, "int"); break;
      case K::U16: (void)o.port(f.name); break;
      case K::StrList: (void)o.str_list(f.name); break;
      case K::IntList: {
        const OJson* v = o.get(f.name);
        if (!v) break;
        auto one = [&](const OJson& e, const std::string& p) {
          if (!e.is_number_integer()) fail_type(p, e, "int");
        };
        if (v->is_array())
          for (size_t i = 0; i < v->size(); ++i) one((*v)[i], index_path(o.sub(f.name), i));
        else
          one(*v, o.sub(f.name));
        break;
      }
      case K::Dur: (void)o.duration_ms(f.name); break;
      case K::Any: o.skip(f.name); break;
      case K::Tls:
      case K::InTls:
        if (const OJson* v = o.get(f.name)) decode_tls(*v, o.sub(f.name), f.kind == K::InTls);
        break;
      case K::Transport:
        if (const OJson* v = o.get(f.name)) decode_transport(*v, o.sub(f.name));
        break;
      case K::Mux:
        if (const OJson* v = o.get(f.name)) decode_mux(*v, o.sub(f.name));
        break;
      case K::Headers:
        if (const OJson* v = o.get(f.name)) {
          if (!v->is_object()) fail_type(o.sub(f.name), *v, "map");
          ObjReader h(*v, o.sub(f.name));
          for (auto it = v->begin(); it != v->end(); ++it) (void)h.str_list(it.key());
        }
        break;
      case K::Resolver:
        if (const OJson* v = o.get(f.name)) {
          std::string s = decode_resolver(*v, o.sub(f.name));
          if (resolvers && !s.empty()) resolvers->push_back(s);
        }
        break;
      case K::UdpOverTcp:
        if (const OJson* v = o.get(f.name)) {
          if (v->is_boolean()) break;
          ObjReader u(*v, o.sub(f.name));
          accept(u, {{"enabled", K::Bool}, {"version", K::Int}});
          u.finish();
        }
        break;
      case K::Obfs2:
        if (const OJson* v = o.get(f.name)) {
          ObjReader u(*v, o.sub(f.name));
          accept(u, {{"type", K::Str}, {"password", K::Str}});
          u.finish();
        }
        break;
      case K::Brutal:
        if (const OJson* v = o.get(f.name)) {
          ObjReader u(*v, o.sub(f.name));
          accept(u, {{"enabled", K::Bool}, {"up_mbps", K::Int}, {"down_mbps", K::Int}});
          u.finish();
        }
        break;
    }
  }
}

void decode_tls(const OJson& j, const std::string& path, bool inbound) {
  ObjReader o(j, path);
  accept(o, {{"enabled", K::Bool}, {"server_name", K::Str}, {"insecure", K::Bool}, {"alpn", K::StrList},
             {"min_version", K::Str}, {"max_version", K::Str}, {"cipher_suites", K::StrList},
             {"curve_preferences", K::StrList}, {"certificate", K::StrList}, {"certificate_path", K::Str},
             {"fragment", K::Bool}, {"fragment_fallback_delay", K::Dur}, {"record_fragment", K::Bool},
             {"kernel_tx", K::Bool}, {"kernel_rx", K::Bool}});
  if (inbound) {
    accept(o, {{"key", K::StrList}, {"key_path", K::Str}, {"client_authentication", K::Str},
               {"client_certificate", K::StrList}, {"client_certificate_path", K::StrList},
               {"client_certificate_public_key_sha256", K::StrList}, {"acme", K::Any}, {"handshake_timeout", K::Dur}});
  } else {
    accept(o, {{"disable_sni", K::Bool}, {"certificate_public_key_sha256", K::StrList},
               {"client_certificate", K::StrList}, {"client_certificate_path", K::Str}, {"client_key", K::StrList},
               {"client_key_path", K::Str}});
  }
  if (const OJson* v = o.get("utls")) {
    ObjReader u(*v, o.sub("utls"));
    accept(u, {{"enabled", K::Bool}, {"fingerprint", K::Str}});
    u.finish();
  }
  if (const OJson* v = o.get("reality")) {
    ObjReader u(*v, o.sub("reality"));
    if (inbound)
      accept(u, {{"enabled", K::Bool}, {"handshake", K::Any}, {"private_key", K::Str}, {"short_id", K::StrList},
                 {"max_time_difference", K::Dur}});
    else
      accept(u, {{"enabled", K::Bool}, {"public_key", K::Str}, {"short_id", K::Str}});
    u.finish();
  }
  if (const OJson* v = o.get("ech")) {
    ObjReader u(*v, o.sub("ech"));
    accept(u, {{"enabled", K::Bool}, {"config", K::StrList}, {"config_path", K::Str}, {"query_server_name", K::Str},
               {"key", K::StrList}, {"key_path", K::Str}});
    u.finish();
  }
  o.finish();
}

void decode_transport(const OJson& j, const std::string& path) {
  ObjReader o(j, path);
  std::string type = o.str_or("type");
  if (type == "http")
    accept(o, {{"host", K::StrList}, {"path", K::Str}, {"method", K::Str}, {"headers", K::Headers},
               {"idle_timeout", K::Dur}, {"ping_timeout", K::Dur}});
  else if (type == "ws")
    accept(o, {{"path", K::Str}, {"headers", K::Headers}, {"max_early_data", K::Int}, {"early_data_header_name", K::Str}});
  else if (type == "quic")
    ;
  else if (type == "grpc")
    accept(o, {{"service_name", K::Str}, {"idle_timeout", K::Dur}, {"ping_timeout", K::Dur},
               {"permit_without_stream", K::Bool}});
  else if (type == "httpupgrade")
    accept(o, {{"host", K::Str}, {"path", K::Str}, {"headers", K::Headers}});
  else
    throw DecodeError(o.sub("type") + ": unknown transport type: " + type);
  o.finish();
}

void decode_mux(const OJson& j, const std::string& path) {
  ObjReader o(j, path);
  accept(o, {{"enabled", K::Bool}, {"protocol", K::Str}, {"max_connections", K::Int}, {"min_streams", K::Int},
             {"max_streams", K::Int}, {"padding", K::Bool}, {"brutal", K::Brutal}});
  o.finish();
}

std::string decode_resolver(const OJson& j, const std::string& path) {
  if (j.is_string()) return j.get<std::string>();
  ObjReader o(j, path);
  std::string server = o.str_or("server");
  accept(o, {{"strategy", K::Str}, {"disable_cache", K::Bool}, {"rewrite_ttl", K::Int}, {"client_subnet", K::Str}});
  o.finish();
  return server;
}

const std::vector<F> kListenFields = {
    {"listen", K::Str}, {"listen_port", K::U16}, {"bind_interface", K::Str}, {"routing_mark", K::Any},
    {"reuse_addr", K::Bool}, {"netns", K::Str}, {"tcp_fast_open", K::Bool}, {"tcp_multi_path", K::Bool},
    {"disable_tcp_keep_alive", K::Bool}, {"tcp_keep_alive", K::Dur}, {"tcp_keep_alive_interval", K::Dur},
    {"udp_fragment", K::Bool}, {"udp_timeout", K::Dur}, {"detour", K::Str},
    // legacy inbound fields that still decode
    {"sniff", K::Bool}, {"sniff_override_destination", K::Bool}, {"sniff_timeout", K::Dur},
    {"domain_strategy", K::Str}, {"udp_disable_domain_unmapping", K::Bool}};

const std::vector<F> kDialFields = {
    {"bind_interface", K::Str}, {"inet4_bind_address", K::Str}, {"inet6_bind_address", K::Str},
    {"bind_address_no_port", K::Bool}, {"protect_path", K::Str}, {"routing_mark", K::Any}, {"reuse_addr", K::Bool},
    {"netns", K::Str}, {"tcp_fast_open", K::Bool}, {"tcp_multi_path", K::Bool}, {"disable_tcp_keep_alive", K::Bool},
    {"tcp_keep_alive", K::Dur}, {"tcp_keep_alive_interval", K::Dur}, {"udp_fragment", K::Bool},
    {"network_strategy", K::Str}, {"network_type", K::StrList}, {"fallback_network_type", K::StrList},
    {"fallback_delay", K::Dur}};

void read_dial(ObjReader& o, OutboundOptions& out) {
  out.detour = o.str_or("detour");
  out.connect_timeout_ms = o.duration_ms("connect_timeout");
  accept(o, kDialFields);
  accept(o, {{"domain_resolver", K::Resolver}}, &out.domain_resolvers);
  if (auto ds = o.str("domain_strategy"); ds && !ds->empty())
    deprecated("legacy domain strategy options", "LEGACY_DOMAIN_STRATEGY_OPTIONS");
}

void read_server(ObjReader& o, OutboundOptions& out) {
  out.server = o.str_or("server");
  out.server_port = o.port("server_port").value_or(0);
}

// Protocol fields of the outbound types this kernel checks but does not carry.
const std::map<std::string, std::vector<F>>& foreign_outbounds() {
  static const std::map<std::string, std::vector<F>> m = {
      {"vmess", {{"uuid", K::Str}, {"security", K::Str}, {"alter_id", K::Int}, {"global_padding", K::Bool},
                 {"authenticated_length", K::Bool}, {"network", K::Str}, {"tls", K::Tls}, {"packet_encoding", K::Str},
                 {"multiplex", K::Mux}, {"transport", K::Transport}}},
      {"vless", {{"uuid", K::Str}, {"flow", K::Str}, {"network", K::Str}, {"tls", K::Tls}, {"multiplex", K::Mux},
                 {"transport", K::Transport}, {"packet_encoding", K::Str}}},
      {"trojan", {{"password", K::Str}, {"network", K::Str}, {"tls", K::Tls}, {"multiplex", K::Mux},
                  {"transport", K::Transport}}},
      {"shadowsocks", {{"method", K::Str}, {"password", K::Str}, {"plugin", K::Str}, {"plugin_opts", K::Str},
                       {"network", K::Str}, {"udp_over_tcp", K::UdpOverTcp}, {"multiplex", K::Mux}}},
      {"hysteria", {{"server_ports", K::StrList}, {"hop_interval", K::Dur}, {"up", K::Str}, {"up_mbps", K::Int},
                    {"down", K::Str}, {"down_mbps", K::Int}, {"obfs", K::Str}, {"auth", K::Any}, {"auth_str", K::Str},
                    {"recv_window_conn", K::Int}, {"recv_window", K::Int}, {"disable_mtu_discovery", K::Bool},
                    {"network", K::Str}, {"tls", K::Tls}}},
      {"hysteria2", {{"server_ports", K::StrList}, {"hop_interval", K::Dur}, {"up_mbps", K::Int},
                     {"down_mbps", K::Int}, {"obfs", K::Obfs2}, {"password", K::Str}, {"network", K::Str},
                     {"tls", K::Tls}, {"brutal_debug", K::Bool}}},
      {"tuic", {{"uuid", K::Str}, {"password", K::Str}, {"congestion_control", K::Str}, {"udp_relay_mode", K::Str},
                {"udp_over_stream", K::Bool}, {"zero_rtt_handshake", K::Bool}, {"heartbeat", K::Dur},
                {"network", K::Str}, {"tls", K::Tls}}},
      {"naive", {{"username", K::Str}, {"password", K::Str}, {"insecure_concurrency", K::Int},
                 {"extra_headers", K::Headers}, {"udp_over_tcp", K::UdpOverTcp}, {"quic", K::Bool},
                 {"quic_congestion_control", K::Str}, {"tls", K::Tls}}},
      {"shadowtls", {{"version", K::Int}, {"password", K::Str}, {"tls", K::Tls}}},
      {"anytls", {{"password", K::Str}, {"idle_session_check_interval", K::Dur}, {"idle_session_timeout", K::Dur},
                  {"min_idle_session", K::Int}, {"tls", K::Tls}}},
      {"ssh", {{"user", K::Str}, {"password", K::Str}, {"private_key", K::StrList}, {"private_key_path", K::Str},
               {"private_key_passphrase", K::Str}, {"host_key", K::StrList}, {"host_key_algorithms", K::StrList},
               {"client_version", K::Str}}},
  };
  return m;
}

OutboundOptions decode_outbound(const OJson& j, const std::string& path, size_t index) {
  ObjReader o(j, path);
  OutboundOptions out;
  out.index = index;
  out.type = o.str_or("type");
  out.tag = o.str_or("tag");
  const std::string& t = out.type;
  if (t == "direct") {
    read_dial(o, out);
    if (o.has("override_address") || o.has("override_port"))
      throw DecodeError(path + ": destination override fields in direct outbound are deprecated in 1.11.0 "
                               "and removed in 1.13.0, use route options instead");
  } else if (t == "block") {
  } else if (t == "dns") {
    throw DecodeError(path + ": dns outbound is deprecated in 1.11.0 and removed in 1.13.0, use "
                             "rule actions instead");
  } else if (t == "wireguard") {
    throw DecodeError(path + ": WireGuard outbound is deprecated in 1.11.0 and removed in 1.13.0, "
                             "use WireGuard endpoint instead");
  } else if (t == "socks") {
    read_dial(o, out);
    read_server(o, out);
    out.version = o.str_or("version", "5");
    if (out.version != "5" && out.version != "4" && out.version != "4a")
      throw DecodeError(o.sub("version") + ": unknown socks version: " + out.version);
    out.username = o.str_or("username");
    out.password = o.str_or("password");
    out.network = o.str_or("network");
    accept(o, {{"udp_over_tcp", K::UdpOverTcp}});
  } else if (t == "http") {
    read_dial(o, out);
    read_server(o, out);
    out.username = o.str_or("username");
    out.password = o.str_or("password");
    out.path = o.str_or("path");
    if (const OJson* h = o.get("headers")) {
      if (!h->is_object()) fail_type(o.sub("headers"), *h, "map");
      ObjReader hr(*h, o.sub("headers"));
      for (auto it = h->begin(); it != h->end(); ++it)
        for (auto& v : hr.str_list(it.key())) out.headers.push_back({it.key(), v});
    }
    if (const OJson* tls = o.get("tls")) {
      decode_tls(*tls, o.sub("tls"), false);
      out.tls = tls->value("enabled", false);
    }
  } else if (t == "selector" || t == "urltest") {
    out.members = o.str_list("outbounds");
    out.interrupt_exist_connections = o.boolean("interrupt_exist_connections");
    if (t == "selector") {
      out.default_member = o.str_or("default");
    } else {
      out.url = o.str_or("url");
      if (auto v = o.duration_ms("interval")) out.interval_ms = *v;
      if (auto v = o.integer("tolerance", 0, 65535, "uint16")) out.tolerance_ms = *v;
      if (auto v = o.duration_ms("idle_timeout")) out.idle_timeout_ms = *v;
    }
  } else if (foreign_outbounds().count(t)) {
    read_dial(o, out);
    read_server(o, out);
    accept(o, foreign_outbounds().at(t));
    if (auto n = j.find("network"); n != j.end() && n->is_string()) out.network = n->get<std::string>();
  } else if (t == "tor") {
    read_dial(o, out);
    accept(o, {{"executable_path", K::Str}, {"extra_args", K::StrList}, {"data_directory", K::Str}, {"torrc", K::Headers}});
  } else if (t.empty()) {
    throw DecodeError(path + ": missing outbound type");
  } else {
    throw DecodeError(path + ": unknown outbound type: " + t);
  }
  o.finish();
  return out;
}

InboundOptions decode_inbound(const OJson& j, const std::string& path, size_t index) {
  ObjReader o(j, path);
  InboundOptions in;
  in.index = index;
  in.type = o.str_or("type");
  in.tag = o.str_or("tag");
  const std::string& t = in.type;
  auto listen = [&]() {
    in.listen = o.str_or("listen");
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
    in.interface_name = o.str_or("interface_name");
    accept(o, {{"mtu", K::Int}, {"address", K::StrList}, {"auto_route", K::Bool}, {"iproute2_table_index", K::Int},
               {"iproute2_rule_index", K::Int}, {"auto_redirect", K::Bool}, {"auto_redirect_input_mark", K::Any},
               {"auto_redirect_output_mark", K::Any}, {"loopback_address", K::StrList}, {"strict_route", K::Bool},
               {"route_address", K::StrList}, {"route_address_set", K::StrList}, {"route_exclude_address", K::StrList},
               {"route_exclude_address_set", K::StrList}, {"include_interface", K::StrList},
               {"exclude_interface", K::StrList}, {"include_uid", K::IntList}, {"include_uid_range", K::StrList},
               {"exclude_uid", K::IntList}, {"exclude_uid_range", K::StrList}, {"include_android_user", K::IntList},
               {"include_package", K::StrList}, {"exclude_package", K::StrList}, {"endpoint_independent_nat", K::Bool},
               {"udp_timeout", K::Dur}, {"stack", K::Str}, {"platform", K::Any}, {"sniff", K::Bool},
               {"sniff_override_destination", K::Bool}, {"sniff_timeout", K::Dur}, {"domain_strategy", K::Str},
               {"udp_disable_domain_unmapping", K::Bool}});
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
    throw DecodeError(path + ": inbound type " + t + " is not carried by this kernel");
  } else {
    throw DecodeError(path + ": unknown inbound type: " + t);
  }
  o.finish();
  return in;
}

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

const std::vector<F> kRouteOptionFields = {
    {"override_address", K::Str}, {"override_port", K::U16}, {"network_strategy", K::Str},
    {"fallback_delay", K::Dur}, {"udp_disable_domain_unmapping", K::Bool}, {"udp_connect", K::Bool},
    {"udp_timeout", K::Dur}, {"tls_fragment", K::Bool}, {"tls_fragment_fallback_delay", K::Dur},
    {"tls_record_fragment", K::Bool}};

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
  } else if (action == "route-options") {
    a.type = ActionType::route_options;
    bool any = false;
    for (auto& f : kRouteOptionFields) any = any || o.has(f.name);
    a.override_address = o.str_or("override_address");
    a.override_port = o.port("override_port");
    accept(o, kRouteOptionFields);
    if (!any) throw DecodeError(o.path() + ": empty route option action");
  } else if (action == "reject") {
    a.type = ActionType::reject;
    a.reject_method = o.str_or("method", "default");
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

Rule decode_route_matcher(const OJson& j, const std::string& path, ObjReader& o, bool dns) {
  Rule r;
  std::string type = o.str_or("type");
  if (type.empty() || type == "default") {
    read_route_items(o, r, dns);
  } else if (type == "logical") {
    r.logical = true;
    std::string mode = o.str_or("mode");
    if (mode != "and" && mode != "or") throw DecodeError(o.sub("mode") + ": unknown logical mode: " + mode);
    r.mode_and = mode == "and";
    auto subs = o.list("rules");
    for (size_t i = 0; i < subs.size(); ++i) {
      std::string p = index_path(o.sub("rules"), i);
      ObjReader so(*subs[i], p);
      r.rules.push_back(decode_route_matcher(*subs[i], p, so, dns));
      so.finish();
    }
    r.invert = o.boolean("invert");
  } else {
    throw DecodeError(o.sub("type") + ": unknown rule type: " + type);
  }
  (void)j;
  (void)path;
  return r;
}

RouteRule decode_route_rule(const OJson& j, const std::string& path, bool) {
  ObjReader o(j, path);
  RouteRule rr;
  rr.rule = decode_route_matcher(j, path, o, false);
  rr.action = read_route_action(o);
  o.finish();
  return rr;
}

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
  auto dial = [&]() {
    OutboundOptions tmp;
    read_dial(o, tmp);
    s.detour = tmp.detour;
    s.domain_resolvers = tmp.domain_resolvers;
  };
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
  if (const OJson* v = o.get("default_domain_resolver")) r.default_domain_resolver = decode_resolver(*v, o.sub("default_domain_resolver"));
  accept(o, {{"find_process", K::Bool}, {"auto_detect_interface", K::Bool}, {"override_android_vpn", K::Bool},
             {"default_interface", K::Str}, {"default_mark", K::Any}, {"default_network_strategy", K::Str},
             {"default_network_type", K::StrList}, {"default_fallback_network_type", K::StrList},
             {"default_fallback_delay", K::Dur}});
  o.finish();
  return r;
}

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

bool is_ip_literal(const std::string& host) { return IpAddr::parse(host).has_value(); }

}  // namespace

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
  return "";
}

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
    for (auto& e : fs::directory_iterator(d, ec))
      if (e.is_regular_file() && e.path().extension() == ".json") found.push_back(e.path().string());
    if (ec) return LoadError{{}, "read config directory at " + d + ": open " + d + ": " + ec.message()};
    paths.insert(paths.end(), found.begin(), found.end());
  }
  if (paths.empty()) paths.push_back("config.json");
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
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    OJson j;
    try {
      j = OJson::parse(text, nullptr, true, true);
    } catch (const OJson::parse_error& e) {
      auto [row, col] = row_column(text, e.byte > 0 ? e.byte - 1 : 0);
      std::string what = e.what();
      if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
      return LoadError{{}, "decode config at " + p + ": " + what + ": row " + std::to_string(row) + ", column " +
                               std::to_string(col)};
    }
    if (first) {
      merged = std::move(j);
      first = false;
    } else {
      merge_json(merged, j);
    }
  }
  return merged;
}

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
    if (const OJson* v = o.get("ntp")) {
      ObjReader n(*v, "ntp");
      OutboundOptions tmp;
      read_dial(n, tmp);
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
    for (const char* k : {"endpoints", "services"}) {
      if (const OJson* v = o.get(k)) {
        if (!v->is_array()) fail_type(k, *v, "[]object");
        if (!v->empty()) throw DecodeError(std::string(k) + ": " + k + " are not carried by this kernel");
      }
    }
    auto inbounds = o.list("inbounds");
    for (size_t i = 0; i < inbounds.size(); ++i) c.inbounds.push_back(decode_inbound(*inbounds[i], index_path("inbounds", i), i));
    auto outbounds = o.list("outbounds");
    for (size_t i = 0; i < outbounds.size(); ++i)
      c.outbounds.push_back(decode_outbound(*outbounds[i], index_path("outbounds", i), i));
    if (const OJson* v = o.get("route")) c.route = decode_route(*v, "route");
    if (const OJson* v = o.get("experimental")) decode_experimental(*v, "experimental", c);
    o.finish();
  } catch (const DecodeError& e) {
    return LoadError{{}, prefix + e.what()};
  } catch (const Deprecated& d) {
    return LoadError{{d.feature + " is deprecated in 1.12.0 and will be removed in 1.14.0"},
                     "to continuing using this feature, set environment variable " + d.env + "=true"};
  }

  // Tags: empty ones count as their index.
  std::set<std::string> seen;
  for (auto& in : c.inbounds) {
    std::string t = in.tag.empty() ? std::to_string(in.index) : in.tag;
    if (!seen.insert(t).second) return LoadError{{}, prefix + "duplicate inbound tag: " + t};
  }
  seen.clear();
  for (auto& out : c.outbounds) {
    std::string t = out.tag.empty() ? std::to_string(out.index) : out.tag;
    if (!seen.insert(t).second) return LoadError{{}, prefix + "duplicate outbound/endpoint tag: " + t};
  }
  // An outbound that dials a host name needs a resolver when several DNS servers exist.
  if (c.dns.servers.size() >= 2 && c.route.default_domain_resolver.empty()) {
    for (auto& out : c.outbounds) {
      if (!out.server.empty() && out.detour.empty() && out.domain_resolvers.empty() && !is_ip_literal(out.server)) {
        const char* v = std::getenv("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER");
        if (v && std::string(v) == "true") break;
        return LoadError{{"missing `route.default_domain_resolver` or `domain_resolver` in dial fields is deprecated "
                          "in 1.12.0 and will be removed in 1.14.0"},
                         "to continuing using this feature, set environment variable "
                         "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"};
      }
    }
  }
  return c;
}

}  // namespace zephlin::kernel

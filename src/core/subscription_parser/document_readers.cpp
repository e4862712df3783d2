#include "core/subscription_parser/document_readers.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "core/subscription_parser/json_lookup.hpp"
#include "core/subscription_parser/node_fields.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;
using namespace detail;

struct TypeName {
  std::string_view written;
  std::string_view type;
};

constexpr std::array<TypeName, 15> kClashTypes{{
    {"ss", "shadowsocks"},
    {"shadowsocks", "shadowsocks"},
    {"vmess", "vmess"},
    {"vless", "vless"},
    {"trojan", "trojan"},
    {"hysteria", "hysteria"},
    {"hy1", "hysteria"},
    {"hysteria2", "hysteria2"},
    {"hy2", "hysteria2"},
    {"tuic", "tuic"},
    {"naive", "naive"},
    {"socks", "socks"},
    {"http", "http"},
    {"shadowtls", "shadowtls"},
    {"wireguard", "wireguard"},
}};
// Outbounds carry their type names without aliases.
constexpr std::array<std::string_view, 12> kOutboundTypes{
    "shadowsocks", "vmess", "vless", "trojan", "hysteria", "hysteria2",
    "tuic",        "naive", "socks", "http",   "shadowtls", "wireguard",
};

std::optional<std::string> clash_type(const Json& entry) {
  auto t = string_member(&entry, "type");
  if (!t) return std::nullopt;
  const std::string lower = util::text::to_lower(*t);
  for (const TypeName& e : kClashTypes)
    if (e.written == lower) return std::string(e.type);
  return std::nullopt;
}

std::optional<std::string> outbound_type(const Json& entry) {
  auto t = string_member(&entry, "type");
  if (!t) return std::nullopt;
  std::string lower = util::text::to_lower(*t);
  for (std::string_view e : kOutboundTypes)
    if (e == lower) return lower;
  return std::nullopt;
}

bool is_hysteria(std::string_view type) { return type == "hysteria" || type == "hysteria2"; }

// Server and port shared by both readers: no server, or a port outside 1..65535, makes the entry unusable.
bool read_endpoint(ProxyNode& n, const Json& entry, std::string_view port_key) {
  n.server = string_member(&entry, "server").value_or("");
  if (n.server.empty()) return false;
  n.port = 443;
  if (auto p = as_uint(member(&entry, port_key))) {
    auto usable = usable_port(*p);
    if (!usable) return false;
    n.port = *usable;
  }
  return true;
}

std::optional<ProxyNode> clash_entry(const Json& entry, std::string_view source) {
  if (!entry.is_object()) return std::nullopt;
  auto type = clash_type(entry);
  if (!type) return std::nullopt;
  ProxyNode n = new_node(std::move(*type), source);
  if (!read_endpoint(n, entry, "port")) return std::nullopt;
  auto name = string_member(&entry, "name");
  n.name = name && !name->empty() ? std::move(*name) : fallback_name(n.server, n.port);

  n.uuid = string_member(&entry, "uuid");
  n.password = string_member(&entry, "password");
  n.method = string_member(&entry, "cipher");
  n.flow = string_member(&entry, "flow");
  const Json* ws = object_member(&entry, "ws-opts");
  n.network = string_member(&entry, "network");
  if (!n.network && member(ws, "path") != nullptr) n.network = "ws";
  n.tls = as_bool(member(&entry, "tls"));
  n.sni = string_first(&entry, {"servername", "sni"});
  n.fingerprint = string_member(&entry, "client-fingerprint");
  n.path = string_member(ws, "path");
  if (!n.path) n.path = string_member(&entry, "path");
  n.serviceName = string_member(object_member(&entry, "grpc-opts"), "grpc-name");

  std::optional<Json> headers;
  if (const Json* h = object_member(ws, "headers")) {
    headers = Json::object();
    for (auto it = h->begin(); it != h->end(); ++it)
      if (it->is_string()) (*headers)[it.key()] = *it;
    n.headers = util::JsonValue(*headers);
  }
  if (const Json* r = object_member(&entry, "reality-opts")) {
    RealityConfig rc;
    rc.publicKey = string_first(r, {"public-key", "public_key"});
    rc.shortId = string_first(r, {"short-id", "short_id"});
    rc.spiderX = string_first(r, {"spider-x", "spider_x"});
    n.reality = std::move(rc);
  }
  if (is_hysteria(n.type)) {
    HysteriaConfig h;
    h.upMbps = as_u32(member(&entry, "up"));
    h.downMbps = as_u32(member(&entry, "down"));
    h.obfs = string_member(&entry, "obfs");
    h.obfsPassword = string_first(&entry, {"obfs-password", "obfs_password"});
    n.hysteria = std::move(h);
  }
  Json raw = entry;
  if (headers) raw["headers"] = std::move(*headers);
  n.raw = util::JsonValue(std::move(raw));
  return n;
}

std::optional<ProxyNode> outbound_entry(const Json& entry, std::string_view source) {
  if (!entry.is_object()) return std::nullopt;
  auto type = outbound_type(entry);
  if (!type) return std::nullopt;
  ProxyNode n = new_node(std::move(*type), source);
  if (!read_endpoint(n, entry, "server_port")) return std::nullopt;
  // The tag is the name the document's author gave; outbounds without one are named by address.
  auto tag = string_member(&entry, "tag");
  n.name = tag && !tag->empty() ? std::move(*tag) : fallback_name(n.server, n.port);

  n.uuid = string_member(&entry, "uuid");
  n.password = string_member(&entry, "password");
  n.method = string_member(&entry, "method");
  n.flow = string_member(&entry, "flow");
  if (const Json* t = object_member(&entry, "transport")) {
    n.network = string_member(t, "type");
    n.path = string_member(t, "path");
    n.serviceName = string_member(t, "service_name");
    if (const Json* h = member(t, "headers")) n.headers = util::JsonValue(*h);
  }
  if (const Json* tls = object_member(&entry, "tls")) {
    n.tls = as_bool(member(tls, "enabled"));
    n.sni = string_member(tls, "server_name");
    n.fingerprint = string_member(object_member(tls, "utls"), "fingerprint");
    if (const Json* r = object_member(tls, "reality")) {
      RealityConfig rc;
      rc.publicKey = string_member(r, "public_key");
      rc.shortId = string_member(r, "short_id");
      rc.spiderX = string_member(r, "spider_x");
      n.reality = std::move(rc);
    }
  }
  if (is_hysteria(n.type)) {
    HysteriaConfig h;
    h.upMbps = as_u32(member(&entry, "up_mbps"));
    h.downMbps = as_u32(member(&entry, "down_mbps"));
    if (const Json* o = object_member(&entry, "obfs")) {
      h.obfs = string_member(o, "type");
      h.obfsPassword = string_member(o, "password");
    }
    n.hysteria = std::move(h);
  }
  n.raw = util::JsonValue(entry);
  return n;
}

}  // namespace

std::vector<ProxyNode> clash_proxies_to_nodes(const std::vector<Json>& proxies, std::string_view source) {
  std::vector<ProxyNode> out;
  out.reserve(proxies.size());
  for (const Json& e : proxies)
    if (auto n = clash_entry(e, source)) out.push_back(std::move(*n));
  return out;
}

std::vector<ProxyNode> singbox_outbounds_to_nodes(const std::vector<Json>& outbounds, std::string_view source) {
  std::vector<ProxyNode> out;
  for (const Json& e : outbounds)
    if (auto n = outbound_entry(e, source)) out.push_back(std::move(*n));
  return out;
}

}  // namespace zephlin::subscription_parser

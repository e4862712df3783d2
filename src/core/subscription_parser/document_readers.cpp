#include "core/subscription_parser/document_readers.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "core/subscription_parser/json_lookup.hpp"
#include "core/subscription_parser/node_fields.hpp"
#include "util/json_limits.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;
using namespace detail;

struct TypeName {
  std::string_view written;
  std::string_view type;
};

constexpr std::array<TypeName, 16> kClashTypes{{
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
    {"socks5", "socks"},  // the Clash documents' own name of the type
    {"http", "http"},
    {"shadowtls", "shadowtls"},
    {"wireguard", "wireguard"},
}};
// Outbounds carry their type names without aliases.
constexpr std::array<std::string_view, 12> kOutboundTypes{
    "shadowsocks", "vmess", "vless", "trojan", "hysteria", "hysteria2",
    "tuic",        "naive", "socks", "http",   "shadowtls", "wireguard",
};
// Outbounds that route or group rather than reach a server: no node, and nothing to warn about.
constexpr std::array<std::string_view, 5> kNonServerOutbounds{"direct", "block", "dns", "selector", "urltest"};

// The entry named in a warning: its list, its place (from 1) and the name its author gave it.
std::string entry_label(std::string_view list, std::size_t index, const Json& entry, std::string_view name_key) {
  std::string s(list);
  s += " 第 ";
  s += std::to_string(index + 1);
  s += " 项";
  if (auto name = string_member(&entry, name_key); name && !name->empty()) {
    s += ' ';
    s += shown(*name);
  }
  return s;
}

// An entry by list and place; its label is made only when a warning needs it.
struct EntryRef {
  std::string_view list;
  std::size_t index;
  const Json& entry;
  std::string_view name_key;
  std::string label() const { return entry_label(list, index, entry, name_key); }
};

void warn(std::vector<std::string>* warnings, std::string text) {
  if (warnings != nullptr) warnings->push_back(std::move(text));
}

// Leaves an entry out, naming it and the reason.
bool skip(const EntryRef& at, std::vector<std::string>* warnings, std::string_view reason) {
  if (warnings != nullptr) warn(warnings, skipped(at.label(), reason));
  return false;
}

// Why an entry's type is not one the reader takes.
std::string type_reason(const Json& entry) {
  const Json* t = member(&entry, "type");
  if (t == nullptr) return "缺少类型";
  return "不支持的类型 " + shown(t->is_string() ? t->get_ref<const std::string&>() : util::dump_compact(*t));
}

std::optional<std::string> clash_type(const Json* type_member) {
  auto t = as_string(type_member);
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

bool is_non_server_outbound(const Json& entry) {
  auto t = string_member(&entry, "type");
  if (!t) return false;
  const std::string lower = util::text::to_lower(*t);
  for (std::string_view e : kNonServerOutbounds)
    if (e == lower) return true;
  return false;
}

bool is_hysteria(std::string_view type) { return type == "hysteria" || type == "hysteria2"; }
bool keeps_user_in_uuid(std::string_view type) { return type == "http" || type == "socks" || type == "naive"; }

// A string member that is not empty; an empty one counts as missing and lets the next key decide.
std::optional<std::string> non_empty_first(std::initializer_list<const Json*> members) {
  for (const Json* m : members) {
    if (m == nullptr || m->is_null() || (m->is_string() && m->get_ref<const std::string&>().empty())) continue;
    return as_string(m);
  }
  return std::nullopt;
}
std::optional<std::string> non_empty_first(const Json* obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Json* m = member(obj, k);
    if (m == nullptr || m->is_null() || (m->is_string() && m->get_ref<const std::string&>().empty())) continue;
    return as_string(m);
  }
  return std::nullopt;
}

// Documents read from YAML are weakly typed: a number may come as a text of digits ("port: '30807'").
// Missing or null gives the default; anything that is not a port in 1..65535 makes the entry unusable.
std::optional<std::uint16_t> read_port(const Json* v, std::string* why) {
  if (v == nullptr || v->is_null()) return std::uint16_t{443};
  std::optional<std::uint16_t> port;
  if (auto u = as_uint(v)) port = usable_port(*u);
  else if (v->is_string()) port = port_text(util::text::trim(v->get_ref<const std::string&>()));
  if (!port) *why = "端口 " + shown(v->is_string() ? v->get_ref<const std::string&>() : util::dump_compact(*v)) + " 无效";
  return port;
}

// Server and port shared by both readers: no server, or a port outside 1..65535, makes the entry unusable.
bool read_endpoint(ProxyNode& n, const Json* server, const Json* port_member, std::string* why) {
  n.server = as_string(server).value_or("");
  if (n.server.empty()) {
    *why = "缺少服务器地址";
    return false;
  }
  auto port = read_port(port_member, why);
  if (!port) return false;
  n.port = *port;
  return true;
}
bool read_endpoint(ProxyNode& n, const Json& entry, std::string_view port_key, std::string* why) {
  return read_endpoint(n, member(&entry, "server"), member(&entry, port_key), why);
}

// The members of a Clash entry the reader looks at, found in one walk of the entry rather than one
// lookup each (an entry is read for some thirty names, most of them absent).
class ClashMembers {
 public:
  enum Key {
    type, server, port, name, uuid, username, password, auth_str_dash, auth_str, cipher, flow, ws_opts,
    h2_opts, network, tls, servername, sni, client_fingerprint, path, grpc_opts, reality_opts, up, down, obfs,
    obfs_password_dash, obfs_password, ports, key_count
  };
  explicit ClashMembers(const Json& entry) {
    static constexpr std::array<std::string_view, key_count> kNames{
        "type",     "server",   "port",          "name",      "uuid",          "username",
        "password", "auth-str", "auth_str",      "cipher",    "flow",          "ws-opts",
        "h2-opts",  "network",  "tls",           "servername", "sni",          "client-fingerprint",
        "path",     "grpc-opts", "reality-opts", "up",        "down",          "obfs",
        "obfs-password", "obfs_password", "ports"};
    for (const auto& [key, value] : entry.get_ref<const Json::object_t&>())
      for (std::size_t k = 0; k < key_count; ++k)
        if (kNames[k].size() == key.size() && kNames[k][0] == key[0] && kNames[k] == key) {
          at_[k] = &value;
          break;
        }
  }
  const Json* operator[](Key k) const { return at_[k]; }
  const Json* object(Key k) const { return at_[k] != nullptr && at_[k]->is_object() ? at_[k] : nullptr; }
  std::optional<std::string> text(Key k) const { return as_string(at_[k]); }
  // Alternative names: the first one present decides, whatever its kind.
  std::optional<std::string> first_text(Key a, Key b) const { return as_string(at_[a] != nullptr ? at_[a] : at_[b]); }

 private:
  std::array<const Json*, key_count> at_{};
};

// A bandwidth member: a number, a text of digits, or a text with a unit. One that does not read stays
// absent and is named in a warning; the node still works without it.
std::optional<std::uint32_t> read_rate(const Json* v, BareRate bare, const EntryRef& at, std::string_view key,
                                       std::vector<std::string>* warnings) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (auto u = as_uint(v)) {
    if (bare == BareRate::mbps) {
      if (auto mbps = as_u32(v)) return mbps;
    } else if (auto mbps = rate_mbps(std::to_string(*u), bare)) {
      return mbps;
    }
  } else if (v->is_string()) {
    if (auto mbps = rate_mbps(v->get_ref<const std::string&>(), bare)) return mbps;
  }
  const std::string text = v->is_string() ? v->get_ref<const std::string&>() : util::dump_compact(*v);
  if (warnings != nullptr) warn(warnings, at.label() + "：" + std::string(key) + " " + shown(text) + " 无法读取，已忽略");
  return std::nullopt;
}

// "Host" of a transport: one host as a text, several as a list of texts.
std::optional<Json> host_header(const Json* host) {
  if (host == nullptr) return std::nullopt;
  if (host->is_string()) {
    if (host->get_ref<const std::string&>().empty()) return std::nullopt;
    return Json{{"Host", *host}};
  }
  if (!host->is_array()) return std::nullopt;
  Json list = Json::array();
  for (const Json& h : *host)
    if (h.is_string() && !h.get_ref<const std::string&>().empty()) list.push_back(h);
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return Json{{"Host", list[0]}};
  return Json{{"Host", std::move(list)}};
}

// The entry itself as raw: a reference into its document when there is one, else a copy.
util::JsonValue entry_raw(const util::JsonValue* document, const Json& entry) {
  return document != nullptr ? util::JsonValue(*document, entry) : util::JsonValue(entry);
}

// The raw of an entry whose transport headers were read: the entry with those headers in its "headers"
// member. Built on first read from the document the entry lies in, rather than a copy of each entry.
class EntryWithHeaders final : public util::JsonValue::Recipe {
 public:
  EntryWithHeaders(const util::JsonValue& document, const Json& entry, util::JsonValue headers)
      : document_(document), entry_(entry), headers_(std::move(headers)) {}
  // The headers are an object of texts, one level below the entry's own.
  bool nests_within(int levels) const override {
    return levels >= 2 && util::json_depth(entry_, levels + 1) <= levels;
  }

 protected:
  Json build() const override {
    Json raw = entry_;
    raw["headers"] = headers_.get();
    return raw;
  }

 private:
  util::JsonValue document_;  // keeps entry_ alive
  const Json& entry_;
  util::JsonValue headers_;
};

// Both readers fill a fresh node in its place in the list: a node is large, and a move of each would cost
// as much as much of the reading. False, with n partly filled, when the entry gives no node.
bool clash_entry(const util::JsonValue* document, const Json& entry, std::size_t index, std::string_view source,
                 std::vector<std::string>* warnings, ProxyNode& n) {
  const EntryRef at{"proxies", index, entry, "name"};
  if (!entry.is_object()) return skip(at, warnings, "不是节点条目");
  using K = ClashMembers;
  const ClashMembers m(entry);
  auto type = clash_type(m[K::type]);
  if (!type) return skip(at, warnings, type_reason(entry));
  start_node(n, std::move(*type), source);
  std::string why;
  if (!read_endpoint(n, m[K::server], m[K::port], &why)) return skip(at, warnings, why);
  auto name = m.text(K::name);
  n.name = name && !name->empty() ? std::move(*name) : fallback_name(n.server, n.port);

  n.uuid = m.text(K::uuid);
  if (!n.uuid && keeps_user_in_uuid(n.type)) n.uuid = m.text(K::username);
  n.password = m.text(K::password);
  if (!n.password && n.type == "hysteria") n.password = m.first_text(K::auth_str_dash, K::auth_str);
  n.method = m.text(K::cipher);
  n.flow = m.text(K::flow);
  const Json* ws = m.object(K::ws_opts);
  const Json* h2 = m.object(K::h2_opts);
  n.network = m.text(K::network);
  if (!n.network && member(ws, "path") != nullptr) n.network = "ws";
  n.tls = as_bool(m[K::tls]);
  n.sni = non_empty_first({m[K::servername], m[K::sni]});
  n.fingerprint = m.text(K::client_fingerprint);
  n.path = string_member(ws, "path");
  if (!n.path) n.path = string_member(h2, "path");
  if (!n.path) n.path = m.text(K::path);
  n.serviceName = string_first(m.object(K::grpc_opts), {"grpc-service-name", "grpc-name"});

  // Read ws headers also replace the raw entry's "headers" member.
  bool ws_headers = false;
  if (const Json* h = object_member(ws, "headers")) {
    Json headers = Json::object();
    for (auto it = h->begin(); it != h->end(); ++it)
      if (it->is_string()) headers[it.key()] = *it;
    n.headers = util::JsonValue(std::move(headers));
    ws_headers = true;
  } else if (auto host = host_header(member(h2, "host"))) {
    n.headers = util::JsonValue(std::move(*host));
  }
  if (const Json* r = m.object(K::reality_opts)) {
    RealityConfig rc;
    rc.publicKey = string_first(r, {"public-key", "public_key"});
    rc.shortId = string_first(r, {"short-id", "short_id"});
    rc.spiderX = string_first(r, {"spider-x", "spider_x"});
    n.reality = std::move(rc);
  }
  if (is_hysteria(n.type)) {
    HysteriaConfig h;
    h.upMbps = read_rate(m[K::up], BareRate::mbps, at, "up", warnings);
    h.downMbps = read_rate(m[K::down], BareRate::mbps, at, "down", warnings);
    h.obfs = m.text(K::obfs);
    h.obfsPassword = m.first_text(K::obfs_password_dash, K::obfs_password);
    // Version 1 has one obfuscation, and its "obfs" is that obfuscation's password.
    if (n.type == "hysteria" && h.obfs && !h.obfsPassword && !h.obfs->empty()) {
      h.obfsPassword = std::move(h.obfs);
      h.obfs = "xplus";
    }
    n.hysteria = std::move(h);
    if (auto ports = m.text(K::ports)) {
      if (auto list = port_list(*ports)) set_server_ports(n, list->ranges);
      else if (warnings != nullptr) warn(warnings, at.label() + "：ports " + shown(*ports) + " 无法读取，已忽略");
    }
  }
  if (ws_headers && document != nullptr) {
    n.raw = util::JsonValue(std::make_shared<const EntryWithHeaders>(*document, entry, *n.headers));
  } else if (ws_headers) {
    Json raw = entry;
    raw["headers"] = n.headers->get();
    n.raw = util::JsonValue(std::move(raw));
  } else {
    n.raw = entry_raw(document, entry);
  }
  return true;
}

bool outbound_entry(const util::JsonValue* document, const Json& entry, std::size_t index, std::string_view source,
                    std::vector<std::string>* warnings, ProxyNode& n) {
  const EntryRef at{"outbounds", index, entry, "tag"};
  if (!entry.is_object()) return skip(at, warnings, "不是出站条目");
  auto type = outbound_type(entry);
  if (!type) return is_non_server_outbound(entry) ? false : skip(at, warnings, type_reason(entry));
  start_node(n, std::move(*type), source);
  std::string why;
  if (!read_endpoint(n, entry, "server_port", &why)) return skip(at, warnings, why);
  // The tag is the name the document's author gave; outbounds without one are named by address.
  auto tag = string_member(&entry, "tag");
  n.name = tag && !tag->empty() ? std::move(*tag) : fallback_name(n.server, n.port);

  n.uuid = string_member(&entry, "uuid");
  if (!n.uuid && keeps_user_in_uuid(n.type)) n.uuid = string_member(&entry, "username");
  n.password = string_member(&entry, "password");
  if (!n.password && n.type == "hysteria") n.password = string_member(&entry, "auth_str");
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
    n.sni = non_empty_first(tls, {"server_name"});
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
    // The rate texts "up" and "down" win over the Mbps numbers, as in the kernel.
    const Json* up = member(&entry, "up");
    const Json* down = member(&entry, "down");
    h.upMbps = up != nullptr && !up->is_null() ? read_rate(up, BareRate::bytes_per_second, at, "up", warnings)
                                               : read_rate(member(&entry, "up_mbps"), BareRate::mbps, at, "up_mbps", warnings);
    h.downMbps = down != nullptr && !down->is_null()
                     ? read_rate(down, BareRate::bytes_per_second, at, "down", warnings)
                     : read_rate(member(&entry, "down_mbps"), BareRate::mbps, at, "down_mbps", warnings);
    if (const Json* o = object_member(&entry, "obfs")) {
      h.obfs = string_member(o, "type");
      h.obfsPassword = string_member(o, "password");
    } else if (auto text = string_member(&entry, "obfs"); text && !text->empty() && n.type == "hysteria") {
      // Version 1 writes the obfuscation password alone.
      h.obfs = "xplus";
      h.obfsPassword = std::move(text);
    }
    n.hysteria = std::move(h);
    if (const Json* ports = member(&entry, "server_ports")) {
      std::vector<std::string> ranges;
      if (ports->is_string()) ranges.push_back(ports->get_ref<const std::string&>());
      else if (ports->is_array())
        for (const Json& p : *ports)
          if (p.is_string()) ranges.push_back(p.get_ref<const std::string&>());
      if (!ranges.empty()) set_server_ports(n, ranges);
    }
  }
  n.raw = entry_raw(document, entry);
  return true;
}

}  // namespace

namespace {

std::vector<ProxyNode> clash_list(const util::JsonValue* document, const std::vector<Json>& proxies,
                                  std::string_view source, std::vector<std::string>* warnings) {
  std::vector<ProxyNode> out;
  out.reserve(proxies.size());
  for (std::size_t i = 0; i < proxies.size(); ++i)
    if (!clash_entry(document, proxies[i], i, source, warnings, out.emplace_back())) out.pop_back();
  return out;
}

std::vector<ProxyNode> outbound_list(const util::JsonValue* document, const std::vector<Json>& outbounds,
                                     std::string_view source, std::vector<std::string>* warnings) {
  std::vector<ProxyNode> out;
  out.reserve(outbounds.size());
  for (std::size_t i = 0; i < outbounds.size(); ++i)
    if (!outbound_entry(document, outbounds[i], i, source, warnings, out.emplace_back())) out.pop_back();
  return out;
}

}  // namespace

std::vector<ProxyNode> clash_proxies_to_nodes(const std::vector<Json>& proxies, std::string_view source,
                                              std::vector<std::string>* warnings) {
  return clash_list(nullptr, proxies, source, warnings);
}
std::vector<ProxyNode> clash_document_nodes(const util::JsonValue& document, const std::vector<Json>& proxies,
                                              std::string_view source, std::vector<std::string>* warnings) {
  return clash_list(&document, proxies, source, warnings);
}

std::vector<ProxyNode> singbox_outbounds_to_nodes(const std::vector<Json>& outbounds, std::string_view source,
                                                  std::vector<std::string>* warnings) {
  return outbound_list(nullptr, outbounds, source, warnings);
}
std::vector<ProxyNode> singbox_document_nodes(const util::JsonValue& document, const std::vector<Json>& outbounds,
                                                  std::string_view source, std::vector<std::string>* warnings) {
  return outbound_list(&document, outbounds, source, warnings);
}

void warn_endpoints(const std::vector<Json>& endpoints, std::vector<std::string>& warnings) {
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const Json& e = endpoints[i];
    std::string reason = "endpoint 不作为节点导入";
    if (auto t = string_member(&e, "type")) reason += "（" + *t + "）";
    warnings.push_back(skipped(entry_label("endpoints", i, e, "tag"), reason));
  }
}

}  // namespace zephlin::subscription_parser

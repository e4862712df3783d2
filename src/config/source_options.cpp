/*
 * Turns a node's raw JSON into SourceOptions by picking one translator for the shape of that JSON.
 * source_options asks form_of for the shape, then hands the node, the JSON or both to the matching
 * function, which fills the shared result: members in options, the two flags, or a refusal text.
 * The Clash and kernel translators copy unlisted members first and then adjust the copy, while the
 * vmess payload and link ones pick out known parameters one at a time. early_data_path stands
 * apart and works on a transport path alone.
 */
#include "config/source_options.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/text/unicode.hpp"
#include "util/json_member.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::config::outbound {
namespace {
using util::Json;

// The pointer refers into o, so it holds only while o lives unchanged. A value that is not an
// object has no members to find and gives null as well.
const Json* member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
std::optional<std::string> text(const Json& o, const char* key) { return util::text_member(o, key); }

// "h2,http/1.1" as ["h2", "http/1.1"]; empty parts dropped.
Json comma_list(std::string_view s) {
  // Made an array up front, so a text with nothing but commas gives [] and not null.
  Json list = Json::array();
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view part = util::text::trim(s.substr(0, comma));
    if (!part.empty()) list.push_back(std::string(part));
    // Has to come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return list;
}

bool truthy_text(const std::string& v) { return v == "1" || v == "true" || v == "True" || v == "TRUE"; }

// Reads a JSON number or a string of digits, so 64 and "64" give the same result. Negative
// numbers, fractions and numbers above 4294967295 give nothing.
std::optional<std::uint32_t> number_of(const Json& v) {
  // The range is checked before the cast; 4294967296 would otherwise turn into 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  // A Json built from a signed integer is stored as signed even when it is not negative, so the
  // unsigned test above misses it.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll)
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  if (v.is_string()) {
    if (auto n = util::text::parse_digits<std::uint32_t>(v.get_ref<const std::string&>())) return n;
  }
  return std::nullopt;
}

// The order of the tests matters. A kernel outbound with "server", "server_port" and "type" would
// also pass the Clash test, so the kernel marks are looked for first. An object that fits no
// earlier test, even an empty one, is read as link parameters.
RawForm form_of(const ProxyNode& n, const Json& raw) {
  if (!raw.is_object()) return RawForm::none;
  if (raw.contains("server_port") || raw.contains("tag")) return RawForm::kernel;
  if (raw.contains("server") && raw.contains("type")) return RawForm::clash;
  if (n.type == "vmess" && (raw.contains("add") || raw.contains("ps") || raw.contains("id") || raw.contains("v")))
    return RawForm::vmess_payload;
  return RawForm::link_query;
}

void put_transport(Json& opts, const char* key, Json value) {
  // operator[] creates a null member when there is none, and the next line makes an object of it.
  // A second call finds that object and adds to it, so early-data size and header name end up side
  // by side.
  Json& t = opts["transport"];
  if (!t.is_object()) t = Json::object();
  t[key] = std::move(value);
}

// Members of a Clash entry the translation reads itself or that only describe the entry.
const std::set<std::string_view> kClashOwn = {"ws-opts", "h2-opts", "http-opts", "network", "xudp", "ip-version",
                                              "benchmark-url", "benchmark-timeout", "encryption", "disable-sni",
                                              "token"};

void clash_options(const ProxyNode& n, const Json& raw, SourceOptions& out) {
  Json& o = out.options;
  // The copy comes first because later steps build on it: the xudp step looks for a copied
  // "packet-encoding", and the disable-sni step replaces a copied "tls".
  for (auto it = raw.begin(); it != raw.end(); ++it)
    if (!kClashOwn.count(it.key())) o[it.key()] = *it;
  // "network: http" is HTTP/1.1 header obfuscation over TCP, "h2" the HTTP/2 transport.
  if (auto net = text(raw, "network"); net && *net == "http") out.http_obfuscation = true;
  if (const Json* ws = member(raw, "ws-opts"); ws && ws->is_object()) {
    // Decided before early data is read, since an upgrade transport gets no early-data members.
    if (ws->value("v2ray-http-upgrade", false) == true) out.http_upgrade = true;
    if (const Json* ed = member(*ws, "max-early-data"))
      if (auto v = number_of(*ed); v && *v > 0 && !out.http_upgrade) {
        // With "max-early-data: 2048" and no header name, transport becomes {"max_early_data":
        // 2048, "early_data_header_name": "Sec-WebSocket-Protocol"}. A size of 0 writes neither
        // member.
        put_transport(o, "max_early_data", *v);
        put_transport(o, "early_data_header_name",
                      text(*ws, "early-data-header-name").value_or("Sec-WebSocket-Protocol"));
      }
  }
  // An explicit packet-encoding wins over the xudp switch.
  if (raw.value("xudp", false) == true && !o.contains("packet-encoding")) o["packet-encoding"] = "xudp";
  if (raw.value("disable-sni", false) == true) o["tls"] = Json{{"disable_sni", true}};
  if (auto t = text(raw, "token"); t && n.type == "tuic") out.refusal = "是 TUIC v4 节点（token），内核只支持 v5";
  // The hysteria, anytls and ssh options in the Clash spelling are read as extra options are.
  if (n.type == "shadowsocks")
    if (auto p = text(raw, "plugin");
        p && *p != "obfs" && *p != "obfs-local" && *p != "v2ray-plugin" && *p != "shadow-tls")
      out.refusal = "的插件 " + *p + " 内核不支持";
}

// Members of a kernel outbound the reader has made node fields of, or that this translation reads.
const std::set<std::string_view> kKernelOwn = {"type", "tag", "server", "server_port", "uuid", "password",
                                               "method", "flow", "transport", "tls", "obfs", "up", "down",
                                               "up_mbps", "down_mbps", "auth_str", "username", "detour",
                                               "domain_strategy", "domain_resolver"};

void kernel_options(const Json& raw, SourceOptions& out) {
  Json& o = out.options;
  for (auto it = raw.begin(); it != raw.end(); ++it)
    if (!kKernelOwn.count(it.key())) o[it.key()] = *it;
  if (const Json* tls = member(raw, "tls"); tls && tls->is_object() && tls->value("enabled", false) == true) {
    // Works on a copy, as raw belongs to the node. What is left after the erasures goes on:
    // {"enabled": true, "server_name": "a", "alpn": ["h2"]} becomes {"alpn": ["h2"]}, and if
    // nothing is left no "tls" is written.
    Json t = *tls;
    for (const char* k : {"enabled", "server_name", "utls", "reality"}) t.erase(k);
    if (!t.empty()) o["tls"] = std::move(t);
  }
  if (const Json* tr = member(raw, "transport"); tr && tr->is_object()) {
    // Same treatment as tls: {"type": "ws", "path": "/", "max_early_data": 2048} leaves
    // {"max_early_data": 2048}.
    Json t = *tr;
    for (const char* k : {"type", "path", "service_name", "headers"}) t.erase(k);
    if (!t.empty()) o["transport"] = std::move(t);
  }
  // kKernelOwn keeps detour out of the copy above, so it reaches the options only here, as text.
  if (auto d = text(raw, "detour")) o["detour"] = *d;
}

void vmess_payload_options(const ProxyNode& n, const Json& raw, SourceOptions& out) {
  Json& o = out.options;
  // Goes through number_of, so 0 and "0" both write alterId 0; an unreadable value writes nothing.
  if (const Json* aid = member(raw, "aid"))
    if (auto v = number_of(*aid)) o["alterId"] = *v;
  if (auto scy = text(raw, "scy"); scy && !scy->empty()) o["cipher"] = *scy;
  if (auto alpn = text(raw, "alpn"); alpn && !alpn->empty()) o["alpn"] = comma_list(*alpn);
  const std::string net = n.network.value_or("tcp");
  if ((net == "tcp" || net.empty()) && text(raw, "type") == std::optional<std::string>("http")) out.http_obfuscation = true;
  if (auto insecure = text(raw, "allowInsecure"); insecure && truthy_text(*insecure)) o["skip-cert-verify"] = true;
}

void link_options(const ProxyNode& n, const Json& raw, SourceOptions& out) {
  Json& o = out.options;
  auto param = [&](const char* k) { return text(raw, k); };
  // One truthy spelling is enough. A falsy one writes nothing, so "insecure=0" does not undo
  // "allowInsecure=1".
  for (const char* k : {"allowInsecure", "insecure", "allow_insecure", "skip-cert-verify"})
    if (auto v = param(k); v && truthy_text(*v)) o["skip-cert-verify"] = true;
  if (auto alpn = param("alpn"); alpn && !alpn->empty()) o["alpn"] = comma_list(*alpn);
  const std::string net = n.network.value_or("tcp");
  if ((net == "tcp" || net.empty()) && param("headerType") == std::optional<std::string>("http")) out.http_obfuscation = true;
  if (auto pe = param("packetEncoding"); pe && !pe->empty()) o["packet-encoding"] = *pe;
  if (n.type == "tuic") {
    if (auto v = param("congestion_control")) o["congestion-controller"] = *v;
    if (auto v = param("udp_relay_mode")) o["udp-relay-mode"] = *v;
    if (auto v = param("reduce_rtt"); v && truthy_text(*v)) o["reduce-rtt"] = true;
  }
  if (auto v = param("disable_sni"); v && truthy_text(*v)) o["tls"] = Json{{"disable_sni", true}};
  if (auto mport = param("mport"); mport && !mport->empty() && (n.type == "hysteria2" || n.type == "hysteria"))
    o["ports"] = *mport;
  if (auto ed = param("ed"))
    if (auto v = number_of(Json(*ed)); v && *v > 0 && net == "ws") {
      put_transport(o, "max_early_data", *v);
      put_transport(o, "early_data_header_name", param("eh").value_or("Sec-WebSocket-Protocol"));
    }
  // SIP002: "plugin=obfs-local;obfs=http;obfs-host=example.com".
  if (auto plugin = param("plugin"); plugin && !plugin->empty() && n.type == "shadowsocks") {
    // Split at the first ";" only: the example gives the name "obfs-local" and the options
    // "obfs=http;obfs-host=example.com", which stay one string. Without a ";" the options are
    // empty but still written.
    const auto semi = plugin->find(';');
    std::string name = plugin->substr(0, semi);
    std::string opts = semi == std::string::npos ? std::string() : plugin->substr(semi + 1);
    // Renamed before the check, so both spellings are accepted and written under one name.
    if (name == "simple-obfs") name = "obfs-local";
    if (name == "obfs-local" || name == "v2ray-plugin") {
      o["plugin"] = name;
      o["plugin-opts"] = opts;
    } else {
      out.refusal = "的插件 " + name + " 内核不支持";
    }
  }
}

}  // namespace

// Walks the query pair by pair, taking out "ed" and collecting the others in order:
// "/ws?a=1&ed=2048&b=2" gives "/ws?a=1&b=2" and 2048. When "ed" is repeated, the last readable
// value counts.
EarlyDataPath early_data_path(const std::string& path) {
  EarlyDataPath out{path, 0};
  const auto q = path.find('?');
  if (q == std::string::npos) return out;
  std::string rest = path.substr(q + 1), kept;
  std::string_view s = rest;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    if (pair.starts_with("ed=")) {
      // An "ed" that does not read as a number stays in the path like any other parameter.
      if (auto v = number_of(Json(std::string(pair.substr(3))))) out.max_early_data = *v;
      else (kept += kept.empty() ? "" : "&") += pair;
    } else if (!pair.empty()) {
      (kept += kept.empty() ? "" : "&") += pair;
    }
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  // Without a positive value the path goes back exactly as it came, so "/ws?ed=0" keeps its query.
  if (out.max_early_data == 0) return EarlyDataPath{path, 0};
  out.path = path.substr(0, q);
  if (!kept.empty()) out.path += "?" + kept;
  return out;
}

SourceOptions source_options(const ProxyNode& n) {
  SourceOptions out;
  // Checked before the double dereference below. A node without raw gets the defaults, the same
  // result as a raw that is not an object.
  if (!n.raw) return out;
  const Json& raw = **n.raw;
  out.form = form_of(n, raw);
  switch (out.form) {
    case RawForm::clash: clash_options(n, raw, out); break;
    case RawForm::kernel: kernel_options(raw, out); break;
    case RawForm::vmess_payload: vmess_payload_options(n, raw, out); break;
    case RawForm::link_query: link_options(n, raw, out); break;
    case RawForm::none: break;
  }
  return out;
}

}  // namespace zephlin::config::outbound

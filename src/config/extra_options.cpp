/*
 * Merges a node's free-form extra options into the outbound JSON already built from its own
 * fields. apply_extra_options walks the option object once and offers a key to a chain of handlers
 * by topic (TLS, dialling, credentials, Clash spellings, protocol, transport); the first to claim
 * it ends the search, and what none claims is tried against a table of plain copies before it is
 * reported. The handlers share one ExtraKeys state, which refers to the outbound and to the
 * warning list, so they edit the outbound in place. Type, flow, TLS and transport must be in the
 * outbound beforehand, because the handlers decide by them. UDP over TCP is settled after the
 * walk, since its two keys can come in either order.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/outbound.hpp"
#include "config/outbound_parts.hpp"
#include "util/json_member.hpp"
#include "util/text/base64.hpp"

// A node's extra options passed through to its outbound, each checked against the keys the kernel
// takes for the node's type.
namespace zephlin::config::outbound {

// Appends to out without clearing it. A mixed array returns false with the texts before the bad
// element already added, so use out only on true. An empty array returns true and adds nothing; a
// caller that needs at least one text must test for that itself, as pins_ok does.
bool texts_of(const Json& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return true;
  }
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!e.is_string()) return false;
    out.push_back(e.get<std::string>());
  }
  return true;
}

// Standard padded base64, as the kernel decodes it.
std::optional<std::string> std_base64(std::string_view text) {
  util::text::Base64Options o;
  o.padding = util::text::Base64Padding::required;
  auto d = util::text::base64_decode(text, o);
  if (!d.ok()) return std::nullopt;
  return *d;
}

namespace {

// The kernel's outbound TLS keys (naive takes only a few of them, see below).
const std::set<std::string_view> kTlsKeys = {
    "enabled", "disable_sni", "server_name", "insecure", "alpn", "min_version", "max_version", "cipher_suites",
    "curve_preferences", "certificate", "certificate_path", "certificate_public_key_sha256", "client_certificate",
    "client_certificate_path", "client_key", "client_key_path", "fragment", "fragment_fallback_delay",
    "record_fragment", "ech", "utls", "reality"};
const std::set<std::string_view> kNaiveTlsKeys = {"enabled", "server_name", "certificate", "certificate_path", "ech"};

// Holds references and a view, so it must not outlive the apply_extra_options call that makes it.
// The outbound is edited through o while warnings collect on the side; a warning never stops the
// walk.
struct Extra {
  Json& o;
  std::string_view name;
  std::vector<std::string>& warnings;
  std::string type() const { return o.value("type", std::string()); }
  void warn(const std::string& what) { warnings.push_back("节点「" + std::string(name) + "」" + what); }
  void unknown(const std::string& key) { warn("的选项「" + key + "」内核不认识，已略过"); }
  // Gives null both when "tls" is absent and when it is not an object, so callers need one test.
  // The pointer goes into the live outbound: ask again after adding or replacing members instead
  // of keeping it.
  Json* tls() {
    auto it = o.find("tls");
    return it != o.end() && it->is_object() ? &*it : nullptr;
  }
};

// Keys the node's own fields already carry, or that only describe the Clash entry itself.
const std::set<std::string_view> kAlreadyRead = {
    "tag",      "sni",        "type",      "name",     "port",         "server",       "server_port",
    "servername", "grpc-opts", "h2-opts",  "reality-opts", "protocol",     "protocolparam",
    "obfs-password", "obfs_password", "obfs", "up", "down", "flow", "method", "client-fingerprint-ref"};

// Clash and kernel multiplex options in the kernel's form; nothing when the value is no object.
std::optional<Json> kernel_multiplex(const Json& v, Extra& x) {
  // Starts from an empty object and copies over what passes, so an unknown key can't reach the
  // kernel. An object with nothing usable still yields an empty object, not nullopt.
  if (!v.is_object()) return std::nullopt;
  Json m = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string k = it.key();
    // Both spellings meet here: "max-connections" and "max_connections" are handled as one key.
    // Warnings below still quote the key as the user wrote it.
    std::replace(k.begin(), k.end(), '-', '_');
    if (k == "enabled" || k == "padding") {
      if (it->is_boolean()) m[k] = *it;
    } else if (k == "protocol") {
      // The empty text is accepted and kept; for enabled multiplexing it is replaced by smux at
      // the end. A refused protocol is not copied, so with multiplexing enabled it ends as smux
      // too.
      if (it->is_string() && one_of(it->get<std::string>(), {"", "h2mux", "smux", "yamux"})) m[k] = *it;
      else x.warn("的多路复用协议不被内核支持，已略过");
    } else if (k == "max_connections" || k == "min_streams" || k == "max_streams") {
      if (it->is_number_integer()) m[k] = *it;
    } else if (k == "brutal" || k == "brutal_opts") {
      if (!it->is_object()) continue;
      Json b = Json::object();
      for (auto bt = it->begin(); bt != it->end(); ++bt) {
        std::string bk = bt.key();
        // The short Clash names become the kernel's before the kind test, so "up": 50 is stored as
        // "up_mbps": 50. A text such as "50 Mbps" is no integer and is dropped, which the
        // bandwidth test below then sees as 0.
        if (bk == "up") bk = "up_mbps";
        if (bk == "down") bk = "down_mbps";
        if (bk == "enabled" && bt->is_boolean()) b[bk] = *bt;
        else if ((bk == "up_mbps" || bk == "down_mbps") && bt->is_number_integer()) b[bk] = *bt;
      }
      // Both directions need at least 1. With enabled true, up 50 and no down, the missing value
      // reads as 0, so brutal is switched off with a warning while the rest of the multiplex
      // options stay.
      if (b.value("enabled", false) && !(b.value("up_mbps", 0) >= 1 && b.value("down_mbps", 0) >= 1)) {
        x.warn("的 brutal 带宽不足 1 Mbps，已关闭 brutal");
        b["enabled"] = false;
      }
      m["brutal"] = std::move(b);
    } else {
      x.warn("的多路复用选项「" + it.key() + "」内核不认识，已略过");
    }
  }
  // Runs after the loop because "protocol" may come before or after "enabled". Disabled
  // multiplexing gets no protocol filled in.
  if (m.value("enabled", false) && (!m.contains("protocol") || m["protocol"] == "")) m["protocol"] = "smux";
  return m;
}

// "1000-2000,3000" (Clash) to the kernel's ["1000:2000", "3000:3000"].
std::optional<Json> server_ports(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  Json list = Json::array();
  std::string_view s = v.get_ref<const std::string&>();
  // Takes one comma-separated part per round. For "1000-2000,3000" the first round leaves "3000"
  // in s; the second finds no comma, takes the whole rest and empties s, which ends the loop.
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string part(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    // Skips the gaps left by doubled or leading commas. A text made of commas alone gives an empty
    // list and so nullopt.
    if (part.empty()) continue;
    std::replace(part.begin(), part.end(), '-', ':');
    // A single port becomes a range of itself: "3000" turns into "3000:3000". The dash must
    // already be a colon here, or a real range would be doubled as well.
    if (part.find(':') == std::string::npos) part += ":" + part;
    list.push_back(part);
  }
  if (list.empty()) return std::nullopt;
  return list;
}

// Clash plugin options as the kernel's SIP003 text.
std::optional<std::pair<std::string, std::string>> ss_plugin(const Json& plugin, const Json* opts) {
  if (!plugin.is_string()) return std::nullopt;
  const std::string p = plugin.get<std::string>();
  // Reads one plugin option as text. Missing options, false and values of other kinds all come
  // back empty, so callers can test for empty alone; true comes back as "true", which the tls test
  // below relies on.
  auto opt = [&](const char* k) -> std::string {
    if (!opts || !opts->is_object()) return "";
    auto it = opts->find(k);
    if (it == opts->end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "";
    return "";
  };
  // Options given as text are taken to be in SIP003 form already and pass unchanged, whatever the
  // plugin. Only the Clash name "obfs" is turned into "obfs-local".
  if (opts && opts->is_string()) return std::make_pair(p == "obfs" ? "obfs-local" : p, opts->get<std::string>());
  if (p == "obfs" || p == "obfs-local") {
    // A missing mode falls back to http. Mode tls with host h gives "obfs=tls;obfs-host=h"; no
    // options at all give "obfs=http".
    std::string text = "obfs=" + (opt("mode").empty() ? std::string("http") : opt("mode"));
    if (!opt("host").empty()) text += ";obfs-host=" + opt("host");
    return std::make_pair(std::string("obfs-local"), text);
  }
  if (p == "v2ray-plugin") {
    // Path /x with tls true and no mode gives "mode=websocket;path=/x;tls". The tls flag is a bare
    // word without a value and is left out when the option is false.
    std::string text = "mode=" + (opt("mode").empty() ? std::string("websocket") : opt("mode"));
    if (!opt("host").empty()) text += ";host=" + opt("host");
    if (!opt("path").empty()) text += ";path=" + opt("path");
    if (opt("tls") == "true") text += ";tls";
    return std::make_pair(p, text);
  }
  // A plugin not handled above, with options missing or not given as text, has no known
  // translation; protocol_option then warns and writes neither plugin key.
  return std::nullopt;
}

// Kernel options copied as they are, by type ("" = every type that runs), when their value has the kind
// the kernel reads.
enum class Kind { text, boolean, integer, texts };
// One row of the pass-through table: a kernel key, the outbound type it belongs to and the kind of
// value it needs.
struct Passed {
  std::string_view type, key;
  Kind kind;
};
// Only consulted for keys no handler claimed, so a row for a claimed key would have no effect.
// Keys are in the kernel's spelling and match exactly; the Clash spellings of some of them are
// translated in clash_spelling and protocol_option. To let another option through unchanged, add a
// row here.
constexpr Passed kPassed[] = {
    {"", "connect_timeout", Kind::text},         {"", "udp_fragment", Kind::boolean},
    {"hysteria", "auth", Kind::text},            {"hysteria", "recv_window_conn", Kind::integer},
    {"hysteria", "recv_window", Kind::integer},  {"hysteria", "disable_mtu_discovery", Kind::boolean},
    {"hysteria2", "brutal_debug", Kind::boolean}, {"tuic", "udp_over_stream", Kind::boolean},
    {"tuic", "heartbeat", Kind::text},           {"anytls", "idle_session_check_interval", Kind::text},
    {"anytls", "idle_session_timeout", Kind::text}, {"anytls", "min_idle_session", Kind::integer},
    {"ssh", "private_key", Kind::texts},         {"ssh", "private_key_path", Kind::text},
    {"ssh", "private_key_passphrase", Kind::text}, {"ssh", "host_key", Kind::texts},
    {"ssh", "host_key_algorithms", Kind::texts}, {"ssh", "client_version", Kind::text},
    {"naive", "insecure_concurrency", Kind::integer}, {"naive", "quic", Kind::boolean},
    {"naive", "quic_congestion_control", Kind::text},
};
// The result points into the constant table and stays valid; null means the key is not passed for
// this type. A known key on the wrong type, such as "heartbeat" on an ssh node, therefore ends as
// an unknown option.
const Passed* passed(std::string_view type, std::string_view key) {
  for (const Passed& p : kPassed)
    if (p.key == key && (p.type.empty() || p.type == type)) return &p;
  return nullptr;
}
// Judges the kind only, not the range or the meaning. Integer accepts signed and unsigned numbers
// but not 3.0, and texts accepts a single text, a list of texts or an empty list.
bool kind_fits(const Json& v, Kind k) {
  switch (k) {
    case Kind::text: return v.is_string();
    case Kind::boolean: return v.is_boolean();
    case Kind::integer: return v.is_number_integer();
    case Kind::texts:
      return v.is_string() || (v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); }));
  }
  return false;
}

// Transport options beyond type, path, service name and headers, by transport type.
bool transport_takes(std::string_view type, std::string_view key) {
  // A transport type not named here takes no further options, so transport_option copies nothing
  // for it.
  if (type == "http") return one_of(key, {"host", "method", "idle_timeout", "ping_timeout"});
  if (type == "ws") return one_of(key, {"max_early_data", "early_data_header_name"});
  if (type == "grpc") return one_of(key, {"idle_timeout", "ping_timeout", "permit_without_stream"});
  if (type == "httpupgrade") return key == "host";
  return false;
}

// Vision splices the inner TLS stream onto the connection; a multiplexed connection has none to splice.
bool vision(const Json& o) {
  // Any non-empty flow on a vless outbound counts. The flow comes from the node's fields, since
  // the "flow" key is skipped as already read, so the answer does not depend on the order of the
  // extra options.
  auto f = o.find("flow");
  return o.value("type", "") == "vless" && f != o.end() && f->is_string() && !f->get_ref<const std::string&>().empty();
}

// One option key after another, with what earlier keys of the same node said.
struct ExtraKeys {
  // References to what apply_extra_options holds on its stack; the members below them are what one
  // key leaves behind for another.
  Json& o;
  const Json& extra;
  Extra& x;
  const std::string& t;
  // Starts true when the outbound already has a network, and turns true when a usable "network"
  // option is read. It keeps "udp": false from overriding an explicit choice.
  bool has_network = false;
  // Unset means the option was not given, which differs from an explicit false: false is still
  // written to the outbound after the walk.
  std::optional<bool> uot;
  std::optional<std::int64_t> uot_version;
};

// One bad pin refuses the whole list, and an empty list is refused too. A SHA-256 digest has 32
// bytes, which is 44 characters of padded base64.
bool pins_ok(const Json& v) {
  std::vector<std::string> pins;
  if (!texts_of(v, pins) || pins.empty()) return false;
  for (const std::string& p : pins) {
    auto d = std_base64(p);
    if (!d || d->size() != 32) return false;
  }
  return true;
}

// One PEM block of type "ECH CONFIGS" (lines of base64 between its markers), as the kernel reads it.
bool ech_configs_pem(const std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN ECH CONFIGS-----", kEnd = "-----END ECH CONFIGS-----";
  const auto b = text.find(kBegin);
  if (b == std::string::npos) return false;
  // The end marker is searched for only behind the begin marker, so an end marker standing earlier
  // in the text does not match.
  const auto e = text.find(kEnd, b + kBegin.size());
  if (e == std::string::npos) return false;
  std::string body;
  // Line breaks, spaces and tabs are dropped so that base64 spread over several lines decodes as
  // one text. Other stray characters stay in and are left for the decoder to judge.
  for (char c : std::string_view(text).substr(b + kBegin.size(), e - b - kBegin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  auto d = std_base64(body);
  return d && !d->empty();
}

// A client's ECH options: what the kernel refuses is left out and said.
std::optional<Json> client_ech(const Json& v, Extra& x) {
  if (!v.is_object()) {
    x.warn("的 ECH 设置不是对象，已略过");
    return std::nullopt;
  }
  Json e = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    if (k == "enabled" || k == "config_path" || k == "query_server_name") {
      e[k] = *it;
    } else if (k == "config") {
      std::vector<std::string> lines;
      // A list of lines is joined with line breaks for the check, so one text and a list of PEM
      // lines are judged alike. What gets stored is the value in its original shape.
      if (texts_of(*it, lines) && ech_configs_pem([&] {
            std::string all;
            for (const auto& l : lines) all += l + "\n";
            return all;
          }()))
        e[k] = *it;
      else
        x.warn("的 ECH 配置不是 PEM 格式的「ECH CONFIGS」，已不用 ECH");
    } else if (k == "key" || k == "key_path") {
      x.warn("的 ECH 私钥（" + k + "）只属于服务端，已略过");
    } else if (k == "pq_signature_schemes_enabled" || k == "dynamic_record_sizing_disabled") {
      // Warns only when the removed option was switched on; false asks for nothing and is dropped
      // silently.
      if (*it == true) x.warn("的 ECH 选项「" + k + "」内核已移除，已略过");
    } else {
      x.warn("的 ECH 选项「" + k + "」内核不支持，已略过");
    }
  }
  // Asked for without a configuration to use and none to look up: the kernel queries DNS for one.
  if (v.contains("config") && !e.contains("config") && !e.contains("config_path")) return std::nullopt;
  // Reached as well when no configuration was given at all, so a bare "enabled": true is kept. A
  // refused "config" gets here only if a "config_path" can stand in for it.
  return e;
}

// TLS: certificate checks, fingerprints, ALPN and the "tls" object itself. True when the key is one of these.
bool tls_option(ExtraKeys& c, const std::string& k, const Json& v) {
  Json& o = c.o;
  Extra& x = c.x;
  const std::string& t = c.t;
  if (k == "skip-cert-verify" || k == "skipCertVerify" || k == "scv" || k == "insecure") {
    // Changes a TLS object that exists but never starts one: on a node without TLS the key is
    // consumed silently. For naive, only a request to skip the check is worth a warning.
    if (Json* tls = x.tls(); tls && v.is_boolean() && t != "naive") (*tls)["insecure"] = v;
    else if (v == true && t == "naive") x.warn("不能跳过证书校验（内核的 naive 不支持），已略过");
    return true;
  }
  if (k == "client-fingerprint" || k == "fingerprint-utls") {
    Json* tls = x.tls();
    // QUIC types and naive take no uTLS fingerprint here, so the key is consumed without a
    // warning.
    if (!tls || is_quic(t) || t == "naive" || !v.is_string()) return true;
    if (kUtlsFingerprints.count(v.get<std::string>()))
      (*tls)["utls"] = Json{{"enabled", true}, {"fingerprint", v}};
    else
      x.warn("的 TLS 指纹 " + v.get<std::string>() + " 内核不认识，已略过");
    return true;
  }
  if (k == "alpn") {
    Json* tls = x.tls();
    if (!tls || t == "naive") return true;
    // A single protocol is wrapped, so "h3" becomes ["h3"]. A list that holds anything but texts
    // is ignored.
    if (v.is_string()) (*tls)["alpn"] = Json::array({v});
    else if (v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })) (*tls)["alpn"] = v;
    return true;
  }
  if (k == "fingerprint") {
    x.warn("的证书指纹校验内核不支持，已略过");
    return true;
  }
  if (k == "tls") {
    if (!takes_tls(t)) return true;
    // A plain true turns TLS on only where there is none, keeping an object built from the node's
    // fields. A plain false does not remove it.
    if (v == true && !x.tls()) o["tls"] = Json{{"enabled", true}};
    if (!v.is_object()) return true;
    // Options for a TLS the node does not use are no reason to start one.
    if (!x.tls() && v.value("enabled", false) != true) return true;
    if (!x.tls()) o["tls"] = Json::object();
    Json& tls = o["tls"];
    // The allowed keys depend on the type. Values given here overwrite those set from the node's
    // fields, apart from the ones that fail their own check below.
    const auto& keys = t == "naive" ? kNaiveTlsKeys : kTlsKeys;
    for (auto tt = v.begin(); tt != v.end(); ++tt) {
      if (!keys.count(tt.key())) {
        x.warn("的 TLS 选项「" + tt.key() + "」内核不支持，已略过");
      } else if (tt.key() == "ech") {
        if (auto e = client_ech(*tt, x)) tls["ech"] = std::move(*e);
      } else if (tt.key() == "certificate_public_key_sha256") {
        if (pins_ok(*tt)) tls[tt.key()] = *tt;
        else x.warn("的证书公钥指纹（certificate_public_key_sha256）不是 32 字节的 base64，已略过");
      } else {
        tls[tt.key()] = *tt;
      }
    }
    // The kernel takes a pinned public key or a certificate to trust, never both.
    if (tls.contains("certificate_public_key_sha256") && (tls.contains("certificate") || tls.contains("certificate_path"))) {
      // Tested after the loop, so the order of the keys does not matter and a certificate already
      // in the outbound counts. The certificate wins and the pin goes.
      tls.erase("certificate_public_key_sha256");
      x.warn("的证书公钥指纹与自带证书不能同用，已略过指纹");
    }
    return true;
  }
  return false;
}

// How the connection is dialled: network, UDP relaying, TCP options, multiplexing, detours. True when the key is one of these.
bool dial_option(ExtraKeys& c, const std::string& k, const Json& v) {
  Json& o = c.o;
  Extra& x = c.x;
  const std::string& t = c.t;
  if (k == "udp") {
    // Only fills a gap: an explicit "network" wins in either order, because has_network blocks
    // this when it came first and its own branch overwrites this when it comes later.
    if (v == false && one_of(t, {"shadowsocks", "trojan", "socks", "vmess", "vless"}) && !c.has_network)
      o["network"] = "tcp";
    return true;
  }
  if (k == "network") {
    // In the Clash vocabulary "network" names the transport, which the node's fields carry.
    if (v.is_string() && one_of(v.get<std::string>(), {"tcp", "udp"}) && takes_network(t)) {
      o["network"] = v;
      c.has_network = true;
    }
    return true;
  }
  if (k == "udp-over-tcp" || k == "udp_over_tcp") {
    // The boolean form waits in the shared state for a possible version. The object form is
    // complete and is written at once, though a boolean spelling in the same node replaces it at
    // the end.
    if (v.is_boolean()) c.uot = v.get<bool>();
    else if (v.is_object() && takes_uot(t)) o["udp_over_tcp"] = v;
    return true;
  }
  if (k == "udp-over-tcp-version") {
    if (v.is_number_integer()) c.uot_version = v.get<std::int64_t>();
    return true;
  }
  if (k == "packet-encoding" || k == "packet_encoding") {
    if ((t == "vmess" || t == "vless") && v.is_string() && one_of(v.get<std::string>(), {"", "packetaddr", "xudp"}))
      o["packet_encoding"] = v;
    else if (t == "vmess" || t == "vless")
      x.warn("的 packet-encoding 内核不支持，已略过");
    return true;
  }
  if (k == "tfo" || k == "tcp_fast_open" || k == "fast-open") {
    // Not set for anytls; the key still counts as handled, so no unknown-option warning follows.
    if (v.is_boolean() && t != "anytls") o["tcp_fast_open"] = v;
    return true;
  }
  if (k == "mptcp" || k == "tcp_multi_path") {
    if (v.is_boolean()) o["tcp_multi_path"] = v;
    return true;
  }
  if (k == "interface-name" || k == "bind_interface") {
    if (v.is_string()) o["bind_interface"] = v;
    return true;
  }
  if (k == "routing-mark" || k == "routing_mark") {
    if (v.is_number_integer()) o["routing_mark"] = v;
    return true;
  }
  if (k == "multiplex" || k == "smux") {
    if (!takes_multiplex(t)) return true;
    // Decided before the options are read, so a Vision node gets a warning only if multiplexing
    // was really enabled, and no warnings about single options.
    if (vision(o)) {
      if (v.is_object() && v.value("enabled", false) == true) x.warn("的 Vision 流控不能与多路复用同用，已不用多路复用");
      return true;
    }
    // Replaces a multiplex object as a whole instead of merging, so with both spellings present
    // the later one counts.
    if (auto m = kernel_multiplex(v, x)) o["multiplex"] = std::move(*m);
    return true;
  }
  return false;
}

// Who the node logs in as. True when the key is one of these.
bool credential_option(ExtraKeys& c, const std::string& k, const Json& v) {
  Json& o = c.o;
  const std::string& t = c.t;
  if (k == "username") {
    // For ssh the login name goes under "user", not "username". Other types that take no username
    // drop it silently.
    if (takes_username(t) && v.is_string()) o["username"] = v;
    else if (t == "ssh" && v.is_string()) o["user"] = v;
    return true;
  }
  if (k == "user" && t == "ssh") {
    if (v.is_string()) o["user"] = v;
    return true;
  }
  if (k == "password") {
    if (!v.is_string()) return true;
    // A hysteria password is stored as "auth_str", the same member the auth-str option fills.
    if (t == "hysteria") o["auth_str"] = v;
    else if (takes_password(t)) o["password"] = v;
    return true;
  }
  if (k == "auth-str" || k == "auth_str") {
    if (t == "hysteria" && v.is_string()) o["auth_str"] = v;
    return true;
  }
  if (k == "uuid") {
    if (takes_uuid(t) && v.is_string()) o["uuid"] = v;
    return true;
  }
  if (k == "headers") {
    if (t == "http" && kernel_headers(v)) o["headers"] = v;
    return true;
  }
  return false;
}

// A duration the Clash spelling gives in seconds.
std::optional<Json> seconds_of(const Json& v) {
  // The number 30 becomes "30s", while a text is taken as a finished duration. Negative and
  // fractional numbers give nullopt, so the option stays unset.
  if (v.is_number_unsigned()) return Json(std::to_string(v.get<std::uint64_t>()) + "s");
  if (v.is_string()) return v;
  return std::nullopt;
}

// Options in the Clash spelling of the kernel options they are: ssh keys, hysteria windows, anytls
// sessions, an http node's path, websocket early data. True when the key is one of these.
bool clash_spelling(ExtraKeys& c, const std::string& k, const Json& v) {
  Json& o = c.o;
  Extra& x = c.x;
  const std::string& t = c.t;
  if (k == "host-key" || k == "host-key-algorithms") {
    std::vector<std::string> list;
    // The result is stored as a list even for one text, so a single host key becomes a one-element
    // array.
    if (t == "ssh" && texts_of(v, list)) o[k == "host-key" ? "host_key" : "host_key_algorithms"] = list;
    else if (t == "ssh") x.warn("的「" + k + "」不是文本，已略过");
    return true;
  }
  if (k == "private-key" || k == "private-key-passphrase" || k == "client-version") {
    if (t != "ssh") return true;
    if (!v.is_string()) {
      x.warn("的「" + k + "」不是文本，已略过");
      return true;
    }
    const std::string& text = v.get_ref<const std::string&>();
    // Clash takes the key itself or the path of its file.
    if (k == "private-key") o[text.find("-----BEGIN") != std::string::npos ? "private_key" : "private_key_path"] = v;
    else o[k == "client-version" ? "client_version" : "private_key_passphrase"] = v;
    return true;
  }
  if (k == "recv-window-conn" || k == "recv-window") {
    if (t == "hysteria" && v.is_number_unsigned()) o[k == "recv-window" ? "recv_window" : "recv_window_conn"] = v;
    return true;
  }
  if (k == "disable-mtu-discovery") {
    if (t == "hysteria" && v.is_boolean()) o["disable_mtu_discovery"] = v;
    return true;
  }
  if (k == "idle-session-check-interval" || k == "idle-session-timeout") {
    if (t != "anytls") return true;
    if (auto d = seconds_of(v)) o[k == "idle-session-timeout" ? "idle_session_timeout" : "idle_session_check_interval"] = *d;
    return true;
  }
  if (k == "min-idle-session") {
    if (t == "anytls" && v.is_number_integer()) o["min_idle_session"] = v;
    return true;
  }
  if (k == "path" && t == "http") {
    if (v.is_string()) o["path"] = v;
    return true;
  }
  // From here on the keys concern the transport. ws is null unless the node's fields chose a
  // WebSocket transport, and both tr and ws point into the outbound, so nothing may be added to
  // the outbound itself while they are in use.
  auto tr = o.find("transport");
  Json* ws = tr != o.end() && tr->is_object() && tr->value("type", "") == "ws" ? &*tr : nullptr;
  auto early = [&](const Json& n, const Json* header) {
    // The range is checked before the transport, so a bad number is reported even on a node
    // without WebSocket.
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 0xFFFFFFFFull) return x.warn("的 max-early-data 不是 32 位无符号整数，已略过");
    if (!ws) return;
    // Zero means no early data, so neither the size nor a header name is written.
    if (n.get<std::uint64_t>() == 0) return;
    (*ws)["max_early_data"] = n;
    // A header name already on the transport is kept. Otherwise the one given beside the size is
    // used, with the usual WebSocket header as the fallback.
    if (!ws->contains("early_data_header_name"))
      (*ws)["early_data_header_name"] = util::text_or(header, "Sec-WebSocket-Protocol");
  };
  if (k == "max-early-data") {
    // The header name is looked up in the whole option object, so it is found no matter which of
    // the two keys the walk reaches first.
    auto h = c.extra.find("early-data-header-name");
    early(v, h == c.extra.end() ? nullptr : &*h);
    return true;
  }
  if (k == "early-data-header-name") {
    // A header name without "max-early-data" is dropped, as it has no early data to carry.
    if (ws && v.is_string() && c.extra.contains("max-early-data")) (*ws)["early_data_header_name"] = v;
    return true;
  }
  if (k == "ws-opts") {
    // The node's fields carry the path and the headers; what they cannot hold is read here.
    if (!v.is_object()) return true;
    // The transport is rebuilt as a new object holding just path, headers and host, which sheds
    // WebSocket-only members such as max_early_data. It also accepts a transport that is already
    // an HTTP upgrade.
    if (tr != o.end() && tr->is_object() && v.value("v2ray-http-upgrade", false) == true &&
        (ws || tr->value("type", "") == "httpupgrade")) {
      Json up = {{"type", "httpupgrade"}};
      for (const char* key : {"path", "headers", "host"})
        if (tr->contains(key)) up[key] = (*tr)[key];
      // HTTP upgrade names its host on its own, as Build::transport writes it.
      if (auto h = up.find("headers"); h != up.end() && h->is_object() && h->contains("Host") && (*h)["Host"].is_string()) {
        // A host already set wins over the Host header, but the header is removed either way so
        // that the name is not given twice. It must be copied before the erase below, and an
        // emptied headers object goes as well.
        if (!up.contains("host")) up["host"] = (*h)["Host"];
        h->erase("Host");
        if (h->empty()) up.erase("headers");
      }
      *tr = std::move(up);
      return true;
    }
    if (!ws) return true;
    // Path and headers fill gaps only; what the node's fields set stays in place.
    if (auto p = v.find("path"); p != v.end() && p->is_string() && !ws->contains("path")) (*ws)["path"] = *p;
    if (auto h = v.find("headers"); h != v.end() && kernel_headers(*h) && !ws->contains("headers")) (*ws)["headers"] = *h;
    if (auto n = v.find("max-early-data"); n != v.end()) {
      auto h = v.find("early-data-header-name");
      early(*n, h == v.end() ? nullptr : &*h);
    }
    return true;
  }
  return false;
}

// Options of one protocol: vmess, tuic, hysteria, socks and shadowtls versions, shadowsocks plugins. True when the key is one of these.
bool protocol_option(ExtraKeys& c, const std::string& k, const Json& v) {
  Json& o = c.o;
  const Json& extra = c.extra;
  Extra& x = c.x;
  const std::string& t = c.t;
  if (k == "cipher" || k == "security") {
    if (t != "vmess" || !v.is_string()) return true;
    if (one_of(v.get<std::string>(), {"", "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb"}))
      o["security"] = v;
    else
      x.warn("的 vmess 加密 " + v.get<std::string>() + " 内核不支持，按 auto");
    return true;
  }
  if (k == "alterId" || k == "alter_id") {
    if (t == "vmess" && v.is_number_integer()) o["alter_id"] = v;
    return true;
  }
  if (k == "global-padding" || k == "global_padding") {
    if (t == "vmess" && v.is_boolean()) o["global_padding"] = v;
    return true;
  }
  if (k == "authenticated-length" || k == "authenticated_length") {
    if (t == "vmess" && v.is_boolean()) o["authenticated_length"] = v;
    return true;
  }
  if (k == "congestion-controller" || k == "congestion_control") {
    if (t == "tuic" && v.is_string() && one_of(v.get<std::string>(), {"cubic", "new_reno", "bbr"})) o["congestion_control"] = v;
    else if (t == "tuic") x.warn("的拥塞控制算法内核不支持，按 cubic");
    return true;
  }
  if (k == "udp-relay-mode" || k == "udp_relay_mode") {
    if (t == "tuic" && v.is_string() && one_of(v.get<std::string>(), {"native", "quic"})) o["udp_relay_mode"] = v;
    return true;
  }
  if (k == "reduce-rtt" || k == "zero_rtt_handshake") {
    if (t == "tuic" && v.is_boolean()) o["zero_rtt_handshake"] = v;
    return true;
  }
  if (k == "heartbeat-interval") {
    // The Clash value counts milliseconds: 10000 becomes "10000ms". The kernel's own "heartbeat"
    // key goes through the pass-through table instead.
    if (t == "tuic" && v.is_number_integer() && v.get<std::int64_t>() >= 0)
      o["heartbeat"] = std::to_string(v.get<std::int64_t>()) + "ms";
    return true;
  }
  if (k == "ports" || k == "server_ports") {
    if (t != "hysteria" && t != "hysteria2") return true;
    // Text in the Clash form is rewritten as ranges. An array makes server_ports return nullopt
    // and is then copied as it is, as the kernel's own form.
    if (auto p = server_ports(v)) o["server_ports"] = std::move(*p);
    else if (v.is_array()) o["server_ports"] = v;
    return true;
  }
  if (k == "hop-interval" || k == "hop_interval") {
    if (t != "hysteria" && t != "hysteria2") return true;
    if (v.is_number_unsigned()) o["hop_interval"] = std::to_string(v.get<std::uint64_t>()) + "s";
    else if (v.is_string()) o["hop_interval"] = v;
    return true;
  }
  if (k == "version") {
    // The two types differ in kind: socks takes its version as text such as "4a", shadowtls as an
    // unsigned number. A value of the other kind is dropped.
    if (t == "socks" && v.is_string() && one_of(v.get<std::string>(), {"", "4", "4a", "5"})) o["version"] = v;
    else if (t == "shadowtls" && v.is_number_unsigned()) o["version"] = v;
    return true;
  }
  if (k == "plugin") {
    if (t != "shadowsocks") return true;
    if (v == "shadow-tls") return true;  // the node's outbound dials through a ShadowTLS one, see shadowtls_companion
    // The hyphen spelling is preferred when both exist. Reading the options from here makes the
    // order of the plugin keys irrelevant.
    auto opts = extra.find("plugin-opts");
    if (opts == extra.end()) opts = extra.find("plugin_opts");
    if (auto p = ss_plugin(v, opts == extra.end() ? nullptr : &*opts)) {
      o["plugin"] = p->first;
      o["plugin_opts"] = p->second;
    } else {
      x.warn("的插件内核不支持，已略过");
    }
    return true;
  }
  if (k == "plugin-opts" || k == "plugin_opts") {
    // Read together with "plugin".
    return true;
  }
  return false;
}

// The transport object's options, for the transport the node's fields chose. True when the key is "transport".
bool transport_option(ExtraKeys& c, const std::string& k, const Json& v) {
  if (k != "transport") return false;
  Json& o = c.o;
  auto tr = o.find("transport");
  // Options only refine a transport the node already has; they never create or switch one.
  if (!v.is_object() || tr == o.end() || !tr->is_object()) return true;
  const std::string tt = tr->value("type", "");
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The "type" key is never on the list, so it cannot change the transport. Keys the transport
    // does not take are skipped without a warning.
    if (!transport_takes(tt, it.key())) continue;
    // For the http transport a single host text is wrapped in a list; a list is copied unchanged.
    // The httpupgrade host stays plain text.
    if (it.key() == "host" && tt == "http" && it->is_string()) (*tr)["host"] = Json::array({*it});
    else (*tr)[it.key()] = *it;
  }
  return true;
}

}  // namespace

// Edits o in place and appends to warnings without clearing them. Options that are not an object,
// null included, leave both untouched.
void apply_extra_options(Json& o, const Json& extra, std::string_view name, std::vector<std::string>& warnings) {
  if (!extra.is_object()) return;
  Extra x{o, name, warnings};
  const std::string t = x.type();
  ExtraKeys c{o, extra, x, t, o.contains("network")};
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = *it;
    if (kAlreadyRead.count(k)) continue;
    // A handler returns true for a key it knows even when it drops the value, so a bad value is
    // not reported again as an unknown option. Because of the short circuit, a key claimed early
    // never reaches a later handler; mind this when the same key is added to two of them.
    if (tls_option(c, k, v) || dial_option(c, k, v) || credential_option(c, k, v) || clash_spelling(c, k, v) ||
        protocol_option(c, k, v) || transport_option(c, k, v))
      continue;
    if (const Passed* p = passed(t, k)) {
      // A value of the wrong kind is left out silently; the key is known, so it does not fall
      // through to the unknown warning.
      if (kind_fits(v, p->kind)) o[k] = v;
      continue;
    }
    if (k == "dialer-proxy" || k == "detour") {
      x.warn("的前置代理「" + util::text_or(v) + "」未生效，已略过");
      continue;
    }
    x.unknown(k);
  }
  // A version without the switch does nothing. True with version 2 gives {"enabled": true,
  // "version": 2}, and without a version the plain boolean is written.
  if (c.uot && takes_uot(t)) {
    if (c.uot_version) o["udp_over_tcp"] = Json{{"enabled", *c.uot}, {"version", *c.uot_version}};
    else o["udp_over_tcp"] = *c.uot;
  }
}

}  // namespace zephlin::config::outbound

#include "config/outbound.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <set>

#include "config/source_options.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/text/base64.hpp"
#include "util/result.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::config::outbound {
namespace {
using util::Json;

bool texts_of(const Json& v, std::vector<std::string>& out);
std::optional<std::string> std_base64(std::string_view text);

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The tag of the ShadowTLS outbound in front of a node: the node's tag and this.
constexpr const char* kShadowTlsSuffix = " · ShadowTLS";

// What the kernel does with each node type it runs as an outbound.
enum Trait : unsigned {
  kRuns = 1u << 0,
  kTlsForced = 1u << 1,
  kTakesTls = 1u << 2,
  kQuic = 1u << 3,
  kTransport = 1u << 4,
  kMultiplex = 1u << 5,
  kNetwork = 1u << 6,
  kUot = 1u << 7,
  kUsername = 1u << 8,
  kUuid = 1u << 9,
  kPassword = 1u << 10,
};

struct KernelType {
  std::string_view name;
  unsigned traits;
};
constexpr KernelType kKernelTypes[] = {
    {"vmess", kRuns | kTakesTls | kTransport | kMultiplex | kNetwork | kUuid},
    {"vless", kRuns | kTakesTls | kTransport | kMultiplex | kNetwork | kUuid},
    {"trojan", kRuns | kTakesTls | kTransport | kMultiplex | kNetwork | kPassword},
    {"shadowsocks", kRuns | kMultiplex | kNetwork | kUot | kPassword},
    {"socks", kRuns | kNetwork | kUot | kUsername | kPassword},
    {"http", kRuns | kTakesTls | kUsername | kPassword},
    {"naive", kRuns | kTlsForced | kTakesTls | kUot | kUsername | kPassword},
    {"tuic", kRuns | kTlsForced | kTakesTls | kQuic | kNetwork | kUuid | kPassword},
    {"hysteria", kRuns | kTlsForced | kTakesTls | kQuic | kNetwork},
    {"hysteria2", kRuns | kTlsForced | kTakesTls | kQuic | kNetwork | kPassword},
    {"shadowtls", kRuns | kTlsForced | kTakesTls | kPassword},
    {"anytls", kRuns | kTlsForced | kTakesTls | kPassword},
    {"ssh", kRuns | kPassword},
};

// One search per type instead of one per question asked of it; other types have no traits.
unsigned traits_of(std::string_view t) {
  for (const KernelType& k : kKernelTypes)
    if (k.name == t) return k.traits;
  return 0;
}

bool takes_tls(std::string_view t) { return traits_of(t) & kTakesTls; }
bool is_quic(std::string_view t) { return traits_of(t) & kQuic; }
bool takes_multiplex(std::string_view t) { return traits_of(t) & kMultiplex; }
bool takes_network(std::string_view t) { return traits_of(t) & kNetwork; }
bool takes_uot(std::string_view t) { return traits_of(t) & kUot; }
bool takes_username(std::string_view t) { return traits_of(t) & kUsername; }
bool takes_uuid(std::string_view t) { return traits_of(t) & kUuid; }
bool takes_password(std::string_view t) { return traits_of(t) & kPassword; }

const std::set<std::string_view> kUtlsFingerprints = {"chrome", "firefox", "edge", "safari", "360", "qq", "ios",
                                                      "android", "random", "randomized", "chrome_psk",
                                                      "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                                                      "chrome_pq", "chrome_pq_psk"};
const std::set<std::string_view> kShadowsocksMethods = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none",
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
    "chacha20-ietf", "xchacha20"};
// The kernel's outbound TLS keys (naive takes only a few of them, see below).
const std::set<std::string_view> kTlsKeys = {
    "enabled", "disable_sni", "server_name", "insecure", "alpn", "min_version", "max_version", "cipher_suites",
    "curve_preferences", "certificate", "certificate_path", "certificate_public_key_sha256", "client_certificate",
    "client_certificate_path", "client_key", "client_key_path", "fragment", "fragment_fallback_delay",
    "record_fragment", "ech", "utls", "reality"};
const std::set<std::string_view> kNaiveTlsKeys = {"enabled", "server_name", "certificate", "certificate_path", "ech"};

// Everything a converter reads, from either node record.
struct Source {
  const std::string& name;
  std::string_view type;  // compared often: a view compares its length first
  const std::string& server;
  std::uint16_t port;
  const std::optional<std::string>& uuid;
  const std::optional<std::string>& password;
  const std::optional<std::string>& method;
  const std::optional<std::string>& flow;
  const std::optional<std::string>& network;
  const std::optional<std::string>& sni;
  const std::optional<std::string>& fingerprint;
  const std::optional<std::string>& path;
  const std::optional<std::string>& service_name;
  const std::optional<util::JsonValue>& headers;
  const std::optional<HysteriaConfig>& hysteria;
  const std::optional<util::JsonValue>& extra;
  bool tls_flag = false;
  bool has_reality = false;
  std::optional<std::string> public_key;
  std::optional<std::string> short_id;
  const Json* raw = nullptr;
  SourceOptions from;  // what the raw source wrote beyond the node's fields (stored nodes only)
  bool tls_absent = true;  // the node says nothing about TLS
  bool test = false;
  unsigned traits = 0;  // traits_of(type)
  bool is(unsigned trait) const { return (traits & trait) != 0; }
};

// Trojan is TLS unless its source says otherwise; a kernel outbound without "tls" says so. The test
// twin has no tls flag: a reality key, a fingerprint or an extra "tls" stands for it.
bool tls_wanted(const Source& s) {
  if (s.sni.has_value() || s.tls_flag || s.is(kTlsForced)) return true;
  if (s.type == "trojan" && s.tls_absent && s.from.form != RawForm::kernel) return true;
  if (s.test && s.is(kTakesTls)) {
    if (s.has_reality || (s.fingerprint && !s.fingerprint->empty())) return true;
    if (s.extra && (**s.extra).is_object()) {
      auto it = (**s.extra).find("tls");
      if (it != (**s.extra).end() && (*it == true || it->is_object())) return true;
    }
  }
  return false;
}

struct RealityText {
  std::optional<std::string> public_key, short_id;
};
// The node's reality settings: its record, else (stored nodes only) the raw Clash "reality-opts".
std::optional<RealityText> reality_of(const Source& s) {
  if (s.has_reality) return RealityText{s.public_key, s.short_id};
  if (s.test || !s.raw || !s.raw->is_object()) return std::nullopt;
  auto ro = s.raw->find("reality-opts");
  if (ro == s.raw->end() || !ro->is_object()) return std::nullopt;
  // The hyphenated key wins; a present key that is not a text gives nothing.
  auto text_of = [&](const char* a, const char* b) -> std::optional<std::string> {
    auto it = ro->find(a);
    if (it == ro->end()) it = ro->find(b);
    if (it != ro->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  return RealityText{text_of("public-key", "public_key"), text_of("short-id", "short_id")};
}

// An object's members gathered first and placed in key order at the end, so the sorted map takes
// each one at its end instead of searching for its place. Held in place: an outbound has some
// fifteen members at most.
class Fields {
  // The keys are literals, so their lengths are known where they are named; most differ in their
  // first letter, which spares the call. No key is empty.
  static bool same(std::string_view a, std::string_view b) { return a.size() == b.size() && a[0] == b[0] && a == b; }
  static bool before(std::string_view a, std::string_view b) {
    if (a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  }

 public:
  Fields() = default;
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;
  ~Fields() { clear(); }

  // Made in its place from the value: no empty value to assign over and destroy.
  template <class V>
  void set(std::string_view key, V&& value) {
    for (std::size_t i = 0; i < n_; ++i)
      if (same(keys_[i], key)) {
        places_[i].value = Json(std::forward<V>(value));
        return;
      }
    for (auto& m : more_)
      if (same(m.first, key)) {
        m.second = Json(std::forward<V>(value));
        return;
      }
    if (n_ == kPlaces) {
      more_.emplace_back(key, Json(std::forward<V>(value)));
      return;
    }
    keys_[n_] = key;
    ::new (&places_[n_].value) Json(std::forward<V>(value));
    ++n_;
  }
  bool contains(std::string_view key) const {
    for (std::size_t i = 0; i < n_; ++i)
      if (same(keys_[i], key)) return true;
    for (const auto& m : more_)
      if (same(m.first, key)) return true;
    return false;
  }
  Json take() {
    // Sorting positions moves bytes instead of values.
    std::array<unsigned char, kPlaces> order;
    for (std::size_t i = 0; i < n_; ++i) order[i] = static_cast<unsigned char>(i);
    std::sort(order.begin(), order.begin() + n_,
              [&](unsigned char a, unsigned char b) { return before(keys_[a], keys_[b]); });
    Json o(Json::value_t::object);  // not Json::object(), which goes through its list constructor
    auto& members = o.get_ref<Json::object_t&>();
    for (std::size_t i = 0; i < n_; ++i)
      members.emplace_hint(members.end(), std::piecewise_construct, std::forward_as_tuple(keys_[order[i]]),
                           std::forward_as_tuple(std::move(places_[order[i]].value)));
    for (auto& [k, v] : more_) members.emplace(std::piecewise_construct, std::forward_as_tuple(k), std::forward_as_tuple(std::move(v)));
    // What is left in the places is null, moved from: nothing to destroy.
    n_ = 0;
    more_.clear();
    return o;
  }

 private:
  // Only the places in use hold a value: an outbound builds three of these, and twenty values made
  // and destroyed for each would cost more than the members it has.
  union Place {
    Place() {}
    ~Place() {}
    Json value;
  };
  void clear() {
    for (std::size_t i = 0; i < n_; ++i) places_[i].value.~Json();
    n_ = 0;
    more_.clear();
  }

  static constexpr std::size_t kPlaces = 20;
  std::array<std::string_view, kPlaces> keys_;
  std::array<Place, kPlaces> places_;
  std::size_t n_ = 0;
  std::vector<std::pair<std::string_view, Json>> more_;
};

class Build {
 public:
  explicit Build(const Source& s, bool runnable = false) : s_(s), runnable_(runnable) {}

  Converted run();

 private:
  void warn(const std::string& what) { out_.warnings.push_back("节点「" + s_.name + "」" + what); }
  void refuse(const std::string& why) {
    warn(why + "，已略过该节点");
    usable_ = false;
  }
  void credentials();
  void transport();
  void hysteria();
  void tls();
  void reality(Fields& t);
  void shadowtls_companion(Json& o);

  const Source& s_;
  const bool runnable_;  // refusal() is known to find nothing
  Fields o_;
  Converted out_;
  bool usable_ = true;
};

bool is_uuid(std::string_view u) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (u.size() == 32) return std::all_of(u.begin(), u.end(), hex);
  if (u.size() != 36) return false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? u[i] != '-' : !hex(u[i])) return false;
  }
  return true;
}

// The reality key in the kernel's form (URL-safe base64 without padding, 32 bytes); keys written in the
// standard alphabet or with padding are rewritten, anything else is refused.
std::optional<std::string> reality_key(std::string k) {
  while (!k.empty() && k.back() == '=') k.pop_back();
  for (char& c : k) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  if (k.size() != 43) return std::nullopt;
  return k;
}

bool short_id_ok(std::string_view id) {
  if (id.size() % 2 || id.size() > 16) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Header values the kernel takes: text or a list of texts per name.
std::optional<Json> kernel_headers(const Json& h) {
  if (!h.is_object()) return std::nullopt;
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (it->is_string()) continue;
    if (it->is_array() && std::all_of(it->begin(), it->end(), [](const Json& e) { return e.is_string(); })) continue;
    return std::nullopt;
  }
  return h;
}

void Build::credentials() {
  const std::string_view t = s_.type;
  if (s_.is(kUuid) && s_.uuid) o_.set("uuid", *s_.uuid);
  if (s_.is(kUsername) && s_.uuid) o_.set("username", *s_.uuid);
  if (s_.is(kPassword) && s_.password) o_.set("password", *s_.password);
  if (t == "hysteria" && s_.password) o_.set("auth_str", *s_.password);
  if (t == "shadowsocks") o_.set("method", *s_.method);
  // The kernel's vision passes UDP 443 as the "-udp443" variant asks; refusal() has left out other flows.
  if (t == "vless" && s_.flow && !s_.flow->empty()) o_.set("flow", std::string("xtls-rprx-vision"));
  if (t == "http") {
    if (s_.path && !s_.path->empty()) o_.set("path", *s_.path);
    if (s_.headers) {
      if (auto h = kernel_headers(**s_.headers)) o_.set("headers", std::move(*h));
      else warn("的请求头不是文本，已略过");
    }
  }
}

void Build::transport() {
  if (!s_.network) return;
  // Clash writes HTTP upgrade as ws with "v2ray-http-upgrade".
  std::string_view net = s_.from.http_upgrade && *s_.network == "ws" ? std::string_view("httpupgrade") : *s_.network;
  if (net == "h2") net = "http";  // the Clash name of HTTP/2 transport
  if (!one_of(net, {"ws", "grpc", "http", "quic", "httpupgrade"})) {
    if (net != "tcp" && s_.is(kTransport)) warn("的传输方式 " + std::string(net) + " 内核不支持，按 TCP 连接");
    return;
  }
  if (!s_.is(kTransport)) return;
  Fields tr;
  tr.set("type", net);
  if (net == "ws" && s_.path) {
    // "/path?ed=2048" is the Xray way of asking for early data in the first frame.
    EarlyDataPath ed = early_data_path(*s_.path);
    tr.set("path", ed.path);
    if (ed.max_early_data > 0) {
      tr.set("max_early_data", ed.max_early_data);
      tr.set("early_data_header_name", "Sec-WebSocket-Protocol");
    }
  } else if (net != "grpc" && net != "quic" && s_.path) {
    tr.set("path", *s_.path);
  }
  if (net == "grpc" && s_.service_name) tr.set("service_name", *s_.service_name);
  if (net != "grpc" && net != "quic" && s_.headers) {
    if (auto h = kernel_headers(**s_.headers)) {
      // HTTP-upgrade names its host on its own; a Host header there would be sent twice.
      if (net == "httpupgrade" && h->contains("Host") && (*h)["Host"].is_string()) {
        tr.set("host", (*h)["Host"]);
        h->erase("Host");
      }
      // The HTTP/2 transport takes its hosts as a list of its own and picks one per connection.
      if (net == "http" && h->contains("Host")) {
        const Json& host = (*h)["Host"];
        if (host.is_string()) {
          // Links write several hosts as one comma-separated text.
          Json list = Json::array();
          std::string_view all = host.get_ref<const std::string&>();
          while (!all.empty()) {
            auto comma = all.find(',');
            std::string_view one = util::text::trim(all.substr(0, comma));
            if (!one.empty()) list.push_back(std::string(one));
            if (comma == std::string_view::npos) break;
            all.remove_prefix(comma + 1);
          }
          tr.set("host", std::move(list));
        } else {
          tr.set("host", host);
        }
        h->erase("Host");
      }
      if (!h->empty()) tr.set("headers", std::move(*h));
    } else {
      warn("的传输头不是文本，已略过");
    }
  }
  o_.set("transport", tr.take());
}

void Build::hysteria() {
  const bool v1 = s_.type == "hysteria", v2 = s_.type == "hysteria2";
  if (!v1 && !v2) return;
  const HysteriaConfig* h = s_.hysteria ? &*s_.hysteria : nullptr;
  if (h && h->upMbps) o_.set("up_mbps", *h->upMbps);
  if (h && h->downMbps) o_.set("down_mbps", *h->downMbps);
  if (v1) {
    // Version 1 takes the obfuscation password as plain text.
    // Older records hold the type word "xplus" in obfs and the password beside it.
    if (h && h->obfsPassword && !h->obfsPassword->empty()) o_.set("obfs", *h->obfsPassword);
    else if (h && h->obfs && !h->obfs->empty() && *h->obfs != "xplus") o_.set("obfs", *h->obfs);
    return;
  }
  if (!h || !(h->obfs || h->obfsPassword)) return;
  o_.set("obfs", Json{{"type", "salamander"}, {"password", *h->obfsPassword}});
}

void Build::reality(Fields& t) {
  auto rt = reality_of(s_);
  if (!rt) return;
  if (s_.is(kQuic) || s_.type == "naive") return warn("的 Reality 设置不适用于该类型，已略过");
  // refusal() has checked the key and the short id.
  Json r = Json{{"enabled", true}, {"public_key", *reality_key(rt->public_key.value_or(""))}};
  r["short_id"] = rt->short_id.value_or("");
  t.set("reality", std::move(r));
  // The kernel refuses reality without uTLS.
  if (!t.contains("utls")) t.set("utls", Json{{"enabled", true}, {"fingerprint", "chrome"}});
}

void Build::tls() {
  const std::string_view t = s_.type;
  if (!tls_wanted(s_)) return;
  if (!s_.is(kTakesTls)) return warn("的 TLS 设置不适用于 " + std::string(t) + "，已略过");
  Fields tls;
  tls.set("enabled", true);
  if (s_.sni && !s_.sni->empty()) tls.set("server_name", *s_.sni);
  else if ((s_.is(kTlsForced) || t == "trojan") && !s_.server.empty()) tls.set("server_name", s_.server);
  const bool custom_hello = !s_.is(kQuic) && t != "naive";
  if (s_.fingerprint && !s_.fingerprint->empty()) {
    if (!custom_hello) {
      // QUIC types and naive speak their own handshake; a fingerprint does not apply.
    } else if (kUtlsFingerprints.count(*s_.fingerprint)) {
      tls.set("utls", Json{{"enabled", true}, {"fingerprint", *s_.fingerprint}});
    } else {
      warn("的 TLS 指纹 " + *s_.fingerprint + " 内核不认识，已略过");
    }
  }
  reality(tls);
  if (t == "hysteria2" && !s_.test) {
    bool insecure = false;
    if (s_.raw && s_.raw->is_object())
      for (const char* k : {"skipCertVerify", "skip-cert-verify", "insecure"}) {
        auto it = s_.raw->find(k);
        if (it != s_.raw->end() && it->is_boolean()) {
          insecure = it->get<bool>();
          break;
        }
      }
    tls.set("insecure", insecure);
  }
  o_.set("tls", tls.take());
}

// The "shadow-tls" plugin a shadowsocks node names: in its own extra, which wins, else in its source.
struct ShadowTlsPlugin {
  bool named = false;
  const Json* opts = nullptr;  // set when named and an object
  const Json* fingerprint = nullptr;
};
ShadowTlsPlugin shadowtls_plugin(const Source& s) {
  ShadowTlsPlugin out;
  if (s.type != "shadowsocks") return out;
  const Json* plugin = nullptr;
  const Json* opts = nullptr;
  for (const Json* from : {s.extra ? &**s.extra : nullptr, &s.from.options}) {
    if (!from || !from->is_object()) continue;
    if (!plugin)
      if (auto p = from->find("plugin"); p != from->end()) {
        plugin = &*p;
        auto po = from->find("plugin-opts");
        if (po == from->end()) po = from->find("plugin_opts");
        opts = po == from->end() ? nullptr : &*po;
      }
    if (!out.fingerprint)
      if (auto f = from->find("client-fingerprint"); f != from->end() && f->is_string()) out.fingerprint = &*f;
  }
  out.named = plugin && *plugin == "shadow-tls";
  if (out.named && opts && opts->is_object()) out.opts = opts;
  return out;
}
std::optional<std::string> shadowtls_problem(const ShadowTlsPlugin& p) {
  if (!p.named) return std::nullopt;
  if (!p.opts) return std::string("的 shadow-tls 插件缺少 plugin-opts");
  std::int64_t version = 2;  // Clash's default
  if (auto v = p.opts->find("version"); v != p.opts->end()) {
    if (!v->is_number_integer()) return std::string("的 shadow-tls 版本不是整数");
    version = v->get<std::int64_t>();
  }
  if (version < 1 || version > 3) return "的 shadow-tls 版本 " + std::to_string(version) + " 内核不支持（只有 1、2、3）";
  auto text = [&](const char* k) {
    auto it = p.opts->find(k);
    return it != p.opts->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("host").empty()) return std::string("的 shadow-tls 插件缺少 host（握手服务器名）");
  if (version > 1 && text("password").empty()) return std::string("的 shadow-tls 插件缺少 password");
  return std::nullopt;
}

// An authorized_keys line, "<algorithm> <base64 key> [comment]", whose key names its algorithm first,
// as the kernel parses a pinned host key.
bool ssh_public_key_ok(std::string_view line) {
  line = util::text::trim(line);
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  const std::string_view algo = line.substr(0, sp);
  std::string_view rest = util::text::trim(line.substr(sp + 1));
  rest = rest.substr(0, rest.find(' '));
  util::text::Base64Options o;
  auto blob = util::text::base64_decode(rest, o);
  if (!blob.ok() || blob->size() < 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  const std::size_t n = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
  return n == algo.size() && blob->size() > 4 + n && blob->compare(4, n, algo) == 0;
}

// A pinned host key the kernel cannot read leaves the node out: dropping it would accept any server.
std::optional<std::string> ssh_problem(const Source& s) {
  if (s.type != "ssh") return std::nullopt;
  for (const Json* from : {s.extra ? &**s.extra : nullptr, &s.from.options}) {
    if (!from || !from->is_object()) continue;
    for (const char* key : {"host-key", "host_key"}) {
      auto it = from->find(key);
      if (it == from->end()) continue;
      std::vector<std::string> keys;
      if (!texts_of(*it, keys)) return std::string("的 SSH 主机公钥不是文本");
      for (const std::string& k : keys)
        if (!ssh_public_key_ok(k)) return "的 SSH 主机公钥「" + k.substr(0, 40) + "」不是 authorized_keys 格式，无法校验服务器";
    }
    for (const char* key : {"private-key", "private_key"}) {
      auto it = from->find(key);
      if (it == from->end() || !it->is_string()) continue;
      const std::string& k = it->get_ref<const std::string&>();
      if (k.find("-----BEGIN") != std::string::npos && k.find("-----END") == std::string::npos)
        return std::string("的 SSH 私钥不完整（缺少 END 行）");
    }
  }
  return std::nullopt;
}

// Why the kernel cannot run the node at all, decided without building its outbound.
std::optional<std::string> refusal(const Source& s) {
  const std::string_view t = s.type;
  if (t == "wireguard") return std::nullopt;  // decided while its endpoint is built
  if (!s.is(kRuns)) return "的类型 " + std::string(t) + " 内核不能作为出站运行";
  if (t == "tuic" && !(s.uuid && is_uuid(*s.uuid))) return std::string("的 UUID 不是内核能读的 UUID");
  if (t == "shadowsocks") {
    if (!s.method) return std::string("缺少加密方式");
    if (!kShadowsocksMethods.count(*s.method)) return "的加密方式 " + *s.method + " 内核不支持";
    // A 2022 method keys with base64 of its own length (a server's and a user's key joined by ":").
    if (s.method->starts_with("2022-blake3-")) {
      const std::size_t size = *s.method == "2022-blake3-aes-128-gcm" ? 16 : 32;
      std::string_view keys = s.password ? std::string_view(*s.password) : std::string_view();
      bool ok = !keys.empty();
      while (ok && !keys.empty()) {
        const auto colon = keys.find(':');
        auto key = std_base64(keys.substr(0, colon));
        ok = key && key->size() == size;
        keys = colon == std::string_view::npos ? std::string_view() : keys.substr(colon + 1);
      }
      if (!ok) return "的密码不是 " + *s.method + " 要的 " + std::to_string(size) + " 字节 base64 密钥";
    }
  }
  const HysteriaConfig* h = s.hysteria ? &*s.hysteria : nullptr;
  if (t == "hysteria" && !(h && h->upMbps && h->downMbps && *h->upMbps > 0 && *h->downMbps > 0))
    return std::string("缺少上行或下行带宽（Hysteria 必须指定）");
  if (t == "hysteria2" && h && (h->obfs || h->obfsPassword)) {
    if (h->obfs && *h->obfs != "salamander") return "的混淆方式 " + *h->obfs + " 内核不支持";
    if (!h->obfsPassword || h->obfsPassword->empty()) return std::string("的混淆缺少密码");
  }
  if (t == "vless" && s.flow && !s.flow->empty() && *s.flow != "xtls-rprx-vision" && *s.flow != "xtls-rprx-vision-udp443")
    return "的流控 " + *s.flow + " 内核不支持（只支持 xtls-rprx-vision）";
  if (s.tls_flag && !s.is(kTakesTls)) return "要求 TLS，内核的 " + std::string(t) + " 出站不能承载 TLS";
  if (s.from.http_obfuscation)
    return std::string("用的是 TCP 上的 HTTP 伪装（header type http），内核不支持这种传输");
  if (s.from.refusal) return *s.from.refusal;
  if (auto why = shadowtls_problem(shadowtls_plugin(s))) return why;
  if (auto why = ssh_problem(s)) return why;
  const bool tls = tls_wanted(s);
  if (!tls || !s.is(kTakesTls) || s.is(kQuic) || t == "naive") return std::nullopt;
  auto r = reality_of(s);
  if (!r) return std::nullopt;
  if (!reality_key(r->public_key.value_or(""))) return std::string("的 Reality 公钥不是 32 字节的 base64 文本");
  if (r->short_id && !short_id_ok(*r->short_id)) return std::string("的 Reality short id 不是至多 16 位的偶数位十六进制");
  return std::nullopt;
}

// ---- WireGuard ----

Json list_of(const Json& v) {
  if (v.is_array()) return v;
  if (v.is_string()) {
    Json out = Json::array();
    std::string_view s = v.get_ref<const std::string&>();
    while (!s.empty()) {
      auto comma = s.find(',');
      std::string part(util::text::trim(s.substr(0, comma)));
      if (!part.empty()) out.push_back(part);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    return out;
  }
  return Json::array();
}

// An interface address as a prefix: a bare address is the one host.
std::string host_prefix(std::string a) {
  if (a.find('/') != std::string::npos || a.empty()) return a;
  return a + (a.find(':') != std::string::npos ? "/128" : "/32");
}

const Json* first_of(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it != o.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::optional<Json> reserved_of(const Json& v) {
  Json l = list_of(v);
  if (l.size() != 3) return std::nullopt;
  Json out = Json::array();
  for (const Json& e : l) {
    long n = -1;
    if (e.is_number_integer()) n = e.get<long>();
    else if (e.is_string()) n = std::strtol(e.get_ref<const std::string&>().c_str(), nullptr, 10);
    if (n < 0 || n > 255) return std::nullopt;
    out.push_back(n);
  }
  return out;
}

// The node as the kernel's WireGuard endpoint, from whichever form its source wrote: a Clash entry, a
// kernel endpoint or the older kernel outbound, or a link's parameters.
util::Result<Json> wireguard_endpoint(const Source& s, std::vector<std::string>& warnings) {
  static const Json kEmpty = Json::object();
  const Json* src = s.test ? (s.extra && (**s.extra).is_object() ? &**s.extra : &kEmpty)
                           : (s.raw && s.raw->is_object() ? s.raw : &kEmpty);
  const Json& r = *src;
  // A kernel endpoint already is one: its peers and addresses are taken as written.
  if (r.contains("peers") && r.contains("private_key") && r["peers"].is_array() && !r["peers"].empty() &&
      r["peers"][0].is_object() && r["peers"][0].contains("public_key")) {
    Json e = Json::object();
    for (const char* k : {"address", "private_key", "mtu", "peers", "udp_timeout", "workers", "system", "name"})
      if (r.contains(k)) e[k] = r[k];
    e["type"] = "wireguard";
    e["tag"] = s.name;
    e["address"] = list_of(e.value("address", Json::array()));
    return e;
  }
  const Json* peer = &r;
  if (auto p = r.find("peers"); p != r.end() && p->is_array() && !p->empty() && (*p)[0].is_object()) peer = &(*p)[0];
  auto text = [](const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); };
  std::string private_key = s.password.value_or("");
  if (private_key.empty()) private_key = text(first_of(r, {"private-key", "private_key", "privatekey", "secretKey"}));
  std::string public_key = text(first_of(*peer, {"public-key", "public_key", "peer_public_key", "publickey", "publicKey"}));
  if (public_key.empty() && peer != &r) public_key = text(first_of(r, {"public-key", "public_key", "publickey"}));
  Json address = Json::array();
  for (const char* k : {"ip", "ipv6", "address", "local_address", "local-address"})
    if (const Json* v = first_of(r, {k}))
      for (const Json& a : list_of(*v))
        if (a.is_string() && !a.get_ref<const std::string&>().empty()) address.push_back(host_prefix(a.get<std::string>()));
  if (private_key.empty()) return util::err("缺少 WireGuard 私钥");
  if (public_key.empty()) return util::err("缺少 WireGuard 对端公钥");
  if (address.empty()) return util::err("缺少 WireGuard 本地地址");
  Json p = Json::object();
  p["address"] = s.server;
  p["port"] = s.port;
  p["public_key"] = public_key;
  if (std::string psk = text(first_of(*peer, {"pre-shared-key", "pre_shared_key", "presharedkey", "psk"})); !psk.empty())
    p["pre_shared_key"] = psk;
  Json allowed = Json::array();
  if (const Json* v = first_of(*peer, {"allowed-ips", "allowed_ips", "allowedips"})) allowed = list_of(*v);
  if (allowed.empty()) allowed = Json::array({"0.0.0.0/0", "::/0"});
  p["allowed_ips"] = std::move(allowed);
  if (const Json* v = first_of(*peer, {"reserved"}); v) {
    if (auto res = reserved_of(*v)) p["reserved"] = std::move(*res);
    else warnings.push_back("节点「" + s.name + "」的 WireGuard reserved 不是三个字节，已略过");
  }
  if (const Json* v = first_of(*peer, {"persistent-keepalive", "persistent_keepalive_interval", "keepalive"}))
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 65535) p["persistent_keepalive_interval"] = *v;
  Json e = Json::object();
  e["type"] = "wireguard";
  e["tag"] = s.name;
  e["address"] = std::move(address);
  e["private_key"] = private_key;
  if (const Json* v = first_of(r, {"mtu"})) {
    if (v->is_number_unsigned()) e["mtu"] = *v;
    else if (v->is_string()) {
      char* end = nullptr;
      unsigned long m = std::strtoul(v->get_ref<const std::string&>().c_str(), &end, 10);
      if (end && *end == 0 && m > 0 && m <= 65535) e["mtu"] = m;
    }
  }
  e["peers"] = Json::array({std::move(p)});
  // Clash's dial options of the tunnel's own socket.
  if (const Json* v = first_of(r, {"interface-name", "bind_interface"}); v && v->is_string()) e["bind_interface"] = *v;
  if (const Json* v = first_of(r, {"routing-mark", "routing_mark"}); v && v->is_number_unsigned()) e["routing_mark"] = *v;
  return e;
}

Converted Build::run() {
  const std::string_view t = s_.type;
  if (auto why = runnable_ ? std::nullopt : refusal(s_)) {
    refuse(*why);
    return std::move(out_);
  }
  if (t == "wireguard") {
    if (auto e = wireguard_endpoint(s_, out_.warnings); e.ok()) out_.outbound = std::move(*e);
    else refuse(e.error());
    return std::move(out_);
  }
  o_.set("type", t);
  o_.set("tag", s_.name);
  o_.set("server", s_.server);
  o_.set("server_port", s_.port);
  credentials();
  transport();
  hysteria();
  tls();
  Json o = o_.take();
  if (!s_.from.options.empty()) apply_extra_options(o, s_.from.options, s_.name, out_.warnings);
  if (s_.extra) apply_extra_options(o, **s_.extra, s_.name, out_.warnings);
  if (t == "shadowsocks") shadowtls_companion(o);
  if (usable_) out_.outbound = std::move(o);
  else out_.companions.clear();
  return std::move(out_);
}

// Clash's "shadow-tls" plugin of a shadowsocks node: a ShadowTLS outbound to the node's server, which
// the shadowsocks outbound dials through. refusal() has checked its options.
void Build::shadowtls_companion(Json& o) {
  const ShadowTlsPlugin p = shadowtls_plugin(s_);
  if (!p.opts) return;
  const Json* opts = p.opts;
  const Json* fingerprint = p.fingerprint;
  const std::string host = opts->value("host", std::string());
  const std::string password = opts->value("password", std::string());
  const std::int64_t version = opts->value("version", std::int64_t{2});
  const std::string tag = s_.name + kShadowTlsSuffix;
  Json tls = {{"enabled", true}, {"server_name", host}};
  if (auto a = opts->find("alpn"); a != opts->end()) {
    if (a->is_string()) tls["alpn"] = Json::array({*a});
    else if (a->is_array()) tls["alpn"] = *a;
  }
  if (opts->value("skip-cert-verify", false) == true) tls["insecure"] = true;
  if (fingerprint && kUtlsFingerprints.count(fingerprint->get<std::string>()))
    tls["utls"] = Json{{"enabled", true}, {"fingerprint", *fingerprint}};
  Json st = {{"type", "shadowtls"}, {"tag", tag}, {"server", s_.server}, {"server_port", s_.port},
             {"version", version}, {"tls", std::move(tls)}};
  if (version > 1) st["password"] = password;
  o.erase("plugin");
  o.erase("plugin_opts");
  o["detour"] = tag;
  out_.companions.push_back(std::move(st));
}

// ---- extra options ----

struct Extra {
  Json& o;
  std::string_view name;
  std::vector<std::string>& warnings;
  std::string type() const { return o.value("type", std::string()); }
  void warn(const std::string& what) { warnings.push_back("节点「" + std::string(name) + "」" + what); }
  void unknown(const std::string& key) { warn("的选项「" + key + "」内核不认识，已略过"); }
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
  if (!v.is_object()) return std::nullopt;
  Json m = Json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string k = it.key();
    std::replace(k.begin(), k.end(), '-', '_');
    if (k == "enabled" || k == "padding") {
      if (it->is_boolean()) m[k] = *it;
    } else if (k == "protocol") {
      if (it->is_string() && one_of(it->get<std::string>(), {"", "h2mux", "smux", "yamux"})) m[k] = *it;
      else x.warn("的多路复用协议不被内核支持，已略过");
    } else if (k == "max_connections" || k == "min_streams" || k == "max_streams") {
      if (it->is_number_integer()) m[k] = *it;
    } else if (k == "brutal" || k == "brutal_opts") {
      if (!it->is_object()) continue;
      Json b = Json::object();
      for (auto bt = it->begin(); bt != it->end(); ++bt) {
        std::string bk = bt.key();
        if (bk == "up") bk = "up_mbps";
        if (bk == "down") bk = "down_mbps";
        if (bk == "enabled" && bt->is_boolean()) b[bk] = *bt;
        else if ((bk == "up_mbps" || bk == "down_mbps") && bt->is_number_integer()) b[bk] = *bt;
      }
      if (b.value("enabled", false) && !(b.value("up_mbps", 0) >= 1 && b.value("down_mbps", 0) >= 1)) {
        x.warn("的 brutal 带宽不足 1 Mbps，已关闭 brutal");
        b["enabled"] = false;
      }
      m["brutal"] = std::move(b);
    } else {
      x.warn("的多路复用选项「" + it.key() + "」内核不认识，已略过");
    }
  }
  if (m.value("enabled", false) && (!m.contains("protocol") || m["protocol"] == "")) m["protocol"] = "smux";
  return m;
}

// "1000-2000,3000" (Clash) to the kernel's ["1000:2000", "3000:3000"].
std::optional<Json> server_ports(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  Json list = Json::array();
  std::string_view s = v.get_ref<const std::string&>();
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string part(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (part.empty()) continue;
    std::replace(part.begin(), part.end(), '-', ':');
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
  auto opt = [&](const char* k) -> std::string {
    if (!opts || !opts->is_object()) return "";
    auto it = opts->find(k);
    if (it == opts->end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "true" : "";
    return "";
  };
  if (opts && opts->is_string()) return std::make_pair(p == "obfs" ? "obfs-local" : p, opts->get<std::string>());
  if (p == "obfs" || p == "obfs-local") {
    std::string text = "obfs=" + (opt("mode").empty() ? std::string("http") : opt("mode"));
    if (!opt("host").empty()) text += ";obfs-host=" + opt("host");
    return std::make_pair(std::string("obfs-local"), text);
  }
  if (p == "v2ray-plugin") {
    std::string text = "mode=" + (opt("mode").empty() ? std::string("websocket") : opt("mode"));
    if (!opt("host").empty()) text += ";host=" + opt("host");
    if (!opt("path").empty()) text += ";path=" + opt("path");
    if (opt("tls") == "true") text += ";tls";
    return std::make_pair(p, text);
  }
  return std::nullopt;
}

// Kernel options copied as they are, by type ("" = every type that runs), when their value has the kind
// the kernel reads.
enum class Kind { text, boolean, integer, texts };
struct Passed {
  std::string_view type, key;
  Kind kind;
};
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
const Passed* passed(std::string_view type, std::string_view key) {
  for (const Passed& p : kPassed)
    if (p.key == key && (p.type.empty() || p.type == type)) return &p;
  return nullptr;
}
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
  if (type == "http") return one_of(key, {"host", "method", "idle_timeout", "ping_timeout"});
  if (type == "ws") return one_of(key, {"max_early_data", "early_data_header_name"});
  if (type == "grpc") return one_of(key, {"idle_timeout", "ping_timeout", "permit_without_stream"});
  if (type == "httpupgrade") return key == "host";
  return false;
}

// Vision splices the inner TLS stream onto the connection; a multiplexed connection has none to splice.
bool vision(const Json& o) {
  auto f = o.find("flow");
  return o.value("type", "") == "vless" && f != o.end() && f->is_string() && !f->get_ref<const std::string&>().empty();
}

}  // namespace

bool kernel_runs_type(std::string_view type) { return traits_of(type) & kRuns; }

void retag(Converted& c, const std::string& tag, const std::function<bool(const std::string&)>& taken) {
  if (!c.outbound) return;
  (*c.outbound)["tag"] = tag;
  for (Json& comp : c.companions) {
    std::string own = tag + kShadowTlsSuffix;
    while (taken && taken(own)) own += "*";
    comp["tag"] = own;
    (*c.outbound)["detour"] = own;
  }
}

namespace {

// One option key after another, with what earlier keys of the same node said.
struct ExtraKeys {
  Json& o;
  const Json& extra;
  Extra& x;
  const std::string& t;
  bool has_network = false;
  std::optional<bool> uot;
  std::optional<std::int64_t> uot_version;
};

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
  const auto e = text.find(kEnd, b + kBegin.size());
  if (e == std::string::npos) return false;
  std::string body;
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
      if (*it == true) x.warn("的 ECH 选项「" + k + "」内核已移除，已略过");
    } else {
      x.warn("的 ECH 选项「" + k + "」内核不支持，已略过");
    }
  }
  // Asked for without a configuration to use and none to look up: the kernel queries DNS for one.
  if (v.contains("config") && !e.contains("config") && !e.contains("config_path")) return std::nullopt;
  return e;
}

// TLS: certificate checks, fingerprints, ALPN and the "tls" object itself. True when the key is one of these.
bool tls_option(ExtraKeys& c, const std::string& k, const Json& v) {
  Json& o = c.o;
  Extra& x = c.x;
  const std::string& t = c.t;
  if (k == "skip-cert-verify" || k == "skipCertVerify" || k == "scv" || k == "insecure") {
    if (Json* tls = x.tls(); tls && v.is_boolean() && t != "naive") (*tls)["insecure"] = v;
    else if (v == true && t == "naive") x.warn("不能跳过证书校验（内核的 naive 不支持），已略过");
    return true;
  }
  if (k == "client-fingerprint" || k == "fingerprint-utls") {
    Json* tls = x.tls();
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
    if (v == true && !x.tls()) o["tls"] = Json{{"enabled", true}};
    if (!v.is_object()) return true;
    // Options for a TLS the node does not use are no reason to start one.
    if (!x.tls() && v.value("enabled", false) != true) return true;
    if (!x.tls()) o["tls"] = Json::object();
    Json& tls = o["tls"];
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
    if (vision(o)) {
      if (v.is_object() && v.value("enabled", false) == true) x.warn("的 Vision 流控不能与多路复用同用，已不用多路复用");
      return true;
    }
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
  auto tr = o.find("transport");
  Json* ws = tr != o.end() && tr->is_object() && tr->value("type", "") == "ws" ? &*tr : nullptr;
  auto early = [&](const Json& n, const Json* header) {
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 0xFFFFFFFFull) return x.warn("的 max-early-data 不是 32 位无符号整数，已略过");
    if (!ws) return;
    if (n.get<std::uint64_t>() == 0) return;
    (*ws)["max_early_data"] = n;
    if (!ws->contains("early_data_header_name"))
      (*ws)["early_data_header_name"] = header && header->is_string() ? *header : Json("Sec-WebSocket-Protocol");
  };
  if (k == "max-early-data") {
    auto h = c.extra.find("early-data-header-name");
    early(v, h == c.extra.end() ? nullptr : &*h);
    return true;
  }
  if (k == "early-data-header-name") {
    if (ws && v.is_string() && c.extra.contains("max-early-data")) (*ws)["early_data_header_name"] = v;
    return true;
  }
  if (k == "ws-opts") {
    // The node's fields carry the path and the headers; what they cannot hold is read here.
    if (!v.is_object()) return true;
    if (tr != o.end() && tr->is_object() && v.value("v2ray-http-upgrade", false) == true &&
        (ws || tr->value("type", "") == "httpupgrade")) {
      Json up = {{"type", "httpupgrade"}};
      for (const char* key : {"path", "headers", "host"})
        if (tr->contains(key)) up[key] = (*tr)[key];
      // HTTP upgrade names its host on its own, as Build::transport writes it.
      if (auto h = up.find("headers"); h != up.end() && h->is_object() && h->contains("Host") && (*h)["Host"].is_string()) {
        if (!up.contains("host")) up["host"] = (*h)["Host"];
        h->erase("Host");
        if (h->empty()) up.erase("headers");
      }
      *tr = std::move(up);
      return true;
    }
    if (!ws) return true;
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
    if (t == "tuic" && v.is_number_integer() && v.get<std::int64_t>() >= 0)
      o["heartbeat"] = std::to_string(v.get<std::int64_t>()) + "ms";
    return true;
  }
  if (k == "ports" || k == "server_ports") {
    if (t != "hysteria" && t != "hysteria2") return true;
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
    if (t == "socks" && v.is_string() && one_of(v.get<std::string>(), {"", "4", "4a", "5"})) o["version"] = v;
    else if (t == "shadowtls" && v.is_number_unsigned()) o["version"] = v;
    return true;
  }
  if (k == "plugin") {
    if (t != "shadowsocks") return true;
    if (v == "shadow-tls") return true;  // the node's outbound dials through a ShadowTLS one, see shadowtls_companion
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
  if (!v.is_object() || tr == o.end() || !tr->is_object()) return true;
  const std::string tt = tr->value("type", "");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!transport_takes(tt, it.key())) continue;
    if (it.key() == "host" && tt == "http" && it->is_string()) (*tr)["host"] = Json::array({*it});
    else (*tr)[it.key()] = *it;
  }
  return true;
}

}  // namespace

void apply_extra_options(Json& o, const Json& extra, std::string_view name, std::vector<std::string>& warnings) {
  if (!extra.is_object()) return;
  Extra x{o, name, warnings};
  const std::string t = x.type();
  ExtraKeys c{o, extra, x, t, o.contains("network")};
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = *it;
    if (kAlreadyRead.count(k)) continue;
    if (tls_option(c, k, v) || dial_option(c, k, v) || credential_option(c, k, v) || clash_spelling(c, k, v) ||
        protocol_option(c, k, v) || transport_option(c, k, v))
      continue;
    if (const Passed* p = passed(t, k)) {
      if (kind_fits(v, p->kind)) o[k] = v;
      continue;
    }
    if (k == "dialer-proxy" || k == "detour") {
      x.warn("的前置代理「" + (v.is_string() ? v.get<std::string>() : std::string()) + "」未生效，已略过");
      continue;
    }
    x.unknown(k);
  }
  if (c.uot && takes_uot(t)) {
    if (c.uot_version) o["udp_over_tcp"] = Json{{"enabled", *c.uot}, {"version", *c.uot_version}};
    else o["udp_over_tcp"] = *c.uot;
  }
}

namespace {
Source source_of(const ProxyNode& n) {
  Source s{n.name, n.type, n.server, n.port, n.uuid, n.password, n.method, n.flow, n.network, n.sni,
           n.fingerprint, n.path, n.serviceName, n.headers, n.hysteria, n.extra};
  s.tls_flag = n.tls.value_or(false);
  s.tls_absent = !n.tls.has_value();
  s.traits = traits_of(n.type);
  if (n.reality) {
    s.has_reality = true;
    s.public_key = n.reality->publicKey;
    s.short_id = n.reality->shortId;
  }
  s.raw = n.raw ? &**n.raw : nullptr;
  s.from = source_options(n);
  return s;
}
}  // namespace

std::optional<std::string> kernel_refusal(const ProxyNode& n) {
  const Source s = source_of(n);
  if (n.type != "wireguard") {
    if (auto why = refusal(s)) return "节点「" + n.name + "」" + *why + "，已略过该节点";
    return std::nullopt;
  }
  Converted c = Build(s).run();
  if (c.outbound) return std::nullopt;
  return c.warnings.empty() ? "节点「" + n.name + "」内核无法运行" : c.warnings.back();
}

bool kernel_can_run(const ProxyNode& n) {
  const Source s = source_of(n);
  if (n.type == "wireguard") return Build(s).run().outbound.has_value();
  return !refusal(s);
}

void move_endpoints(Json& config) {
  auto obs = config.find("outbounds");
  if (obs == config.end() || !obs->is_array()) return;
  auto is_endpoint = [](const Json& o) { return o.is_object() && o.value("type", "") == "wireguard"; };
  if (std::none_of(obs->begin(), obs->end(), is_endpoint)) return;
  Json endpoints = Json::array();
  Json kept = Json::array();
  for (Json& o : *obs) {
    if (is_endpoint(o)) endpoints.push_back(std::move(o));
    else kept.push_back(std::move(o));
  }
  *obs = std::move(kept);
  Json& e = config["endpoints"];
  if (!e.is_array()) e = Json::array();
  for (Json& x : endpoints) e.push_back(std::move(x));
}

Converted node_to_outbound(const ProxyNode& n, bool runnable) {
  const Source s = source_of(n);
  return Build(s, runnable).run();
}

Converted node_to_test_outbound(const ProxyNode& n) {
  Source s = source_of(n);
  // The node's own members only: its tls flag and what its source wrote are not read.
  s.tls_flag = false;
  s.tls_absent = true;
  s.raw = nullptr;
  s.from = SourceOptions{};
  s.test = true;
  return Build(s).run();
}

}  // namespace zephlin::config::outbound

#include "config/outbound.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <set>

#include "config/outbound_parts.hpp"
#include "config/source_options.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json_member.hpp"
#include "util/text/base64.hpp"
#include "util/result.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::config::outbound {

const std::set<std::string_view> kUtlsFingerprints = {"chrome", "firefox", "edge", "safari", "360", "qq", "ios",
                                                      "android", "random", "randomized", "chrome_psk",
                                                      "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                                                      "chrome_pq", "chrome_pq_psk"};

namespace {

const std::set<std::string_view> kShadowsocksMethods = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none",
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
    "chacha20-ietf", "xchacha20"};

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
  std::optional<std::string> login;  // node_store::login_name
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

}  // namespace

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

namespace {

void Build::credentials() {
  const std::string_view t = s_.type;
  if (s_.is(kUuid) && s_.uuid) o_.set("uuid", *s_.uuid);
  if (s_.is(kUsername) && s_.login) o_.set("username", *s_.login);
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
  auto text = [&](const char* k) { return util::text_member_or(*p.opts, k); };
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
  auto text = [](const Json* v) { return util::text_or(v); };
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

}  // namespace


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
Source source_of(const ProxyNode& n) {
  Source s{n.name, n.type, n.server, n.port, n.uuid, n.password, n.method, n.flow, n.network, n.sni,
           n.fingerprint, n.path, n.serviceName, n.headers, n.hysteria, n.extra};
  s.login = node_store::login_name(n);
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

namespace {
bool kept_runs(const ProxyNode& n) { return n.kernel.rules == kRunRules && n.kernel.runs; }
}  // namespace

std::optional<std::string> kernel_refusal(const ProxyNode& n) {
  if (kept_runs(n)) return std::nullopt;
  const Source s = source_of(n);
  if (n.type != "wireguard") {
    if (auto why = refusal(s)) return "节点「" + n.name + "」" + *why + "，已略过该节点";
    return std::nullopt;
  }
  Converted c = Build(s).run();
  if (c.outbound) return std::nullopt;
  return c.warnings.empty() ? "节点「" + n.name + "」内核无法运行" : c.warnings.back();
}

std::optional<std::string> kernel_refusal(const ProxyNode& n, const KernelTags& tags) {
  if (auto why = kernel_refusal(n)) return why;
  if (!may_lack_kernel_tag(n.type, tags)) return std::nullopt;
  const Converted c = node_to_outbound(n, true);
  if (!c.outbound) return std::nullopt;
  if (auto tag = missing_kernel_tag(*c.outbound, tags))
    return "节点「" + n.name + "」需要内核构建标签 " + *tag + "，当前内核没有，已略过该节点";
  return std::nullopt;
}

std::vector<std::string> kernel_refusals(const std::vector<ProxyNode>& nodes, const KernelTags& tags) {
  std::vector<std::string> out;
  for (const ProxyNode& n : nodes)
    if (auto why = kernel_refusal(n, tags)) out.push_back(std::move(*why));
  return out;
}

namespace {
bool decide_runs(const ProxyNode& n) {
  const Source s = source_of(n);
  if (n.type == "wireguard") return Build(s).run().outbound.has_value();
  return !refusal(s);
}
}  // namespace

bool kernel_can_run(const ProxyNode& n) {
  if (n.kernel.rules == kRunRules) return n.kernel.runs;
  return decide_runs(n);
}

KernelJudge kernel_judge() { return KernelJudge{kRunRules, decide_runs}; }

void judge_incoming(std::vector<ProxyNode>& nodes) {
  for (ProxyNode& n : nodes) n.kernel = KernelVerdict{kRunRules, decide_runs(n)};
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

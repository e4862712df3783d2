// Outbounds and endpoints as the other kernel decodes and builds them: one table entry per type
// with its keys and the value checks it makes while building (which "check" reports too).
#include <cctype>
#include <map>
#include <set>

#include "kernel/config.hpp"
#include "kernel/fields.hpp"
#include "kernel/outbound.hpp"
#include "util/text/base64.hpp"

namespace zephlin::kernel {

namespace {

using fields::F;
using fields::K;

// Thrown by refuse and caught in build_outbound, which turns the message into an error status. It
// does not derive from std::exception, so a handler for that type would miss it. Code that calls
// refuse, directly or through one_of, has to run inside build_outbound's try block.
struct BuildError {
  std::string message;
};
// Marked noreturn so that the build checks read as a flat list of conditions. The first failed
// check ends the build, so one build reports a single problem and the order of the checks decides
// which one.
[[noreturn]] void refuse(std::string message) { throw BuildError{std::move(message)}; }

// A missing key, or a j that is not an object, gives a shared static null instead of an error.
// Lookups can therefore be chained: flag(member(n, "tls"), "enabled") is false when there is no
// tls block. Otherwise the reference points into j, which must outlive it.
const OJson& member(const OJson& j, const char* key) {
  static const OJson none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}
// An absent key and a value of another type both come back as "", so callers cannot tell them
// apart from an empty string.
std::string text(const OJson& j, const char* key) {
  const OJson& v = member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
bool flag(const OJson& j, const char* key) {
  const OJson& v = member(j, key);
  return v.is_boolean() && v.get<bool>();
}
// Yields 0 for an absent key and for a fractional number such as 1.5. Callers use this by treating
// 0 as "not set" or by requiring at least 1.
int64_t number(const OJson& j, const char* key) {
  const OJson& v = member(j, key);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}
// Accepts both spellings of a list option: "a" gives one element, and ["a", "b"] gives two.
// Elements that are not strings are dropped, and any other type gives an empty list. An empty
// string still counts as one element.
std::vector<std::string> texts(const OJson& j, const char* key) {
  const OJson& v = member(j, key);
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array())
    for (auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The value is appended to the message, so callers end it with a colon and a space. An option that
// may be left out needs "" in its allowed set, because text returns "" for an absent key.
void one_of(const std::string& value, const std::set<std::string>& allowed, const std::string& message) {
  if (!allowed.count(value)) refuse(message + value);
}

// Takes the hyphenated form of 36 characters or the bare form of 32. Both end up as 32 characters
// in hex, so a single digit test serves the two.
bool is_uuid(const std::string& s) {
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      // The groups are 8-4-4-4-12 digits long, so the hyphens sit at 8, 8+1+4 = 13, 18 and 23. A
      // hyphen anywhere else lands in hex and fails the digit test.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (s[i] != '-') return false;
      } else {
        hex.push_back(s[i]);
      }
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return false;
  }
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Lines that hold one PEM block of `type` and nothing after it; text before it is skipped, as
// Go's PEM reader does.
bool is_pem_block(const std::vector<std::string>& lines, std::string_view type) {
  // Joining with newlines makes a list of lines and a single string with embedded newlines look
  // the same to the search below.
  std::string text;
  for (auto& l : lines) text += (text.empty() ? "" : "\n") + l;
  const std::string begin = "-----BEGIN " + std::string(type) + "-----", end = "-----END " + std::string(type) + "-----";
  // A marker counts only at the start of the text or right after a newline, so the loop steps over
  // matches in the middle of a line.
  size_t b = text.find("-----BEGIN ");
  while (b != std::string::npos && b > 0 && text[b - 1] != '\n') b = text.find("-----BEGIN ", b + 1);
  // The first marker that starts a line decides. If it opens a block of another type, the answer
  // is false even when a block of the wanted type follows.
  if (b == std::string::npos || text.compare(b, begin.size(), begin) != 0) return false;
  size_t body = b + begin.size();
  // Steps over one line ending after the BEGIN marker, either CRLF or a bare LF.
  if (body < text.size() && text[body] == '\r') ++body;
  if (body < text.size() && text[body] == '\n') ++body;
  size_t e = text.find(end, body);
  // The END marker must also start a line, so base64 text running straight into it is rejected.
  if (e == std::string::npos || (e > 0 && text[e - 1] != '\n')) return false;
  // At most one line ending may follow the END marker. A list whose last element is "" passes,
  // since joining leaves "\n" here, while a second block or trailing text fails.
  std::string rest = text.substr(e + end.size());
  if (rest != "" && rest != "\n" && rest != "\r\n") return false;
  // The body still contains its line breaks, so the decoder has to skip white space.
  util::text::Base64Options opt;
  opt.skip_white_space = true;
  opt.allow_trailing_bits = true;
  return util::text::base64_decode(std::string_view(text).substr(body, e - body), opt).ok();
}

// The client TLS block, built.
void build_tls(const OJson& tls, const OutboundOptions& o) {
  // A disabled or absent block is not examined at all, so bad values inside it go unreported until
  // it is enabled.
  if (!flag(tls, "enabled")) return;
  // The name to verify can come from server_name or from the outbound's own server. With neither,
  // the block is accepted only if insecure is set.
  if (text(tls, "server_name").empty() && o.server.empty() && !flag(tls, "insecure"))
    refuse("missing server_name or insecure=true");
  // The empty entry lets an absent min_version or max_version through.
  static const std::set<std::string> versions = {"", "1.0", "1.1", "1.2", "1.3"};
  for (const char* k : {"min_version", "max_version"}) one_of(text(tls, k), versions, std::string("parse ") + k + ": unknown tls version: ");
  static const std::set<std::string> suites = {
      "TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA", "TLS_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
      "TLS_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      // the insecure ones still resolve by name
      "TLS_RSA_WITH_RC4_128_SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "TLS_RSA_WITH_AES_128_CBC_SHA256",
      "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"};
  for (auto& s : texts(tls, "cipher_suites")) one_of(s, suites, "unknown cipher_suite: ");
  // Pinning the server's public key and supplying a certificate are two exclusive ways to decide
  // which server is accepted.
  if (!texts(tls, "certificate_public_key_sha256").empty() &&
      (!texts(tls, "certificate").empty() || !text(tls, "certificate_path").empty()))
    refuse("certificate_public_key_sha256 is conflict with certificate or certificate_path");
  // Inline text and a file path count equally for each half, so an inline certificate with a key
  // given by path is a complete pair. One half without the other is refused.
  bool cert = !texts(tls, "client_certificate").empty() || !text(tls, "client_certificate_path").empty();
  bool key = !texts(tls, "client_key").empty() || !text(tls, "client_key_path").empty();
  if (cert && !key) refuse("client certificate requires a client key");
  if (key && !cert) refuse("client key requires a client certificate");
#ifndef __linux__
  if (flag(tls, "kernel_tx") || flag(tls, "kernel_rx")) refuse("kTLS is only supported on Linux");
#endif
  const OJson& ech = member(tls, "ech");
  if (flag(ech, "enabled")) {
    for (const char* legacy : {"pq_signature_schemes_enabled", "dynamic_record_sizing_disabled"})
      if (flag(ech, legacy)) refuse(std::string("ECH option `") + legacy + "` is removed in 1.13.0");
    // ECH may be enabled without a config. The PEM check applies only when lines were given.
    if (auto lines = texts(ech, "config"); !lines.empty() && !is_pem_block(lines, "ECH CONFIGS"))
      refuse("invalid ECH configs pem");
  }
  const OJson& utls = member(tls, "utls");
  if (flag(utls, "enabled")) {
    static const std::set<std::string> prints = {"", "chrome", "firefox", "edge", "safari", "360", "qq", "ios", "android",
                                                 "random", "randomized", "chrome_psk", "chrome_psk_shuffle",
                                                 "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk"};
    one_of(text(utls, "fingerprint"), prints, "unknown uTLS fingerprint: ");
  }
  const OJson& reality = member(tls, "reality");
  if (flag(reality, "enabled")) {
    // The checks here rely on the utls and ech blocks looked up above. Reality needs uTLS enabled
    // and excludes both ECH and disable_sni.
    if (!flag(utls, "enabled")) refuse("uTLS is required by reality client");
    if (flag(tls, "disable_sni")) refuse("disable_sni is unavailable in reality client");
    if (flag(ech, "enabled")) refuse("ECH is unavailable in reality client");
    util::text::Base64Options url;
    url.alphabet = util::text::Base64Alphabet::url_safe;
    url.padding = util::text::Base64Padding::forbidden;
    url.allow_trailing_bits = true;  // the other kernel's decoder is not strict about them
    auto pk = util::text::base64_decode(text(reality, "public_key"), url);
    // A 32-byte key is 43 characters in unpadded base64. Those carry 258 bits for 256 bits of key,
    // which leaves the two trailing bits tolerated above. A key written with a closing "=" is
    // refused because padding is forbidden.
    if (!pk || pk->size() != 32) refuse("decode public_key: invalid public key: " + text(reality, "public_key"));
    std::string sid = text(reality, "short_id");
    // Up to 16 hex digits, meaning 8 bytes, in whole pairs. "0a1b" passes, "abc" fails on its odd
    // length, and an empty short_id is accepted.
    bool hex = sid.size() % 2 == 0 && sid.size() <= 16;
    for (char c : sid) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (!hex) refuse("decode short_id: invalid short_id: " + sid);
  }
}

void build_mux(const OJson& mux) {
  if (!flag(mux, "enabled")) return;
  one_of(text(mux, "protocol"), {"", "h2mux", "smux", "yamux"}, "unknown protocol: ");
  const OJson& brutal = member(mux, "brutal");
  // Both bandwidths must be given once brutal is enabled, because number returns 0 for an absent
  // one and that is below 1. With multiplex itself disabled, this block is not looked at.
  if (flag(brutal, "enabled")) {
    if (number(brutal, "up_mbps") < 1) refuse("brutal: invalid upload bandwidth: at least 1 Mbps");
    if (number(brutal, "down_mbps") < 1) refuse("brutal: invalid download bandwidth: at least 1 Mbps");
  }
}

// Each entry has to be written as a range with a colon: "2000:3000" passes and a lone "443" is
// refused.
void build_port_ranges(const OJson& raw) {
  for (auto& r : texts(raw, "server_ports"))
    if (r.find(':') == std::string::npos) refuse("invalid port range: " + r);
}

// Per-type build checks; the block, TLS, multiplex and dial checks shared by all run around them.
using Build = void (*)(const OJson& raw, const OutboundOptions& o);

// The detour comes from the decoded options rather than from raw, since read_dial has already
// stored it there. A proxy_protocol of 0 is the same as leaving it out.
void build_direct(const OJson& raw, const OutboundOptions& o) {
  if (!o.detour.empty()) refuse("`detour` is not supported in direct context");
  if (number(raw, "proxy_protocol") != 0) refuse("proxy protocol is removed in 1.6.0");
}

// The method has no empty entry in its set, so it must be given, while plugin may be absent.
void build_shadowsocks(const OJson& raw, const OutboundOptions&) {
  static const std::set<std::string> methods = {
      "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none",
      "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
      "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
      "chacha20-ietf", "xchacha20"};
  one_of(text(raw, "method"), methods, "unknown method: ");
  one_of(text(raw, "plugin"), {"", "obfs-local", "v2ray-plugin"}, "plugin not found: ");
}

void build_vmess(const OJson& raw, const OutboundOptions&) {
  one_of(text(raw, "security"), {"", "auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb"},
         "unknown security type: ");
  one_of(text(raw, "packet_encoding"), {"", "packetaddr", "xudp"}, "unknown packet encoding: ");
}

void build_vless(const OJson& raw, const OutboundOptions&) {
  one_of(text(raw, "flow"), {"", "xtls-rprx-vision"}, "unsupported flow: ");
  one_of(text(raw, "packet_encoding"), {"", "packetaddr", "xudp"}, "unknown packet encoding: ");
}

void build_hysteria(const OJson& raw, const OutboundOptions&) {
  build_port_ranges(raw);
  constexpr uint64_t kMinSpeed = 16384;  // bytes per second
  // The rate form wins: when "up" is present, "up_mbps" is not read. A rate that cannot be parsed
  // becomes 0 and is reported as invalid, whereas "missing" is kept for when neither key is there.
  // One Mbps is 1,000,000 / 8 = 125000 bytes per second, so up_mbps 1 clears the minimum. Negative
  // values are clamped to 0 before the cast, which would otherwise wrap them into huge speeds that
  // pass.
  auto speed = [&](const char* rate, const char* mbps, const char* what) {
    uint64_t bps = 0;
    if (!member(raw, rate).is_null())
      bps = fields::parse_rate(member(raw, rate)).value_or(0);
    else if (!member(raw, mbps).is_null())
      bps = static_cast<uint64_t>(std::max<int64_t>(number(raw, mbps), 0)) * 125000;
    else
      refuse(std::string("missing ") + what + " speed");
    if (bps < kMinSpeed) refuse(std::string("invalid ") + what + " speed");
  };
  speed("up", "up_mbps", "upload");
  speed("down", "down_mbps", "download");
}

void build_hysteria2(const OJson& raw, const OutboundOptions&) {
  build_port_ranges(raw);
  const OJson& obfs = member(raw, "obfs");
  if (obfs.is_object()) {
    if (text(obfs, "type") != "salamander") refuse("unknown obfs type: " + text(obfs, "type"));
    if (text(obfs, "password").empty()) refuse("missing obfs password");
  }
}

// The uuid is mandatory, since an absent one reads as "" and fails the length test.
void build_tuic(const OJson& raw, const OutboundOptions&) {
  if (!is_uuid(text(raw, "uuid"))) refuse("invalid uuid: " + text(raw, "uuid"));
  one_of(text(raw, "congestion_control"), {"", "cubic", "new_reno", "bbr"}, "unknown congestion control algorithm: ");
  if (flag(raw, "udp_over_stream") && !text(raw, "udp_relay_mode").empty())
    refuse("udp_over_stream is conflict with udp_relay_mode");
}

void build_naive(const OJson& raw, const OutboundOptions&) {
  one_of(text(raw, "quic_congestion_control"), {"", "bbr", "bbr2", "cubic", "reno"}, "unknown quic congestion control: ");
  const OJson& tls = member(raw, "tls");
  if (tls.is_object())
    for (auto it = tls.begin(); it != tls.end(); ++it) {
      static const std::set<std::string> allowed = {"enabled", "server_name", "certificate", "certificate_path", "ech"};
      const OJson& v = it.value();
      // A member set to false or "" counts as left out, so "insecure": false passes while
      // "insecure": true is refused. Values of other types, such as numbers and lists, count as
      // set.
      bool unset = (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty());
      if (!allowed.count(it.key()) && !unset) refuse("tls." + it.key() + " is not supported by naive outbound");
    }
}

void build_anytls(const OJson& raw, const OutboundOptions&) {
  if (flag(raw, "tcp_fast_open")) refuse("tcp_fast_open is not supported by anytls outbound");
}

void build_wireguard(const OJson& raw, const OutboundOptions& o) {
  if (texts(raw, "address").empty()) refuse("missing local address");
  util::text::Base64Options std64;
  std64.allow_trailing_bits = true;
  auto key = util::text::base64_decode(text(raw, "private_key"), std64);
  if (!key || key->size() != 32) refuse("decode private key: invalid key");
  // A fixed listen port and a detour exclude each other. Port 0 means no fixed port, so it goes
  // with a detour.
  if (number(raw, "listen_port") != 0 && !o.detour.empty()) refuse("`listen_port` is conflict with `detour`");
  const OJson& peers = member(raw, "peers");
  if (!peers.is_array() || peers.empty()) refuse("missing peers");
  // Messages give the peer's position counted from 0, so "peer 1" is the second entry in the list.
  for (size_t i = 0; i < peers.size(); ++i) {
    auto pk = util::text::base64_decode(text(peers[i], "public_key"), std64);
    if (!pk || pk->size() != 32) refuse("decode public key for peer " + std::to_string(i));
    // The pre-shared key is optional, but one that is given must decode to 32 bytes like the other
    // keys.
    if (!text(peers[i], "pre_shared_key").empty()) {
      auto psk = util::text::base64_decode(text(peers[i], "pre_shared_key"), std64);
      if (!psk || psk->size() != 32) refuse("decode pre shared key for peer " + std::to_string(i));
    }
    if (texts(peers[i], "allowed_ips").empty()) refuse("missing allowed ips for peer " + std::to_string(i));
  }
}

// One type of outbound or endpoint: its name in the API, what makes it, its options and the checks
// made while building it.
struct TypeSpec {
  const char* display;
  std::unique_ptr<Outbound> (*make)(const OutboundOptions& o);
  // These tell decode_outbound whether to read the shared dial options and the server and
  // server_port pair. Groups and block turn both off. Tor and the endpoints dial but have no
  // server of their own.
  bool dial = true, server = true;
  // Makes build_outbound refuse the outbound unless its tls block is enabled.
  bool tls_required = false;
  std::vector<F> fields;
  // Null for types that need no checks beyond the shared ones; build_outbound tests for that
  // before calling.
  Build build = nullptr;
};

// Built on the first call and not changed afterwards, so the pointers find_type hands out stay
// valid. The names "dns" and "wireguard" are absent here because decode_outbound rejects them
// earlier with their own messages.
const std::map<std::string, TypeSpec>& outbound_types() {
  static const std::map<std::string, TypeSpec> m = {
      {"direct", {"Direct", make_direct_outbound, true, false, false,
                  {{"override_address", K::Str}, {"override_port", K::U16}, {"proxy_protocol", K::U8}},
                  build_direct}},
      {"block", {"Reject", make_block_outbound, false, false, false, {}, nullptr}},
      {"socks", {"SOCKS", make_socks_outbound, true, true, false,
                 {{"version", K::Str}, {"username", K::Str}, {"password", K::Str}, {"network", K::Network},
                  {"udp_over_tcp", K::UdpOverTcp}},
                 nullptr}},
      {"http", {"HTTP", make_http_outbound, true, true, false,
                {{"username", K::Str}, {"password", K::Str}, {"path", K::Str}, {"headers", K::Headers}, {"tls", K::Tls}},
                nullptr}},
      {"shadowsocks", {"Shadowsocks", make_foreign_outbound, true, true, false,
                       {{"method", K::Str}, {"password", K::Str}, {"plugin", K::Str}, {"plugin_opts", K::Str},
                        {"network", K::Network}, {"udp_over_tcp", K::UdpOverTcp}, {"multiplex", K::Mux}},
                       build_shadowsocks}},
      {"vmess", {"VMess", make_foreign_outbound, true, true, false,
                 {{"uuid", K::Str}, {"security", K::Str}, {"alter_id", K::Int}, {"global_padding", K::Bool},
                  {"authenticated_length", K::Bool}, {"network", K::Network}, {"tls", K::Tls},
                  {"packet_encoding", K::Str}, {"multiplex", K::Mux}, {"transport", K::Transport}},
                 build_vmess}},
      {"vless", {"VLESS", make_foreign_outbound, true, true, false,
                 {{"uuid", K::Str}, {"flow", K::Str}, {"network", K::Network}, {"tls", K::Tls}, {"multiplex", K::Mux},
                  {"transport", K::Transport}, {"packet_encoding", K::Str}},
                 build_vless}},
      {"trojan", {"Trojan", make_foreign_outbound, true, true, false,
                  {{"password", K::Str}, {"network", K::Network}, {"tls", K::Tls}, {"multiplex", K::Mux},
                   {"transport", K::Transport}},
                  nullptr}},
      {"hysteria", {"Hysteria", make_foreign_outbound, true, true, true,
                    {{"server_ports", K::StrList}, {"hop_interval", K::Dur}, {"up", K::Rate}, {"up_mbps", K::Int},
                     {"down", K::Rate}, {"down_mbps", K::Int}, {"obfs", K::Str}, {"auth", K::Base64},
                     {"auth_str", K::Str}, {"recv_window_conn", K::U64}, {"recv_window", K::U64},
                     {"disable_mtu_discovery", K::Bool}, {"network", K::Network}, {"tls", K::Tls}},
                    build_hysteria}},
      {"hysteria2", {"Hysteria2", make_foreign_outbound, true, true, true,
                     {{"server_ports", K::StrList}, {"hop_interval", K::Dur}, {"up_mbps", K::Int}, {"down_mbps", K::Int},
                      {"obfs", K::Obfs2}, {"password", K::Str}, {"network", K::Network}, {"tls", K::Tls},
                      {"brutal_debug", K::Bool}},
                     build_hysteria2}},
      {"tuic", {"TUIC", make_foreign_outbound, true, true, true,
                {{"uuid", K::Str}, {"password", K::Str}, {"congestion_control", K::Str}, {"udp_relay_mode", K::Str},
                 {"udp_over_stream", K::Bool}, {"zero_rtt_handshake", K::Bool}, {"heartbeat", K::Dur},
                 {"network", K::Network}, {"tls", K::Tls}},
                build_tuic}},
      {"naive", {"Naive", make_foreign_outbound, true, true, true,
                 {{"username", K::Str}, {"password", K::Str}, {"insecure_concurrency", K::Int},
                  {"extra_headers", K::Headers}, {"stream_receive_window", K::Size}, {"udp_over_tcp", K::UdpOverTcp},
                  {"quic", K::Bool}, {"quic_congestion_control", K::Str}, {"quic_session_receive_window", K::Size},
                  {"tls", K::Tls}},
                 build_naive}},
      {"shadowtls", {"ShadowTLS", make_foreign_outbound, true, true, true, {{"version", K::Int}, {"password", K::Str}, {"tls", K::Tls}}, nullptr}},
      {"anytls", {"AnyTLS", make_foreign_outbound, true, true, true,
                  {{"password", K::Str}, {"idle_session_check_interval", K::Dur}, {"idle_session_timeout", K::Dur},
                   {"min_idle_session", K::Int}, {"tls", K::Tls}},
                  build_anytls}},
      {"ssh", {"SSH", make_foreign_outbound, true, true, false,
               {{"user", K::Str}, {"password", K::Str}, {"private_key", K::StrList}, {"private_key_path", K::Str},
                {"private_key_passphrase", K::Str}, {"host_key", K::StrList}, {"host_key_algorithms", K::StrList},
                {"client_version", K::Str}},
               nullptr}},
      {"tor", {"Tor", make_foreign_outbound, true, false, false,
               {{"executable_path", K::Str}, {"extra_args", K::List}, {"data_directory", K::Str}, {"torrc", K::Torrc}},
               nullptr}},
      {"selector", {"Selector", make_group_outbound, false, false, false, {{"outbounds", K::List}, {"default", K::Str}, {"interrupt_exist_connections", K::Bool}}, nullptr}},
      {"urltest", {"URLTest", make_group_outbound, false, false, false,
                   {{"outbounds", K::List}, {"url", K::Str}, {"interval", K::Dur}, {"tolerance", K::U16},
                    {"idle_timeout", K::Dur}, {"interrupt_exist_connections", K::Bool}},
                   nullptr}},
  };
  return m;
}

// Kept apart from the outbound table because the same name can be valid in one and not the other:
// "wireguard" is accepted as an endpoint only. Its row has no server because the addresses belong
// to the peers.
const std::map<std::string, TypeSpec>& endpoint_types() {
  static const std::map<std::string, TypeSpec> m = {
      {"wireguard", {"WireGuard", make_foreign_outbound, true, false, false,
                     {{"system", K::Bool}, {"name", K::Str}, {"mtu", K::U32}, {"address", K::PrefixList},
                      {"private_key", K::Str}, {"listen_port", K::U16}, {"peers", K::Peers}, {"udp_timeout", K::Dur},
                      {"workers", K::Int}},
                     build_wireguard}},
      {"tailscale", {"Tailscale", make_foreign_outbound, true, false, false,
                     {{"state_directory", K::Str}, {"auth_key", K::Str}, {"control_url", K::Str}, {"ephemeral", K::Bool},
                      {"hostname", K::Str}, {"accept_routes", K::Bool}, {"exit_node", K::Str},
                      {"exit_node_allow_lan_access", K::Bool}, {"advertise_routes", K::PrefixList},
                      {"advertise_exit_node", K::Bool}, {"udp_timeout", K::Dur}},
                     nullptr}},
  };
  return m;
}

// Null for a name that is not in the chosen table; both callers supply a fallback.
const TypeSpec* find_type(const std::string& type, bool endpoint) {
  const auto& table = endpoint ? endpoint_types() : outbound_types();
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

bool is_ip(const std::string& host) { return IpAddr::parse(host).has_value(); }

// The strategy is read back from the normalized object, so that line has to stay after the accept
// call that takes the key. Resolver tags are collected in out.domain_resolvers for build_outbound
// to check against the known DNS servers.
void read_dial(ObjReader& o, OutboundOptions& out) {
  out.detour = o.str_or("detour");
  out.connect_timeout_ms = o.duration_ms("connect_timeout");
  fields::accept(o, fields::kDialFields);
  fields::accept(o, {{"domain_resolver", K::Resolver}, {"domain_strategy", K::DomainStrategy}}, &out.domain_resolvers);
  out.domain_strategy = o.normalized().value("domain_strategy", std::string());
}

}  // namespace

// First of two stages: it reads the JSON, throws DecodeError with path in front of the message,
// and leaves the normalized object in raw. The value checks in build_outbound work from that raw
// object later.
OutboundOptions decode_outbound(const OJson& original, const std::string& path, size_t index, bool endpoint) {
  if (!original.is_object()) fail_type(path, original, "option._Outbound");
  // Members holding only {} or [] count as absent, unknown ones included.
  // Most outbounds have none: then the original is read as it is, without a copy.
  OJson pruned;
  const bool prune = has_empty_members(original);
  if (prune) pruned = without_empty_members(original);
  // Both possible targets outlive the reader, as pruned is declared at function scope rather than
  // inside the branch that fills it.
  const OJson& j = prune ? pruned : original;
  ObjReader o(j, path, true);
  OutboundOptions out;
  out.index = index;
  out.endpoint = endpoint;
  out.type = o.str_or("type");
  out.tag = o.str_or("tag");
  const std::string& t = out.type;
  const char* kind = endpoint ? "endpoint" : "outbound";
  // These two tests must come before the table lookup, which would otherwise report the removed
  // types as merely unknown.
  if (!endpoint && t == "dns")
    throw DecodeError(path + ": dns outbound is deprecated in 1.11.0 and removed in 1.13.0, use rule actions instead");
  if (!endpoint && t == "wireguard")
    throw DecodeError(path + ": WireGuard outbound is deprecated in 1.11.0 and removed in 1.13.0, use WireGuard endpoint instead");
  if (t.empty()) throw DecodeError(path + ": missing " + kind + " type");
  const auto& table = endpoint ? endpoint_types() : outbound_types();
  auto entry = table.find(t);
  if (entry == table.end()) throw DecodeError(path + ": unknown " + kind + " type: " + t);
  if (entry->second.dial) read_dial(o, out);
  if (entry->second.server) {
    out.server = o.str_or("server");
    out.server_port = o.port("server_port").value_or(0);
  }
  fields::accept(o, entry->second.fields);
  o.finish();
  // From here on values come from the normalized object, not from the input j.
  const OJson& n = o.normalized();

  if (t == "direct") {
    if (!text(n, "override_address").empty() || number(n, "override_port") != 0)
      throw DecodeError(path + ": destination override fields in direct outbound are deprecated in 1.11.0 "
                               "and removed in 1.13.0, use route options instead");
  }
  if (t == "socks") {
    // An absent version means "5". The comparison is exact, so "4a" is accepted and "4A" is not.
    out.version = text(n, "version");
    if (out.version.empty()) out.version = "5";
    if (out.version != "5" && out.version != "4" && out.version != "4a")
      throw DecodeError(o.sub("version") + ": unknown socks version: " + out.version);
  }
  // Read for whatever type this is. Types without these keys simply get empty strings.
  out.username = text(n, "username");
  out.password = text(n, "password");
  out.path = text(n, "path");
  // A header may hold one string or a list, and each value becomes its own entry: {"A": ["x",
  // "y"]} yields A with x and then A with y.
  if (const OJson& h = member(n, "headers"); h.is_object())
    for (auto it = h.begin(); it != h.end(); ++it)
      for (auto& v : texts(h, it.key().c_str())) out.headers.push_back({it.key(), v});
  out.tls = flag(member(n, "tls"), "enabled");
  auto nets = texts(n, "network");
  // Only a single entry is a restriction. With ["tcp"] the outbound is limited to tcp; with both
  // networks or none, the option keeps its default.
  if (nets.size() == 1) out.network = nets[0];
  if (t == "selector" || t == "urltest") {
    out.members = texts(n, "outbounds");
    out.interrupt_exist_connections = flag(n, "interrupt_exist_connections");
    out.default_member = text(n, "default");
    out.url = text(n, "url");
    // The default interval survives when the key is absent or does not parse.
    if (auto v = parse_duration_ms(text(n, "interval")); v && n.contains("interval")) out.interval_ms = *v;
    // The contains test is needed because number returns 0 for an absent key, which would
    // overwrite the default tolerance.
    if (n.contains("tolerance")) out.tolerance_ms = number(n, "tolerance");
    if (auto v = parse_duration_ms(text(n, "idle_timeout")); v && n.contains("idle_timeout")) out.idle_timeout_ms = *v;
  }
  // Whether this dialer resolves names itself (and so needs a DNS resolver).
  out.resolves = t == "direct" || t == "naive" || (!out.server.empty() && out.detour.empty() && !is_ip(out.server));
  // The rule above looks at out.server, which is empty for WireGuard, so the peers are searched
  // instead. One peer whose address is a domain name is enough.
  if (t == "wireguard")
    for (auto& p : member(n, "peers"))
      if (!text(p, "address").empty() && !is_ip(text(p, "address"))) out.resolves = true;
  // Comes last because n refers to the reader's normalized object, which is handed over here.
  out.raw = o.take_normalized();
  return out;
}

// A type missing from the tables falls back to the check-only outbound, so an unknown name does
// not yield a null pointer.
std::unique_ptr<Outbound> make_outbound(const OutboundOptions& o) {
  const TypeSpec* t = find_type(o.type, o.endpoint);
  return t ? t->make(o) : make_foreign_outbound(o);
}

// The endpoint flag picks the table, so "wireguard" gives "WireGuard" as an endpoint but "Unknown"
// as an outbound.
std::string outbound_display_name(const std::string& type, bool endpoint) {
  const TypeSpec* t = find_type(type, endpoint);
  return t ? t->display : "Unknown";
}

// Second stage, run on the result of decode_outbound. It returns the first refusal as an error. An
// unknown type, or options without a raw object, counts as success with nothing checked.
util::Status build_outbound(const OutboundOptions& o, const BuildContext& ctx) {
  const auto& table = o.endpoint ? endpoint_types() : outbound_types();
  auto entry = table.find(o.type);
  if (entry == table.end() || !o.raw) return {};
  const OJson& raw = *o.raw;
  try {
    const OJson& tls = member(raw, "tls");
    // This comes before the type's own checks, so a missing TLS block is reported ahead of, say, a
    // bad uuid.
    if (entry->second.tls_required && !flag(tls, "enabled")) refuse("TLS required");
    if (entry->second.build) entry->second.build(raw, o);
    build_tls(tls, o);
    build_mux(member(raw, "multiplex"));
    // Applies to naive alone. It is refused when it names no resolver, there are two or more DNS
    // servers and no default resolver is set. With a single server it passes.
    if (o.resolves && o.domain_resolvers.empty() && ctx.dns_servers >= 2 && !ctx.default_resolver && o.type == "naive")
      refuse("missing domain resolver for domain server address");
    // Resolver tags matter only if the outbound looks up names itself. One that dials an IP
    // address may carry an unknown tag without being refused.
    if (o.resolves)
      for (auto& r : o.domain_resolvers)
        if (!ctx.dns_tags.count(r)) refuse("domain resolver not found: " + r);
  } catch (const BuildError& e) {
    return util::err(e.message);
  }
  return {};
}

}  // namespace zephlin::kernel

// What `check` accepts and refuses, matched to the other kernel's 1.13 behaviour one difference at a
// time: each row is a minimal configuration run through the binary.
#include <gtest/gtest.h>

#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using namespace testing;

// Runs the built binary's `check` on one small configuration per table row and compares its exit
// code and error output with the row. The helpers below glue JSON text together, the narrow ones
// calling the wide ones: reality goes through vless_tls and tls_out to outbounds, so a row shows
// little more than the fragment it tests. Their arguments are raw JSON put in unescaped, and each
// helper has its own rule about who writes the commas. The loop in the first test writes each text
// to a file, starts the program with the row's environment and looks for the reason.
const std::string kBin = ZEPHLIN_KERNEL_PATH;

// 32 bytes of key material in the two base64 forms the kernel reads.
const std::string kUrlKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// The same key with its padding sign: 43 characters carry 258 bits for 256 bits of key, and the
// sign brings the length to 44. The text has none of the characters in which the two alphabets
// differ, so padding alone separates the forms. The Reality rows accept kUrlKey as public key and
// refuse this one, while wireguard() uses this one. Since two bits of the last character are
// unused, a row that swaps the final 8 for a 9 must still be accepted.
const std::string kStdKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// Well formed, so that the uuid is never the reason a row using it fails. The tuic row with
// "not-a-uuid" shows the refusal it avoids; the vmess and vless flow rows pass just "u" and still
// expect the complaint about another field.
const std::string kUuid = "2dd61e4a-3c5c-4b2e-9d6a-2f1e0c8b7a61";

// The list is everything between the brackets, so a caller with several outbounds writes the
// commas. Position matters, because the reasons carry zero-based indexes: in direct + ",
// {...urltest...}" the second object is the one reported as outbounds[1].interval. An empty string
// gives an empty array.
std::string outbounds(const std::string& list) { return R"({"outbounds": [)" + list + "]}"; }
// Two DNS servers, so dialers that resolve names need a resolver.
std::string with_two_dns(const std::string& list, const std::string& route = "") {
  // The route is a complete JSON value, and an empty one leaves the key out. The same direct
  // outbound that passes without a dns section is refused here, until it names server "a" itself,
  // the route gives a default resolver, or the environment switch is set. The switch does not help
  // the naive outbound, whose row sets it and still expects a refusal at outbound[1].
  return R"({"dns": {"servers": [{"type": "udp", "tag": "a", "server": "1.1.1.1"}, {"type": "udp", "tag": "b", "server": "8.8.8.8"}]},
             "outbounds": [)" + list + "]" + (route.empty() ? "" : ", \"route\": " + route) + "}";
}
// The extra part is a run of members without a leading comma, and tls is a whole JSON value; the
// commas before them are added here only when they are not empty. An empty tls means no tls key at
// all, which is not the same input as an object with "enabled": false. The A5 rows use both and
// expect "TLS required" for each. The server is an IP address, so no row built here depends on
// resolving a name.
std::string tls_out(const std::string& type, const std::string& extra, const std::string& tls) {
  return outbounds(R"({"type": ")" + type + R"(", "tag": "p", "server": "1.2.3.4", "server_port": 443)" +
                   (extra.empty() ? "" : ", " + extra) + (tls.empty() ? "" : R"(, "tls": )" + tls) + "}");
}
// The outbound is complete apart from tls, so a refusal can be put down to the value passed in. A
// row that needs other members as well uses vless_with or tls_out.
std::string vless_tls(const std::string& tls) { return tls_out("vless", R"("uuid": ")" + kUuid + "\"", tls); }
// Extra must not be empty here: the comma after the uuid is always written, and with nothing
// behind it the object would end in a trailing comma. No tls is passed on, which leaves the A8 row
// free to put its own empty tls object among the extra members without repeating the key.
std::string vless_with(const std::string& extra) { return tls_out("vless", R"("uuid": ")" + kUuid + "\", " + extra, ""); }
// The rest is text that follows the reality object inside tls, and it brings its own leading
// comma. By default it turns uTLS on, because Reality is refused without it and that refusal would
// hide the one about a key or short id. The row that tests this requirement passes an empty rest.
std::string reality(const std::string& reality_obj, const std::string& rest = R"(, "utls": {"enabled": true})") {
  return vless_tls(R"({"enabled": true, "server_name": "a.example", "reality": )" + reality_obj + rest + "}");
}
// The tls value sits in inbounds[0], and the direct outbound beside it stays valid without a dns
// section. Rows use this to show that the two sides take different keys: utls and an ECH config
// are accepted in the outbound tls of vless_tls but are unknown fields here, while an ECH key_path
// is an unknown field on the outbound side.
std::string inbound_tls(const std::string& tls) {
  return R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0, "tls": )" + tls +
         R"(}], "outbounds": [{"type": "direct", "tag": "direct"}]})";
}
// Extra must hold at least one member, since the comma before it is fixed. So are the server and
// port, and this decides which rows can use the helper: with an IP server "domain_strategy":
// "ipv4_only" is accepted, so the rows that expect the deprecation refusal need a domain server
// and spell out the whole outbound.
std::string socks(const std::string& extra) {
  return outbounds(R"({"type": "socks", "tag": "s", "server": "1.2.3.4", "server_port": 1080, )" + extra + "}");
}
// TLS is already on, so "TLS required" cannot stand in front of the value under test. The speeds
// are left to the caller: with an empty extra the result must be refused with "missing upload
// speed", so rows about ports or auth have to supply both.
std::string hysteria(const std::string& extra) {
  return tls_out("hysteria", extra, R"({"enabled": true, "server_name": "h.example"})");
}
// Unlike the helpers above, this returns a bare object, because it goes into an endpoints array
// that the row writes itself. Extra lands after peers and needs its own leading comma, as in ",
// \"gso\": true". The fixed tag "wg" is what the rows name as selector member, detour and final,
// and what the duplicate tag row gives to an outbound as well.
std::string wireguard(const std::string& extra = "") {
  return R"({"type": "wireguard", "tag": "wg", "address": ["10.0.0.2/32"], "private_key": ")" + kStdKey +
         R"(", "peers": [{"address": "5.6.7.8", "port": 51820, "public_key": ")" + kStdKey +
         R"(", "allowed_ips": ["0.0.0.0/0"]}])" + extra + "}";
}

// Rows are filled by position, so the order of the fields is part of the table. Env comes last
// with a default and can be left out; a new field belongs after it, with a default too, or the
// existing rows would shift or stop compiling.
struct Row {
  const char* id;  // the difference it pins down
  std::string config;
  bool accepted;
  // Looked at only for refused rows, where it must not be empty: the loop searches for it, and an
  // empty string is found in any output, so the row would no longer check why the input was
  // refused.
  std::string reason;  // part of the failure line when refused
  // Entries have the form NAME=value. The rows need "1", "true" and "TRUE" to count as switched
  // on, and the first A1 row repeats a configuration without its switch to show that the switch
  // makes the difference.
  std::vector<std::string> env = {};
};

TEST(CheckFidelity, AcceptsAndRefusesWhatTheOtherKernelDoes) {
  const std::string direct = R"({"type": "direct", "tag": "direct"})";
  // The least TLS that satisfies the protocols which demand it. Rows for tuic, hysteria2, naive
  // and anytls use it so that the refusal comes from the member they name.
  const std::string tls_on = R"({"enabled": true, "server_name": "x.example"})";
  // Keep one fault in each refused row, because the loop only looks for a piece of text and a
  // second fault could be reported instead. A reason with a path, such as outbounds[1].interval,
  // also pins where the fault is found. Many rows work as neighbours that differ in one value:
  // duration "5w" is refused for its unit while "1d1h.5s" passes, and an empty object under an
  // unknown key passes while null under it does not. If such a value changes, check that its
  // neighbour still shows the limit.
  const std::vector<Row> rows = {
      // A1: direct always resolves; naive cannot do without a resolver at all
      {"A1 direct, two DNS servers", with_two_dns(direct), false, "ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"},
      {"A1 direct with resolver", with_two_dns(R"({"type": "direct", "tag": "direct", "domain_resolver": "a"})"), true, ""},
      {"A1 default resolver", with_two_dns(direct, R"({"default_domain_resolver": "a"})"), true, ""},
      {"A1 switch set", with_two_dns(direct), true, "", {"ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=1"}},
      {"A1 naive with IP server and detour",
       with_two_dns(R"({"type": "direct", "tag": "direct", "domain_resolver": "a"},
                       {"type": "naive", "tag": "n", "server": "1.2.3.4", "server_port": 443, "detour": "direct",
                        "tls": {"enabled": true, "server_name": "n.example"}})"),
       false, "initialize outbound[1]: missing domain resolver for domain server address",
       {"ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER=true"}},
      // A2, D: durations are text, in the strict grammar
      {"A2 urltest interval number",
       outbounds(direct + R"(, {"type": "urltest", "tag": "u", "outbounds": ["direct"], "interval": 180})"), false,
       "outbounds[1].interval: json: cannot unmarshal number into Go value of type string"},
      {"A2 connect_timeout number", socks(R"("connect_timeout": 5)"), false,
       "outbounds[0].connect_timeout: json: cannot unmarshal number"},
      {"A2 fallback_delay number", socks(R"("fallback_delay": 0.3)"), false, "outbounds[0].fallback_delay: json: cannot unmarshal number"},
      {"A2 tuic heartbeat number",
       tls_out("tuic", R"("uuid": ")" + kUuid + R"(", "heartbeat": 10)", tls_on), false, "outbounds[0].heartbeat: json: cannot unmarshal number"},
      {"A2 transport idle_timeout number",
       vless_with(R"("transport": {"type": "grpc", "idle_timeout": 15})"), false,
       "outbounds[0].transport.idle_timeout: json: cannot unmarshal number"},
      {"A2 inbound udp_timeout seconds",
       R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 0, "udp_timeout": 300}], "outbounds": [)" +
           direct + "]}",
       true, ""},
      {"D duration 1..5s", socks(R"("connect_timeout": "1..5s")"), false, "time: missing unit in duration \"1..5s\""},
      {"D duration empty", socks(R"("connect_timeout": "")"), false, "time: invalid duration \"\""},
      {"D duration unknown unit", socks(R"("connect_timeout": "5w")"), false, "time: unknown unit \"w\" in duration \"5w\""},
      {"D duration days and fractions", socks(R"("connect_timeout": "1d1h.5s")"), true, ""},
      // A3, E: endpoints
      {"A3 wireguard endpoint as member, detour and final",
       R"({"endpoints": [)" + wireguard() + R"(], "outbounds": [{"type": "selector", "tag": "sel", "outbounds": ["wg"]},
           {"type": "socks", "tag": "s", "server": "1.2.3.4", "server_port": 1080, "detour": "wg"}], "route": {"final": "wg"}})",
       true, ""},
      {"A3 tailscale endpoint", R"({"endpoints": [{"type": "tailscale", "tag": "ts", "hostname": "h"}]})", true, ""},
      {"A3 wireguard endpoint without peers' keys",
       R"({"endpoints": [{"type": "wireguard", "tag": "wg", "address": ["10.0.0.2/32"], "private_key": "x"}]})", false,
       "initialize endpoint[0]: decode private key"},
      {"A3 endpoint tag taken by an outbound", R"({"endpoints": [)" + wireguard() + R"(], "outbounds": [{"type": "direct", "tag": "wg"}]})",
       false, "duplicate outbound/endpoint tag: wg"},
      {"A3 endpoint unknown key", R"({"endpoints": [)" + wireguard(R"(, "gso": true)") + "]}", false,
       "endpoints[0].gso: json: unknown field \"gso\""},
      {"E wireguard outbound", outbounds(R"({"type": "wireguard", "tag": "w"})"), false, "use WireGuard endpoint instead"},
      {"E dns outbound", outbounds(R"({"type": "dns", "tag": "d"})"), false, "dns outbound is deprecated"},
      {"E shadowsocksr", outbounds(R"({"type": "shadowsocksr", "tag": "r"})"), false, "unknown outbound type: shadowsocksr"},
      // A4: TLS and Reality values
      {"A4 reality without uTLS", reality(R"({"enabled": true, "public_key": ")" + kUrlKey + R"("})", ""), false,
       "initialize outbound[0]: uTLS is required by reality client"},
      {"A4 reality with uTLS", reality(R"({"enabled": true, "public_key": ")" + kUrlKey + R"(", "short_id": "0123abcd"})"), true, ""},
      {"A4 reality public key padded", reality(R"({"enabled": true, "public_key": ")" + kStdKey + R"("})"), false, "decode public_key"},
      {"A4 reality public key short", reality(R"({"enabled": true, "public_key": "AAEC"})"), false, "decode public_key"},
      {"A4 reality short id odd", reality(R"({"enabled": true, "public_key": ")" + kUrlKey + R"(", "short_id": "abc"})"), false, "decode short_id"},
      {"A4 reality short id long", reality(R"({"enabled": true, "public_key": ")" + kUrlKey + R"(", "short_id": "0123456789abcdef01"})"),
       false, "decode short_id"},
      {"A4 reality short id not hex", reality(R"({"enabled": true, "public_key": ")" + kUrlKey + R"(", "short_id": "zz"})"), false,
       "decode short_id"},
      {"A4 uTLS fingerprint", vless_tls(R"({"enabled": true, "utls": {"enabled": true, "fingerprint": "opera"}})"), false,
       "unknown uTLS fingerprint: opera"},
      {"A4 removed fingerprint means chrome", vless_tls(R"({"enabled": true, "utls": {"enabled": true, "fingerprint": "chrome_pq"}})"), true, ""},
      {"A4 min_version", vless_tls(R"({"enabled": true, "min_version": "1.4"})"), false, "unknown tls version: 1.4"},
      {"A4 cipher suite", vless_tls(R"({"enabled": true, "cipher_suites": ["TLS_FAST"]})"), false, "unknown cipher_suite: TLS_FAST"},
      {"A4 curve", vless_tls(R"({"enabled": true, "curve_preferences": ["P999"]})"), false, "outbounds[0].tls.curve_preferences[0]: unknown curve: P999"},
      {"A4 curve any case", vless_tls(R"({"enabled": true, "curve_preferences": ["x25519", "P256"]})"), true, ""},
      {"A4 pinned key not base64", vless_tls(R"({"enabled": true, "certificate_public_key_sha256": ["not base64!"]})"), false,
       "certificate_public_key_sha256[0]: illegal base64 data"},
      {"A4 pinned key with certificate",
       vless_tls(R"({"enabled": true, "certificate_public_key_sha256": [")" + kStdKey + R"("], "certificate_path": "/c.pem"})"), false,
       "certificate_public_key_sha256 is conflict with certificate or certificate_path"},
      {"A4 client certificate without key", vless_tls(R"({"enabled": true, "client_certificate_path": "/c.pem"})"), false,
       "client certificate requires a client key"},
      {"A4 client key without certificate", vless_tls(R"({"enabled": true, "client_key_path": "/k.pem"})"), false,
       "client key requires a client certificate"},
      {"A4 ECH with a removed option", vless_tls(R"({"enabled": true, "ech": {"enabled": true, "pq_signature_schemes_enabled": true}})"),
       false, "pq_signature_schemes_enabled` is removed"},
      {"A4 ECH config not PEM", vless_tls(R"({"enabled": true, "ech": {"enabled": true, "config": ["AEX+DQBBpQAgACB"]}})"), false,
       "initialize outbound[0]: invalid ECH configs pem"},
      {"A4 ECH config of another PEM type",
       vless_tls(R"({"enabled": true, "ech": {"enabled": true, "config": ["-----BEGIN CERTIFICATE-----", "AEX+", "-----END CERTIFICATE-----"]}})"),
       false, "invalid ECH configs pem"},
      {"A4 ECH config with text after the block",
       vless_tls(R"({"enabled": true, "ech": {"enabled": true, "config": ["-----BEGIN ECH CONFIGS-----", "AEX+", "-----END ECH CONFIGS-----", "x"]}})"),
       false, "invalid ECH configs pem"},
      {"A4 ECH configs PEM",
       vless_tls(R"({"enabled": true, "ech": {"enabled": true, "config": ["-----BEGIN ECH CONFIGS-----", "AEX+DQBBpQAg", "-----END ECH CONFIGS-----"]}})"),
       true, ""},
      {"A4 ECH off checks no config", vless_tls(R"({"enabled": true, "ech": {"enabled": false, "config": ["x"]}})"), true, ""},
      {"A4 reality public key with unused bits set", reality(R"({"enabled": true, "public_key": ")" + kUrlKey.substr(0, 42) + R"(9"})"),
       true, ""},
      {"A4 TLS off checks nothing", vless_tls(R"({"enabled": false, "min_version": "9"})"), true, ""},
      // A5: TLS required
      {"A5 hysteria", tls_out("hysteria", R"("up_mbps": 10, "down_mbps": 10)", ""), false, "initialize outbound[0]: TLS required"},
      {"A5 hysteria2", tls_out("hysteria2", "", ""), false, "TLS required"},
      {"A5 tuic", tls_out("tuic", R"("uuid": ")" + kUuid + "\"", R"({"enabled": false})"), false, "TLS required"},
      {"A5 naive", tls_out("naive", "", ""), false, "TLS required"},
      {"A5 shadowtls", tls_out("shadowtls", R"("version": 3, "password": "p")", ""), false, "TLS required"},
      {"A5 anytls", tls_out("anytls", R"("password": "p")", ""), false, "TLS required"},
      // A6: plain lists
      {"A6 selector lone member", outbounds(direct + R"(, {"type": "selector", "tag": "s", "outbounds": "direct"})"), false,
       "outbounds[1].outbounds: json: cannot unmarshal string into Go value of type []string"},
      {"A6 tor lone argument", outbounds(R"({"type": "tor", "tag": "t", "extra_args": "-v"})"), false,
       "outbounds[0].extra_args: json: cannot unmarshal string"},
      // A7
      {"A7 direct with detour", outbounds(direct + R"(, {"type": "direct", "tag": "d2", "detour": "direct"})"), false,
       "initialize outbound[1]: `detour` is not supported in direct context"},
      // A8: empty members count as absent
      {"A8 empty transport", vless_with(R"("transport": {}, "multiplex": {}, "tls": {})"), true, ""},
      {"A8 unknown key with empty values", socks(R"("foo": {}, "bar": [], "baz": {"x": [{}]})"), true, ""},
      {"A8 unknown key with null", socks(R"("foo": null)"), false, "outbounds[0].foo: json: unknown field \"foo\""},
      {"A8 empty member list", outbounds(R"({"type": "selector", "tag": "s", "outbounds": []})"), false, "initialize outbound[0]: missing tags"},
      // A9: domain_strategy
      {"A9 as_is", outbounds(R"({"type": "socks", "tag": "s", "server": "s.example", "server_port": 1, "domain_strategy": "as_is"})"), true, ""},
      {"A9 IP server", socks(R"("domain_strategy": "ipv4_only")"), true, ""},
      {"A9 domain server", outbounds(R"({"type": "socks", "tag": "s", "server": "s.example", "server_port": 1, "domain_strategy": "ipv4_only"})"),
       false, "ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=true"},
      {"A9 direct", outbounds(R"({"type": "direct", "tag": "d", "domain_strategy": "prefer_ipv4"})"), false,
       "ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=true"},
      {"A9 unknown word", socks(R"("domain_strategy": "ipv5_only")"), false, "outbounds[0].domain_strategy: unknown domain strategy: ipv5_only"},
      // A10: network
      {"A10 array", socks(R"("network": ["tcp", "udp"])"), true, ""},
      {"A10 empty", socks(R"("network": "")"), false, "outbounds[0].network: unknown network: "},
      {"A10 icmp", socks(R"("network": "icmp")"), false, "unknown network: icmp"},
      {"A10 joined", socks(R"("network": "tcp,udp")"), false, "unknown network: tcp,udp"},
      // A11: protocol words and values
      {"A11 vmess security", tls_out("vmess", R"("uuid": "u", "security": "aes-256-gcm")", ""), false, "unknown security type: aes-256-gcm"},
      {"A11 vmess packet encoding", tls_out("vmess", R"("uuid": "u", "packet_encoding": "raw")", ""), false, "unknown packet encoding: raw"},
      {"A11 vless flow", tls_out("vless", R"("uuid": "u", "flow": "xtls-rprx-direct")", ""), false, "unsupported flow: xtls-rprx-direct"},
      {"A11 shadowsocks method", tls_out("shadowsocks", R"("method": "aes-512-gcm", "password": "p")", ""), false, "unknown method: aes-512-gcm"},
      {"A11 shadowsocks plugin", tls_out("shadowsocks", R"("method": "none", "plugin": "simple-obfs")", ""), false, "plugin not found: simple-obfs"},
      {"A11 multiplex protocol", tls_out("trojan", R"("password": "p", "multiplex": {"enabled": true, "protocol": "mplex"})", ""), false,
       "unknown protocol: mplex"},
      {"A11 brutal below 1 Mbps",
       tls_out("trojan", R"("password": "p", "multiplex": {"enabled": true, "brutal": {"enabled": true, "up_mbps": 0, "down_mbps": 10}})", ""),
       false, "brutal: invalid upload bandwidth"},
      {"A11 tuic uuid", tls_out("tuic", R"("uuid": "not-a-uuid")", tls_on), false, "invalid uuid: not-a-uuid"},
      {"A11 tuic congestion", tls_out("tuic", R"("uuid": ")" + kUuid + R"(", "congestion_control": "vegas")", tls_on), false,
       "unknown congestion control algorithm: vegas"},
      {"A11 tuic udp over stream with relay mode",
       tls_out("tuic", R"("uuid": ")" + kUuid + R"(", "udp_over_stream": true, "udp_relay_mode": "quic")", tls_on), false,
       "udp_over_stream is conflict with udp_relay_mode"},
      {"A11 hysteria2 obfs type", tls_out("hysteria2", R"("obfs": {"type": "xor", "password": "p"})", tls_on), false, "unknown obfs type: xor"},
      {"A11 hysteria2 obfs password", tls_out("hysteria2", R"("obfs": {"type": "salamander"})", tls_on), false, "missing obfs password"},
      {"A11 hysteria speeds missing", hysteria(""), false, "missing upload speed"},
      {"A11 hysteria speed too low", hysteria(R"("up": "10 Kbps", "down_mbps": 10)"), false, "invalid upload speed"},
      {"A11 hysteria port range", hysteria(R"("up_mbps": 10, "down_mbps": 10, "server_ports": ["2000-3000"])"), false,
       "invalid port range: 2000-3000"},
      {"A11 hysteria open port range", hysteria(R"("up_mbps": 10, "down_mbps": 10, "server_ports": [":3000", "2000:"])"), true, ""},
      {"A11 naive congestion", tls_out("naive", R"("quic": true, "quic_congestion_control": "vegas")", tls_on), false,
       "unknown quic congestion control: vegas"},
      {"A11 naive TLS field", tls_out("naive", "", R"({"enabled": true, "server_name": "n", "insecure": true})"), false,
       "tls.insecure is not supported by naive outbound"},
      {"A11 anytls fast open", tls_out("anytls", R"("password": "p", "tcp_fast_open": true)", tls_on), false,
       "tcp_fast_open is not supported by anytls outbound"},
      {"A11 network strategy", socks(R"("network_strategy": "fastest")"), false, "unknown network strategy: fastest"},
      {"A11 network type", socks(R"("network_type": ["satellite"])"), false, "outbounds[0].network_type[0]: unknown network type: satellite"},
      // B: keys the other kernel takes
      {"B naive windows", tls_out("naive", R"("stream_receive_window": "4MB", "quic_session_receive_window": 8388608)", tls_on), true, ""},
      {"B ECH legacy options off", vless_tls(R"({"enabled": true, "ech": {"enabled": true, "dynamic_record_sizing_disabled": false}})"), true, ""},
      {"B direct proxy_protocol 0", outbounds(R"({"type": "direct", "tag": "d", "proxy_protocol": 0})"), true, ""},
      {"B direct proxy_protocol 1", outbounds(R"({"type": "direct", "tag": "d", "proxy_protocol": 1})"), false, "proxy protocol is removed"},
      {"B direct empty overrides", outbounds(R"({"type": "direct", "tag": "d", "override_address": "", "override_port": 0})"), true, ""},
      {"B direct override set", outbounds(R"({"type": "direct", "tag": "d", "override_address": "1.1.1.1"})"), false,
       "destination override fields in direct outbound are deprecated"},
      {"B socks version empty", socks(R"("version": "")"), true, ""},
      {"B key case variants", outbounds(R"({"type": "socks", "tag": "s", "Server": "1.2.3.4", "Server_Port": 1080, "USERNAME": "u"})"), true, ""},
      {"B type spelled otherwise", outbounds(R"({"Type": "socks", "type": "socks", "tag": "s", "server": "1.2.3.4"})"), false,
       "outbounds[0].Type: json: unknown field \"Type\""},
      {"B resolver object unknown key",
       outbounds(R"({"type": "socks", "tag": "s", "server": "1.2.3.4", "domain_resolver": {"server": "a", "colour": "red"}})"), true, ""},
      {"F resolver naming nothing, IP server", outbounds(R"({"type": "socks", "tag": "s", "server": "1.2.3.4", "domain_resolver": "nowhere"})"),
       true, ""},
      {"F resolver naming nothing, domain server",
       outbounds(R"({"type": "socks", "tag": "s", "server": "s.example", "domain_resolver": "nowhere"})"), false,
       "initialize outbound[0]: domain resolver not found: nowhere"},
      // C: keys the other kernel refuses
      {"C outbound ECH key", vless_tls(R"({"enabled": true, "ech": {"enabled": true, "key_path": "/k"}})"), false,
       "outbounds[0].tls.ech.key_path: json: unknown field"},
      {"C inbound fragment", inbound_tls(R"({"enabled": true, "fragment": true})"), false, "inbounds[0].tls.fragment: json: unknown field"},
      {"C inbound uTLS", inbound_tls(R"({"enabled": true, "utls": {"enabled": true}})"), false, "inbounds[0].tls.utls: json: unknown field"},
      {"C inbound handshake_timeout", inbound_tls(R"({"enabled": true, "handshake_timeout": "5s"})"), false, "handshake_timeout: json: unknown field"},
      {"C inbound ECH config", inbound_tls(R"({"enabled": true, "ech": {"enabled": true, "config": ["x"]}})"), false,
       "inbounds[0].tls.ech.config: json: unknown field"},
      {"C inbound reality handshake", inbound_tls(R"({"enabled": true, "reality": {"enabled": true, "handshake": {"server": "a", "sni": "b"}}})"),
       false, "inbounds[0].tls.reality.handshake.sni: json: unknown field"},
      {"C torrc list", outbounds(R"({"type": "tor", "tag": "t", "torrc": {"ClientOnly": ["1"]}})"), false,
       "outbounds[0].torrc.ClientOnly: json: cannot unmarshal array into Go value of type string"},
      // D: kinds and ranges
      {"D hysteria rates", hysteria(R"("up": 1250000, "down": "100 Mbps")"), true, ""},
      {"D hysteria rate text", hysteria(R"("up": "fast", "down_mbps": 10)"), false, "outbounds[0].up: invalid rate"},
      {"D hysteria auth", hysteria(R"("up_mbps": 10, "down_mbps": 10, "auth": "**")"), false, "outbounds[0].auth: illegal base64 data"},
      {"D routing_mark text", socks(R"("routing_mark": "0x1234")"), true, ""},
      {"D routing_mark word", socks(R"("routing_mark": "mark")"), false, "outbounds[0].routing_mark: json: cannot unmarshal string"},
      {"D bind address empty", socks(R"("inet4_bind_address": "")"), false, "ParseAddr(\"\"): unable to parse IP"},
      {"D resolver strategy", socks(R"("domain_resolver": {"server": "a", "strategy": "fast"})"), false, "unknown domain strategy: fast"},
      {"D resolver client subnet", socks(R"("domain_resolver": {"server": "a", "client_subnet": "nowhere"})"), false,
       "outbounds[0].domain_resolver.client_subnet"},
      {"D resolver without server", socks(R"("domain_resolver": {"strategy": "ipv4_only"})"), false, "empty domain_resolver.server"},
      {"D resolver ttl", socks(R"("domain_resolver": {"server": "a", "rewrite_ttl": -1})"), false, "cannot unmarshal number into Go value of type uint32"},
      {"D receive window", hysteria(R"("up_mbps": 10, "down_mbps": 10, "recv_window": -1)"), false, "outbounds[0].recv_window: json: cannot unmarshal"},
      {"D early data", vless_with(R"("transport": {"type": "ws", "max_early_data": -1})"), false,
       "transport.max_early_data: json: cannot unmarshal number into Go value of type uint32"},
      {"D UDP over TCP version", socks(R"("udp_over_tcp": {"enabled": true, "version": 300})"), false, "udp_over_tcp.version: json: cannot unmarshal"},
      {"D TLS fragment with record fragment",
       R"({"outbounds": [{"type": "direct", "tag": "direct"}], "route": {"rules": [{"port": 443, "action": "route-options", "tls_fragment": true, "tls_record_fragment": true}]}})",
       false, "initialize router: parse rule[0]: `tls_fragment` and `tls_record_fragment` are mutually exclusive"},
      {"D TLS fragment alone",
       R"({"outbounds": [{"type": "direct", "tag": "direct"}], "route": {"rules": [{"port": 443, "action": "route", "outbound": "direct", "tls_fragment": true}]}})",
       true, ""},
      {"D TLS record fragment alone",
       R"({"outbounds": [{"type": "direct", "tag": "direct"}], "route": {"rules": [{"port": 443, "action": "route-options", "tls_record_fragment": true, "tls_fragment": false}]}})",
       true, ""},
      {"D deprecation switch word", outbounds(R"({"type": "socks", "tag": "s", "server": "s.example", "domain_strategy": "ipv4_only"})"), true, "",
       {"ENABLE_DEPRECATED_LEGACY_DOMAIN_STRATEGY_OPTIONS=TRUE"}},
  };
  TempDir dir;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.id);
    // The index makes the name, so ids may repeat and may hold spaces, quotes or other characters
    // that do not belong in a path.
    std::string path = dir.file("c" + std::to_string(i) + ".json");
    // The text is written as it stands, never parsed and dumped first. Key spelling and number
    // forms therefore reach the binary unchanged, which the row with both "Type" and "type"
    // depends on.
    write_file(path, row.config);
    // Each row gets its own process, so a switch given to one run cannot carry over to the next.
    // Colour is turned off to keep the error output plain text for the searches below.
    auto r = run_program({kBin, "check", "-c", path, "--disable-color"}, row.env);
    // A refusal must end with exactly 1. Any other status fails the row even when the expected
    // reason was printed.
    EXPECT_EQ(r.exit_code, row.accepted ? 0 : 1) << r.err;
    if (row.accepted) {
      // Accepted means silent: a warning on the error output fails the row although the exit code
      // is 0.
      EXPECT_EQ(r.err, "");
    } else {
      // The prefix and the reason are searched for separately, so text may stand between them. A
      // reason like "TLS required" therefore matches whether or not the line also names the
      // outbound. On a mismatch the whole output is printed.
      EXPECT_NE(r.err.find("FATAL[0000] "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
    }
  }
}

// The start-time checks check keeps are stated where a user looks.
TEST(CheckFidelity, UsageSaysWhatCheckReportsBeyondTheOtherKernel) {
  auto r = run_program({kBin, "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The help is read from standard output, and this phrase has to survive any rewording of the
  // usage text, or be changed here along with it.
  EXPECT_NE(r.out.find("otherwise found only at start"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zephlin::kernel

// Every node form the readers take (Clash entries, share links, kernel outbounds, with each transport,
// TLS, REALITY and multiplex form), values the kernel would refuse as import extras and route options
// bring them, under every settings combination the generation tests use and with a template applied:
// each whole generation goes through the real kernel's check, which must accept it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_fixture.hpp"
#include "config/kernel_check.hpp"
#include "config/node_test_config.hpp"
#include "config/outbound.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "core/templates/template_import/template_convert.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "support/fixed_clock.hpp"
#include "util/ids.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kRealityKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr const char* kPrivate = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPublic = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=";

std::string filled(std::string s) {
  const std::pair<const char*, const char*> marks[] = {
      {"@UUID@", kUuid}, {"@KEY@", kRealityKey}, {"@PRIV@", kPrivate}, {"@PUB@", kPublic}};
  for (auto [mark, value] : marks)
    for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark)) s.replace(at, std::strlen(mark), value);
  return s;
}

const char* const kClash = R"(proxies:
  - {name: ss-gcm, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, udp-over-tcp: true}
  - {name: ss-2022, type: ss, server: s.example, port: 443, cipher: 2022-blake3-aes-128-gcm, password: AAECAwQFBgcICQoLDA0ODw==}
  - {name: ss-stream, type: ss, server: s.example, port: 443, cipher: aes-256-cfb, password: pw}
  - {name: ss-obfs, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, plugin: obfs, plugin-opts: {mode: tls, host: b.example}}
  - {name: ss-v2ray, type: ss, server: s.example, port: 443, cipher: chacha20-ietf-poly1305, password: pw, plugin: v2ray-plugin, plugin-opts: {mode: websocket, host: h.example, path: /p, tls: true}}
  - {name: ss-shadowtls, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, client-fingerprint: chrome, plugin: shadow-tls, plugin-opts: {host: cover.example, password: st, version: 3}}
  - {name: ss-smux, type: ss, server: s.example, port: 443, cipher: aes-128-gcm, password: pw, smux: {enabled: true, protocol: h2mux, max-connections: 4, padding: true, brutal-opts: {enabled: true, up: 50, down: 100}}}
  - {name: vmess-tcp, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto}
  - {name: vmess-ws-tls, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto, tls: true, servername: sni.example, skip-cert-verify: true, network: ws, ws-opts: {path: /ws, headers: {Host: h.example}, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}, packet-encoding: xudp}
  - {name: vmess-upgrade, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto, network: ws, ws-opts: {path: /up, headers: {Host: h.example}, v2ray-http-upgrade: true}}
  - {name: vmess-h2, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: auto, tls: true, network: h2, h2-opts: {host: [a.example, b.example], path: /h2}}
  - {name: vmess-grpc, type: vmess, server: s.example, port: 443, uuid: @UUID@, alterId: 0, cipher: zero, tls: true, client-fingerprint: firefox, network: grpc, grpc-opts: {grpc-service-name: svc}}
  - {name: vless-reality, type: vless, server: s.example, port: 443, uuid: @UUID@, flow: xtls-rprx-vision, tls: true, servername: www.example.com, client-fingerprint: chrome, reality-opts: {public-key: @KEY@, short-id: 0a1b}}
  - {name: vless-udp443, type: vless, server: s.example, port: 443, uuid: @UUID@, flow: xtls-rprx-vision-udp443, tls: true, servername: www.example.com}
  - {name: vless-mux, type: vless, server: s.example, port: 443, uuid: @UUID@, tls: true, network: ws, ws-opts: {path: /v}, smux: {enabled: true, protocol: yamux}}
  - {name: trojan, type: trojan, server: s.example, port: 443, password: pw, alpn: [h2, http/1.1], skip-cert-verify: true}
  - {name: trojan-grpc, type: trojan, server: s.example, port: 443, password: pw, sni: t.example, network: grpc, grpc-opts: {grpc-service-name: svc}}
  - {name: hysteria, type: hysteria, server: s.example, port: 443, auth-str: a, up: 30, down: 200, obfs: obfs_str, sni: h.example, alpn: [h3], recv-window-conn: 12582912, recv-window: 52428800, disable-mtu-discovery: true}
  - {name: hysteria2, type: hysteria2, server: s.example, port: 443, password: pw, ports: 20000-30000, hop-interval: 30, obfs: salamander, obfs-password: o, sni: h.example, skip-cert-verify: true}
  - {name: tuic, type: tuic, server: s.example, port: 443, uuid: @UUID@, password: pw, congestion-controller: bbr, udp-relay-mode: quic, alpn: [h3], reduce-rtt: true, heartbeat-interval: 10000, sni: t.example}
  - {name: socks, type: socks5, server: s.example, port: 443, username: u, password: pw, udp: false}
  - {name: http-tls, type: http, server: s.example, port: 443, username: u, password: pw, tls: true, sni: p.example, skip-cert-verify: true}
  - {name: anytls, type: anytls, server: s.example, port: 443, password: pw, sni: a.example, client-fingerprint: chrome, idle-session-check-interval: 30, idle-session-timeout: 30, min-idle-session: 0}
  - {name: ssh, type: ssh, server: s.example, port: 22, username: root, password: pw, host-key: [ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/], host-key-algorithms: [ssh-ed25519]}
  - {name: wireguard, type: wireguard, server: s.example, port: 51820, ip: 172.16.0.2, ipv6: 'fd01::2', private-key: '@PRIV@', public-key: '@PUB@', pre-shared-key: '@PUB@', reserved: [1, 2, 3], mtu: 1280, allowed-ips: ['0.0.0.0/0']}
)";

const char* const kLinks =
    "ss://YWVzLTEyOC1nY206cHc@s.example:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Db.example#link-ss\n"
    "vless://@UUID@@s.example:443?type=ws&path=%2Fws%3Fed%3D2048&host=h.example&security=tls&sni=sni.example&alpn=h2%2Chttp%2F1.1&allowInsecure=1#link-vless-ws\n"
    "vless://@UUID@@s.example:443?type=http&host=a.example%2Cb.example&path=%2Fh&security=tls&sni=s.example#link-vless-h2\n"
    "vless://@UUID@@s.example:443?type=httpupgrade&host=h.example&path=%2Fu#link-vless-upgrade\n"
    "vless://@UUID@@s.example:443?security=reality&sni=www.example.com&fp=chrome&pbk=@KEY@&sid=0a1b&flow=xtls-rprx-vision&type=tcp#link-vless-reality\n"
    "trojan://pw@s.example:443#link-trojan\n"
    "hysteria2://pw@s.example:443?mport=20000-30000&sni=h.example&insecure=1&obfs=salamander&obfs-password=o#link-hy2\n"
    "hysteria://s.example:443?auth=a&upmbps=10&downmbps=50&obfs=xplus&obfsParam=secret&peer=h.example#link-hy\n"
    "tuic://@UUID@:pw@s.example:443?congestion_control=bbr&udp_relay_mode=quic&alpn=h3&sni=t.example#link-tuic\n"
    "anytls://pw@s.example:443?sni=a.example&insecure=1#link-anytls\n"
    "socks5://u:pw@s.example:1080#link-socks\n"
    "wireguard://AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3D@s.example:51820?publickey=HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4%3D&address=172.16.0.2%2F32#link-wg\n"
    "vmess://eyJ2IjoiMiIsInBzIjoibGluay12bWVzcyIsImFkZCI6InMuZXhhbXBsZSIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjIiLCJzY3kiOiJhZXMtMTI4LWdjbSIsIm5ldCI6IndzIiwicGF0aCI6Ii93cyIsInRscyI6InRscyIsInNuaSI6InMuZXhhbXBsZSIsImFscG4iOiJoMiJ9\n";

const char* const kKernel = R"({"outbounds":[
  {"type":"vless","tag":"kernel-vless","server":"s.example","server_port":443,"uuid":"@UUID@","packet_encoding":"","tls":{"enabled":true,"server_name":"x.example","insecure":true,"alpn":["h2"],"fragment":true},"transport":{"type":"http","host":["a.example"],"path":"/h","idle_timeout":"15s"},"multiplex":{"enabled":true,"protocol":"h2mux","max_connections":4}},
  {"type":"vmess","tag":"kernel-vmess","server":"s.example","server_port":443,"uuid":"@UUID@","security":"auto","alter_id":0,"global_padding":true,"transport":{"type":"ws","path":"/ws","max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}},
  {"type":"shadowsocks","tag":"kernel-ss","server":"s.example","server_port":443,"method":"aes-256-gcm","password":"pw","plugin":"v2ray-plugin","plugin_opts":"mode=websocket","udp_over_tcp":{"enabled":true,"version":2}},
  {"type":"trojan","tag":"kernel-trojan-ech","server":"s.example","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"t.example","ech":{"enabled":true,"config":["not a pem block"],"key":["-----BEGIN ECH KEYS-----"]}}},
  {"type":"trojan","tag":"kernel-trojan-pin","server":"s.example","server_port":443,"password":"pw","tls":{"enabled":true,"server_name":"t.example","certificate_public_key_sha256":["not base64!"]}},
  {"type":"ssh","tag":"kernel-ssh","server":"s.example","server_port":22,"user":"root","private_key":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPwAAAIgn9Q2xJ/UN\nsQAAAAtzc2gtZWQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPw\nAAAEA6cnME35V7azUo1TKcTAXHeOoaqcs6G1GPcTkaDxCvF08SowzaMiazw7/ScZmglMI+\nK55Pu9lUxt+Mdvh/v8I/AAAAAAECAwQF\n-----END OPENSSH PRIVATE KEY-----\n","host_key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"]}
],"endpoints":[
  {"type":"wireguard","tag":"kernel-wg","address":["172.16.0.2/32"],"private_key":"@PRIV@","mtu":1408,"peers":[{"address":"s.example","port":51820,"public_key":"@PUB@","allowed_ips":["0.0.0.0/0"]}]}
]})";

// Nodes stored through import_nodes with extras as a client hands them over.
const char* const kImported = R"([
  {"id":"x-ech","name":"extra-ech","type":"vless","server":"s.example","port":443,"uuid":"@UUID@","tls":true,"sni":"s.example",
   "extra":{"tls":{"ech":{"enabled":true,"config":"AEX+DQBBpQAgACDx","key":"secret"}}}},
  {"id":"x-pin","name":"extra-pin","type":"trojan","server":"s.example","port":443,"password":"pw","tls":true,
   "extra":{"tls":{"certificate_public_key_sha256":"abc"}}},
  {"id":"x-ws","name":"extra-ws","type":"vmess","server":"s.example","port":443,"uuid":"@UUID@","network":"ws","path":"/ws",
   "extra":{"max-early-data":2048,"ws-opts":{"early-data-header-name":"Sec-WebSocket-Protocol"}}},
  {"id":"x-ssh","name":"extra-ssh","type":"ssh","server":"s.example","port":22,"password":"pw",
   "extra":{"username":"root","host-key":["ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE8SowzaMiazw7/ScZmglMI+K55Pu9lUxt+Mdvh/v8I/"],"private-key":"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\nQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPwAAAIgn9Q2xJ/UN\nsQAAAAtzc2gtZWQyNTUxOQAAACBPEqMM2jIms8O/0nGZoJTCPiueT7vZVMbfjHb4f7/CPw\nAAAEA6cnME35V7azUo1TKcTAXHeOoaqcs6G1GPcTkaDxCvF08SowzaMiazw7/ScZmglMI+\nK55Pu9lUxt+Mdvh/v8I/AAAAAAECAwQF\n-----END OPENSSH PRIVATE KEY-----\n","client-version":"SSH-2.0-OpenSSH_9.2"}},
  {"id":"x-http","name":"extra-http","type":"http","server":"s.example","port":8080,"uuid":"u","password":"pw","path":"/proxy",
   "extra":{"headers":{"X-A":"1"}}}
])";

std::vector<ProxyNode> every_node() {
  std::vector<ProxyNode> nodes;
  for (const std::string& doc : {filled(kClash), filled(kLinks), filled(kKernel)}) {
    auto parsed = subscription_parser::parse_text(doc, "test");
    EXPECT_FALSE(parsed.nodes.empty()) << json(parsed.warnings).dump();
    for (ProxyNode& n : parsed.nodes) nodes.push_back(std::move(n));
  }
  auto imported = util::rec::read_value<std::vector<ProxyNode>>(json::parse(filled(kImported)));
  EXPECT_TRUE(imported.ok()) << (imported.ok() ? "" : imported.error());
  if (imported.ok())
    for (ProxyNode& n : *imported) nodes.push_back(std::move(n));
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (nodes[i].id.empty()) nodes[i].id = "n" + std::to_string(i);
  return nodes;
}

json member(const std::string& type, const std::string& ref) { return {{"type", type}, {"ref", ref}}; }

// A routing strategy on a rule set whose route options ask for both ways of splitting the hello.
Strategy fragmenting(const std::vector<ProxyNode>& nodes) {
  json members = json::array();
  for (const ProxyNode& n : nodes) members.push_back(member("exit", n.id));
  return test::make_strategy({{"id", "frag"}, {"name", "Frag"}, {"priority", 5}, {"members", members},
                              {"routeOptions", {{"tls_fragment", true}, {"tls_record_fragment", true}}},
                              {"classifierType", "rule_set"}, {"classifierRef", "GeoIP-JP"}});
}

struct Made {
  json doc;
  std::vector<std::string> warnings;
};
Made generate_with(const json& settings, bool elevated, const std::vector<ProxyNode>& nodes,
                   std::vector<Strategy> strategies = {}) {
  auto in = test::inputs(settings, nodes, std::move(strategies));
  in.machine.elevated = elevated;
  auto out = generate(in);
  EXPECT_FALSE(out.refusal.has_value()) << *out.refusal;
  return {*out.config, out.warnings};
}

bool said(const std::vector<std::string>& warnings, const char* part) {
  for (const auto& w : warnings)
    if (w.find(part) != std::string::npos) return true;
  return false;
}

TEST(KernelForms, EveryNodeFormUnderEverySettingsCombinationPassesTheCheck) {
  const std::vector<ProxyNode> nodes = every_node();
  json ids = json::array();
  for (const ProxyNode& n : nodes) ids.push_back(n.id);
  // Every settings combination the generation tests use, each with the nodes in a url-test strategy
  // and in a selector: both write every node the kernel can run.
  const std::pair<json, bool> combos[] = {
      {json::object(), false},
      {{{"tun", true}}, true},
      {{{"tun", true}, {"dnsBlockPlain", true}, {"ipv6", true}}, true},
      {{{"tun", true}, {"dnsFakeIp", true}, {"sniffEnabled", false}}, true},
      {{{"dnsHijack", true}, {"dnsFakeIp", true}}, true},
      {{{"dnsSplit", true}, {"dnsForeign", "tls://1.1.1.1"}, {"dnsCn", "https://doh.example/q"}}, false},
      {{{"dnsProfile", "overseas"}, {"dnsForeign", "quic://dns.example"}}, false},
      {{{"coreMux", true}, {"excludeLanMulticast", true}, {"routingMode", "blacklist"}}, false},
      {{{"sniffOverride", true}, {"excludeProcesses", {"game.exe"}}}, false},
  };
  for (const auto& [settings, elevated] : combos) {
    for (const char* mode : {"urltest", "select"}) {
      json s = settings;
      s["strategyGroup"] = ids;
      s["strategyMode"] = mode;
      SCOPED_TRACE(s.dump());
      Made made = generate_with(s, elevated, nodes, {fragmenting(nodes)});
      EXPECT_EQ(test::kernel_check(made.doc), "") << made.doc.dump(1);
    }
  }
}

TEST(KernelForms, RefusedValuesAreLeftOutWithAWarningNamingTheirNode) {
  const std::vector<ProxyNode> nodes = every_node();
  json ids = json::array();
  for (const ProxyNode& n : nodes) ids.push_back(n.id);
  Made made = generate_with({{"strategyGroup", ids}, {"strategyMode", "select"}}, false, nodes, {fragmenting(nodes)});
  for (const char* part : {"节点「kernel-trojan-ech」的 ECH 配置不是 PEM", "节点「kernel-trojan-ech」的 ECH 私钥",
                           "节点「kernel-trojan-pin」的证书公钥指纹", "节点「extra-ech」的 ECH 私钥",
                           "节点「extra-pin」的证书公钥指纹", "流策略「Frag」的路由选项「tls_record_fragment"})
    EXPECT_TRUE(said(made.warnings, part)) << part << "\n" << json(made.warnings).dump();
  std::map<std::string, json> by_tag;
  for (const json& o : made.doc["outbounds"]) by_tag[o["tag"]] = o;
  // ShadowTLS in front of shadowsocks: the chain the kernel takes.
  ASSERT_TRUE(by_tag.count("ss-shadowtls · ShadowTLS")) << made.doc["outbounds"].dump();
  EXPECT_EQ(by_tag["ss-shadowtls"]["detour"], "ss-shadowtls · ShadowTLS");
  EXPECT_FALSE(by_tag["ss-shadowtls"].contains("plugin"));
  EXPECT_EQ(by_tag["ss-shadowtls · ShadowTLS"].dump(),
            json::parse(R"({"password":"st","server":"s.example","server_port":443,"tag":"ss-shadowtls · ShadowTLS","tls":{"enabled":true,"server_name":"cover.example","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"shadowtls","version":3})").dump());
  EXPECT_EQ(by_tag["vmess-upgrade"]["transport"].dump(), R"({"host":"h.example","path":"/up","type":"httpupgrade"})");
  EXPECT_EQ(by_tag["vless-udp443"]["flow"], "xtls-rprx-vision");
  EXPECT_EQ(by_tag["extra-ssh"]["host_key"][0].get<std::string>().rfind("ssh-ed25519 AAAAC3", 0), 0u);
  EXPECT_EQ(by_tag["extra-http"]["path"], "/proxy");
  EXPECT_EQ(by_tag["extra-ws"]["transport"]["max_early_data"], 2048);
  EXPECT_EQ(by_tag["hysteria"]["recv_window"], 52428800);
  // The node stays, without what the kernel refuses.
  ASSERT_TRUE(by_tag.count("kernel-trojan-ech"));
  EXPECT_FALSE(by_tag["kernel-trojan-ech"]["tls"].contains("ech"));
  EXPECT_FALSE(by_tag["kernel-trojan-pin"]["tls"].contains("certificate_public_key_sha256"));
  EXPECT_FALSE(by_tag["extra-ech"]["tls"].contains("ech"));
}

TEST(KernelForms, ATemplateOverEveryNodePassesTheCheck) {
  const char* document = R"({
    "proxy-groups": [
      {"name": "Proxy", "type": "select", "proxies": ["vmess-tcp", "trojan", "hysteria2"]},
      {"name": "Auto", "type": "url-test", "include-all": true},
      {"name": "Reality", "type": "select", "include-all": true, "filter": "(?i)reality"},
      {"name": "AdBlock", "type": "select", "proxies": ["REJECT"]},
      {"name": "Domestic", "type": "select", "proxies": ["DIRECT"]}
    ],
    "rules": ["DOMAIN-SUFFIX,ads.example,AdBlock", "GEOIP,CN,Domestic", "IP-CIDR,10.0.0.0/8,Domestic",
              "AND,((DOMAIN-SUFFIX,video.example),(NETWORK,UDP)),Auto", "PROCESS-NAME,game.exe,Reality", "MATCH,Proxy"]
  })";
  const std::vector<ProxyNode> nodes = every_node();
  auto clock = test::FixedClock::at_ms(1000);
  auto parsed = template_import::parse_template(json::parse(document), "T", std::nullopt, std::nullopt, clock,
                                                util::random_ids());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  TemplateRecord tpl = *parsed;
  tpl.active = true;
  auto converted = template_import::convert({}, {}, {}, tpl, nodes, clock, template_import::default_rule_set_bases());
  for (const json& settings : {json::object(), json{{"tun", true}, {"dnsFakeIp", true}}}) {
    ConfigInputs in = test::inputs(settings, nodes, converted.strategies);
    in.user_rules = converted.rules;
    in.rule_sets = converted.rule_sets;
    in.active_template = tpl;
    in.machine.elevated = true;
    auto out = generate(in);
    EXPECT_EQ(test::kernel_check(*out.config), "") << out.config->dump(1);
  }
}

TEST(KernelForms, ASelectedNodeTheKernelCannotRunIsRefusedNotSentDirect) {
  std::vector<ProxyNode> nodes = {test::make_node("ok", "OK"),
                                  test::make_node("bad", "Bad", "s.example", 443, {{"type", "vless"}, {"uuid", kUuid},
                                                                                   {"flow", "xtls-rprx-direct"}})};
  auto in = test::inputs({{"selectedNodeId", "bad"}}, nodes);
  auto out = generate(in);
  ASSERT_TRUE(out.refusal.has_value());
  EXPECT_NE(out.refusal->find("所选节点「Bad」"), std::string::npos) << *out.refusal;
  EXPECT_NE(out.refusal->find("xtls-rprx-direct"), std::string::npos) << *out.refusal;
  // A strategy of nothing the kernel runs: refused as well.
  auto group = test::inputs({{"strategyGroup", {"bad"}}, {"strategyMode", "urltest"}}, nodes);
  auto grouped = generate(group);
  ASSERT_TRUE(grouped.refusal.has_value());
  EXPECT_NE(grouped.refusal->find("策略中没有内核能运行的节点"), std::string::npos) << *grouped.refusal;
  // Chosen and runnable: no refusal.
  auto fine = test::inputs({{"selectedNodeId", "ok"}}, nodes);
  EXPECT_FALSE(generate(fine).refusal.has_value());
}

// Traffic goes direct only where there is no node at all: without a choice the first node the kernel
// can run carries it; a choice that is gone or cannot run is refused by name, never sent direct.
TEST(KernelForms, TheNodePlanNeverGoesDirectBehindTheUsersBack) {
  const ProxyNode bad = test::make_node("bad", "Bad", "s.example", 443,
                                        {{"type", "vless"}, {"uuid", kUuid}, {"flow", "xtls-rprx-direct"}});
  const ProxyNode good = test::make_node("good", "Good", "g.example");
  const ProxyNode naive = test::make_node("nv", "Naive 1", "n.example", 443, {{"type", "naive"}, {"uuid", "u"}});
  const std::set<std::string> no_naive = {"with_clash_api", "with_quic", "with_utls", "with_gvisor"};
  struct Case {
    const char* name;
    json settings;
    std::vector<ProxyNode> nodes;
    KernelTags tags;
    const char* label;            // with no refusal
    std::vector<const char*> refusal_names;  // parts of the refusal; empty: none
  };
  const std::vector<Case> cases = {
      {"no choice, first unrunnable: the next runnable node", json::object(), {bad, good}, std::nullopt, "Good", {}},
      {"no choice, none runnable: refused naming the first", json::object(), {bad}, std::nullopt, nullptr,
       {"没有内核能运行的节点", "「Bad」", "xtls-rprx-direct"}},
      {"no choice, a naive node the kernel lacks: the next", json::object(), {naive, good}, no_naive, "Good", {}},
      {"chosen naive without its tag: refused naming the tag", {{"selectedNodeId", "nv"}}, {naive, good}, no_naive,
       nullptr, {"所选节点「Naive 1」", "with_naive_outbound"}},
      {"chosen node gone: refused naming it", {{"selectedNodeId", "ghost"}}, {good}, std::nullopt, nullptr,
       {"所选节点「ghost」不存在"}},
      {"no nodes at all: direct", json::object(), {}, std::nullopt, "direct", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = test::inputs(c.settings, c.nodes);
    in.kernel_tags = c.tags;
    auto out = generate(in);
    for (const std::string& w : out.warnings) EXPECT_EQ(w.find("直连"), std::string::npos) << w;
    if (c.refusal_names.empty()) {
      EXPECT_FALSE(out.refusal.has_value()) << *out.refusal;
      EXPECT_EQ(out.label, c.label);
      continue;
    }
    ASSERT_TRUE(out.refusal.has_value()) << out.label;
    for (const char* part : c.refusal_names) EXPECT_NE(out.refusal->find(part), std::string::npos) << *out.refusal;
  }
}

}  // namespace
}  // namespace zephlin::config

namespace zephlin::config {
namespace {

TEST(KernelForms, ANodeTestOfAShadowTlsNodeCarriesItsChain) {
  auto n = util::rec::read_value<ProxyNode>(nlohmann::json::parse(R"({"id":"st","name":"direct","type":"shadowsocks","server":"s.example","port":443,"method":"aes-128-gcm","password":"pw",
    "extra":{"plugin":"shadow-tls","plugin-opts":{"host":"cover.example","password":"st","version":3}}})"));
  ASSERT_TRUE(n.ok()) << n.error();
  auto built = build_node_test_config(*n, NodeTestSettings{0, 0, "", false, false});
  ASSERT_TRUE(built.ok()) << built.error();
  const nlohmann::json& outbounds = built->config["outbounds"];
  // The node named like a fixed outbound gets another tag, and its chain follows it.
  EXPECT_EQ(outbounds[0]["tag"], "direct*");
  EXPECT_EQ(outbounds[0]["detour"], "direct* · ShadowTLS");
  EXPECT_EQ(outbounds.back()["tag"], "direct* · ShadowTLS");
  EXPECT_EQ(outbounds.back()["type"], "shadowtls");
  EXPECT_EQ(test::kernel_check(built->config), "");
}

}  // namespace
}  // namespace zephlin::config

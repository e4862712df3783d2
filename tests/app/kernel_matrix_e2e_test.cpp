// Every protocol end to end: a real server on loopback (sing-box's own inbounds, or the Debian server
// where sing-box has none), the node brought by a subscription (a Clash document and, where the format
// has one, a share link) from a loopback HTTP server, and the program connecting as a user does. A
// request through the mixed port must reach a loopback page through that server; then the same node
// runs inside a url-test strategy whose probe reaches an https loopback target the kernel trusts.
//
// The page is asked for at 127.0.0.77, where nothing listens: only a sing-box server, whose route
// moves that address to the page's, can answer, so a kernel that went direct fails. Servers of other
// programs cannot move it; they get the page's own address and their log shows the request passed.
// The probe's https://www.gstatic.com/generate_204 is moved the same way to a loopback server whose
// certificate is signed by a test authority the kernel trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/invoke_session.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/process_runner.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"
#include "util/text/base64.hpp"

namespace zephlin::test::kernel_matrix {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kPageAddress = "127.0.0.77";  // moved to the page by the sing-box servers

bool tcp_listens(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string b64(std::string_view s, bool url = false) {
  return util::text::base64_encode(s, url ? util::text::Base64Alphabet::url_safe : util::text::Base64Alphabet::standard, !url);
}

std::string pct(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

std::string run_out(const std::vector<std::string>& argv) {
  platform::PosixProcessRunner runner;
  platform::RunOptions o;
  o.timeout = 20s;
  auto r = runner.run(argv, o);
  if (!r.ok()) return "";
  return r->exit_code == 0 ? r->stdout : "";
}

std::optional<std::string> program_path(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/", "/usr/local/sbin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
  return std::nullopt;
}

// "PrivateKey: X\nPublicKey: Y" of the kernel's generate commands.
std::pair<std::string, std::string> key_pair(const std::string& text) {
  auto value = [&](const std::string& label) {
    auto at = text.find(label);
    if (at == std::string::npos) return std::string();
    at += label.size();
    return text.substr(at, text.find('\n', at) - at);
  };
  return {value("PrivateKey: "), value("PublicKey: ")};
}

// A server process whose output is kept for the failure message and for the traversal check.
struct Server {
  Server() = default;
  Server(Server&&) = default;
  Server& operator=(Server&&) = default;
  // Asked to stop first: ss-server then stops the plugin it started, which a kill would leave running.
  ~Server() {
    if (child && child->is_running() && child->send_signal(SIGTERM).ok()) (void)child->wait(std::chrono::milliseconds(3000));
  }
  std::unique_ptr<platform::ChildProcess> child;
  std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> log = std::make_shared<std::string>();
  std::string text() const {
    std::lock_guard l(*m);
    return *log;
  }
};

Server start_server(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  Server s;
  platform::PosixProcessRunner runner;
  platform::SpawnOptions o;
  o.working_dir = cwd;
  auto keep = [m = s.m, log = s.log](std::string_view line) {
    std::lock_guard l(*m);
    if (log->size() < (1u << 20)) log->append(line).append("\n");
  };
  o.on_stdout_line = keep;
  o.on_stderr_line = keep;
  auto c = runner.spawn(argv, o);
  EXPECT_TRUE(c.ok()) << argv[0] << ": " << (c.ok() ? "" : c.error());
  if (c.ok()) s.child = std::move(*c);
  return s;
}

struct Lab {
  TempDir dir;
  std::uint16_t port = free_port();   // the node's
  std::uint16_t inner = free_port();  // a second server behind the first (shadowtls)
  std::string kernel = ZEPHLIN_KERNEL_PATH;
  // The probe target and the TLS 1.3 handshake target of REALITY and ShadowTLS.
  TestCertificates trusted{"IP:127.0.0.1,DNS:localhost,DNS:www.gstatic.com"};
  std::atomic<int> probes{0};
  LoopbackHttpServer page{[](httplib::Server& s) {
    s.Get("/page", [](const httplib::Request&, httplib::Response& r) { r.set_content("through the node", "text/plain"); });
  }};
  LoopbackHttpServer target{std::make_unique<httplib::SSLServer>(trusted.cert_file().c_str(), trusted.key_file().c_str()),
                            [this](httplib::Server& s) {
                              s.Get("/generate_204", [this](const httplib::Request&, httplib::Response& r) {
                                ++probes;
                                r.status = 204;
                              });
                            },
                            "https"};
  std::string tls_cert, tls_key;

  // What the row fills in.
  Json server;                     // a sing-box server configuration's inbounds and endpoints
  std::vector<std::string> argv;   // or another program
  std::string skip;                // why the row cannot run here
  Json clash;                      // the Clash entry, less name, server and port
  std::string link;                // the share link, "" where the format has none
  std::string page_host = kPageAddress;
  std::string passed_mark;         // a text the other program's log holds once the page passed it
  bool probe_reaches_target = true;
  bool tunnel_only = false;        // the page's address is reached only through the node

  Lab() {
    // A key pair the kernel made, for the servers' own TLS (the clients skip verification).
    const std::string pair = run_out({kernel, "generate", "tls-keypair", "localhost"});
    const auto cut = pair.find("-----BEGIN CERTIFICATE-----");
    tls_key = (dir / "tls.key").string();
    tls_cert = (dir / "tls.pem").string();
    write_file(tls_key, pair.substr(0, cut));
    write_file(tls_cert, cut == std::string::npos ? "" : pair.substr(cut));
  }

  Json tls() const {
    return {{"enabled", true}, {"server_name", "localhost"}, {"certificate_path", tls_cert}, {"key_path", tls_key}};
  }
  Json inbound(const std::string& type, Json more) const {
    Json in = {{"type", type}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
    in.update(more);
    return in;
  }
  std::string at() const { return "127.0.0.1:" + std::to_string(port); }
};

struct Row {
  const char* name;
  void (*setup)(Lab&);
};

// ---- the rows ----

void shadowsocks(Lab& l, const char* method, const std::string& password) {
  l.server = {{"inbounds", {l.inbound("shadowsocks", {{"method", method}, {"password", password}})}}};
  l.clash = {{"type", "ss"}, {"cipher", method}, {"password", password}};
  l.link = "ss://" + b64(std::string(method) + ":" + password, true) + "@" + l.at();
}

Json vmess_transport(const std::string& net) {
  if (net == "ws") return {{"type", "ws"}, {"path", "/ws"}};
  if (net == "grpc") return {{"type", "grpc"}, {"service_name", "svc"}};
  if (net == "http") return {{"type", "http"}, {"path", "/h2"}, {"host", {"localhost"}}};
  if (net == "httpupgrade") return {{"type", "httpupgrade"}, {"path", "/up"}};
  return nullptr;
}

void vmess(Lab& l, const std::string& net, bool tls) {
  Json more = {{"users", {{{"uuid", kUuid}, {"alterId", 0}}}}};
  if (Json t = vmess_transport(net); !t.is_null()) more["transport"] = t;
  if (tls) more["tls"] = l.tls();
  l.server = {{"inbounds", {l.inbound("vmess", more)}}};
  Json c = {{"type", "vmess"}, {"uuid", kUuid}, {"alterId", 0}, {"cipher", "auto"}};
  // The vmess link's payload: "net" and its path or service name.
  Json p = {{"v", "2"}, {"add", "127.0.0.1"}, {"port", std::to_string(l.port)}, {"id", kUuid}, {"aid", "0"}};
  if (net == "ws") {
    c["network"] = "ws";
    c["ws-opts"] = {{"path", "/ws"}};
    p.update({{"net", "ws"}, {"path", "/ws"}});
  } else if (net == "grpc") {
    c["network"] = "grpc";
    c["grpc-opts"] = {{"grpc-service-name", "svc"}};
    p.update({{"net", "grpc"}, {"path", "svc"}});
  } else if (net == "http") {
    c["network"] = "h2";
    c["h2-opts"] = {{"host", {"localhost"}}, {"path", "/h2"}};
    p.update({{"net", "h2"}, {"path", "/h2"}, {"host", "localhost"}});
  } else if (net == "httpupgrade") {
    c["network"] = "ws";
    c["ws-opts"] = {{"path", "/up"}, {"v2ray-http-upgrade", true}};
    p.update({{"net", "httpupgrade"}, {"path", "/up"}});
  } else {
    p["net"] = "tcp";
  }
  if (tls) {
    c.update({{"tls", true}, {"servername", "localhost"}, {"skip-cert-verify", true}});
    p.update({{"tls", "tls"}, {"sni", "localhost"}, {"allowInsecure", "1"}});
  }
  l.clash = c;
  l.link = "vmess://" + b64(p.dump());  // the payload's "ps" is the name, set below
}

template <const char* Net, bool Tls>
void vmess_row(Lab& l) { vmess(l, Net, Tls); }
constexpr char kTcp[] = "tcp", kWs[] = "ws", kGrpc[] = "grpc", kHttp[] = "http", kUpgrade[] = "httpupgrade";

void vless_reality(Lab& l) {
  const auto [priv, pub] = key_pair(run_out({l.kernel, "generate", "reality-keypair"}));
  Json reality = {{"enabled", true},
                  {"handshake", {{"server", "127.0.0.1"}, {"server_port", l.target.port()}}},
                  {"private_key", priv},
                  {"short_id", {"0123abcd"}}};
  l.server = {{"inbounds", {l.inbound("vless", {{"users", {{{"uuid", kUuid}, {"flow", "xtls-rprx-vision"}}}},
                                                {"tls", {{"enabled", true}, {"server_name", "localhost"}, {"reality", reality}}}})}}};
  l.clash = {{"type", "vless"}, {"uuid", kUuid}, {"flow", "xtls-rprx-vision"}, {"tls", true}, {"servername", "localhost"},
             {"client-fingerprint", "chrome"}, {"reality-opts", {{"public-key", pub}, {"short-id", "0123abcd"}}}};
  l.link = "vless://" + std::string(kUuid) + "@" + l.at() + "?security=reality&sni=localhost&fp=chrome&pbk=" + pub +
           "&sid=0123abcd&flow=xtls-rprx-vision&type=tcp";
}

void trojan(Lab& l) {
  l.server = {{"inbounds", {l.inbound("trojan", {{"users", {{{"password", "trojan-pw"}}}}, {"tls", l.tls()}})}}};
  l.clash = {{"type", "trojan"}, {"password", "trojan-pw"}, {"sni", "localhost"}, {"skip-cert-verify", true}};
  l.link = "trojan://trojan-pw@" + l.at() + "?sni=localhost&allowInsecure=1";
}

void hysteria(Lab& l) {
  l.server = {{"inbounds", {l.inbound("hysteria", {{"up_mbps", 100}, {"down_mbps", 100}, {"users", {{{"auth_str", "hy-pw"}}}},
                                                   {"tls", l.tls()}})}}};
  l.clash = {{"type", "hysteria"}, {"auth-str", "hy-pw"}, {"up", 100}, {"down", 100}, {"sni", "localhost"}, {"skip-cert-verify", true}};
  l.link = "hysteria://" + l.at() + "?auth=hy-pw&upmbps=100&downmbps=100&peer=localhost&insecure=1";
}

void hysteria2(Lab& l) {
  l.server = {{"inbounds", {l.inbound("hysteria2", {{"obfs", {{"type", "salamander"}, {"password", "ob-pw"}}},
                                                    {"users", {{{"password", "hy2-pw"}}}}, {"tls", l.tls()}})}}};
  l.clash = {{"type", "hysteria2"}, {"password", "hy2-pw"}, {"obfs", "salamander"}, {"obfs-password", "ob-pw"},
             {"sni", "localhost"}, {"skip-cert-verify", true}};
  l.link = "hysteria2://hy2-pw@" + l.at() + "?obfs=salamander&obfs-password=ob-pw&sni=localhost&insecure=1";
}

void tuic(Lab& l) {
  Json t = l.tls();
  t["alpn"] = {"h3"};
  l.server = {{"inbounds", {l.inbound("tuic", {{"users", {{{"uuid", kUuid}, {"password", "tuic-pw"}}}},
                                               {"congestion_control", "bbr"}, {"tls", t}})}}};
  l.clash = {{"type", "tuic"}, {"uuid", kUuid}, {"password", "tuic-pw"}, {"alpn", {"h3"}}, {"congestion-controller", "bbr"},
             {"sni", "localhost"}, {"skip-cert-verify", true}};
  l.link = "tuic://" + std::string(kUuid) + ":tuic-pw@" + l.at() + "?sni=localhost&alpn=h3&congestion_control=bbr&allow_insecure=1";
}

// ShadowTLS v3 in front of shadowsocks, as Clash writes it: a shadowsocks node with the shadow-tls plugin.
void shadowtls(Lab& l) {
  Json stls = l.inbound("shadowtls", {{"version", 3}, {"users", {{{"password", "stls-pw"}}}},
                                      {"handshake", {{"server", "127.0.0.1"}, {"server_port", l.target.port()}}},
                                      {"detour", "ss-in"}});
  Json ss = {{"type", "shadowsocks"}, {"tag", "ss-in"}, {"listen", "127.0.0.1"}, {"listen_port", l.inner},
             {"method", "aes-128-gcm"}, {"password", "ss-pw"}};
  l.server = {{"inbounds", {stls, ss}}};
  l.clash = {{"type", "ss"}, {"cipher", "aes-128-gcm"}, {"password", "ss-pw"}, {"plugin", "shadow-tls"},
             {"plugin-opts", {{"host", "localhost"}, {"password", "stls-pw"}, {"version", 3}}}};
}

void anytls(Lab& l) {
  l.server = {{"inbounds", {l.inbound("anytls", {{"users", {{{"password", "any-pw"}}}}, {"tls", l.tls()}})}}};
  l.clash = {{"type", "anytls"}, {"password", "any-pw"}, {"sni", "localhost"}, {"skip-cert-verify", true}};
  l.link = "anytls://any-pw@" + l.at() + "?sni=localhost&insecure=1";
}

void socks(Lab& l) {
  l.server = {{"inbounds", {l.inbound("socks", {{"users", {{{"username", "su"}, {"password", "sp"}}}}})}}};
  l.clash = {{"type", "socks5"}, {"username", "su"}, {"password", "sp"}};
  l.link = "socks5://su:sp@" + l.at();
}

void http(Lab& l) {
  l.server = {{"inbounds", {l.inbound("http", {{"users", {{{"username", "hu"}, {"password", "hp"}}}}})}}};
  l.clash = {{"type", "http"}, {"username", "hu"}, {"password", "hp"}};
  l.link = "http://hu:hp@" + l.at();
}

void wireguard(Lab& l) {
  const auto [spriv, spub] = key_pair(run_out({l.kernel, "generate", "wg-keypair"}));
  const auto [cpriv, cpub] = key_pair(run_out({l.kernel, "generate", "wg-keypair"}));
  l.server = {{"endpoints", {{{"type", "wireguard"}, {"tag", "wg"}, {"address", {"10.99.0.1/32"}}, {"private_key", spriv},
                              {"listen_port", l.port},
                              {"peers", {{{"public_key", cpub}, {"allowed_ips", {"10.99.0.2/32"}}}}}}}}};
  l.clash = {{"type", "wireguard"}, {"ip", "10.99.0.2"}, {"private-key", cpriv}, {"public-key", spub},
             {"allowed-ips", {"0.0.0.0/0"}}, {"udp", true}, {"interface-name", "lo"}};
  // The kernel binds the tunnel's socket to the default interface, from where a loopback peer is out
  // of reach; only the Clash form names the interface, so the link form has no row here.
  // A WireGuard client resolves the probe's name itself, where it leads nowhere.
  l.probe_reaches_target = false;
  // The tunnel's stacks take no loopback destination: the page is asked for at an address of the
  // tunnel's network that nobody holds, which only the route of the server's endpoint moves to the page. The test checks first
  // that the client's configuration sends everything into the tunnel, so nothing leaves the machine.
  l.page_host = "10.99.0.77";
  l.tunnel_only = true;
}

// The Debian servers: shadowsocks-libev for what sing-box's inbound does not take.
void ss_server(Lab& l, const char* method, std::vector<std::string> plugin) {
  auto ss = program_path("ss-server");
  if (!ss) {
    l.skip = "ss-server is not installed (Debian package shadowsocks-libev)";
    return;
  }
  // Nothing but loopback: the url test's probe of www.gstatic.com is refused, never sent out.
  write_file(l.dir / "ss.acl", "[reject_all]\n[white_list]\n127.0.0.1\n127.0.0.0/8\n[outbound_block_list]\n.*\n");
  l.argv = {*ss, "-s", "127.0.0.1", "-p", std::to_string(l.port), "-k", "legacy-pw", "-m", method, "-v",
            "--acl", (l.dir / "ss.acl").string()};
  l.argv.insert(l.argv.end(), plugin.begin(), plugin.end());
  l.clash = {{"type", "ss"}, {"cipher", method}, {"password", "legacy-pw"}};
  l.link = "ss://" + b64(std::string(method) + ":legacy-pw", true) + "@" + l.at();
  l.page_host = "127.0.0.1";
  l.probe_reaches_target = false;
}

void ss_stream(Lab& l) {
  ss_server(l, "aes-256-cfb", {});
  l.passed_mark = "connect to 127.0.0.1:" + std::to_string(l.page.port());
}

void ss_obfs(Lab& l) {
  auto obfs = program_path("obfs-server");
  if (!obfs) return void(l.skip = "obfs-server is not installed (Debian package simple-obfs)");
  ss_server(l, "aes-128-gcm", {"--plugin", *obfs, "--plugin-opts", "obfs=http"});
  if (!l.skip.empty()) return;
  l.clash.update({{"plugin", "obfs"}, {"plugin-opts", {{"mode", "http"}, {"host", "cover.example"}}}});
  l.link += "?plugin=" + pct("obfs-local;obfs=http;obfs-host=cover.example");
  l.passed_mark = "connect to 127.0.0.1:" + std::to_string(l.page.port());
}

void ss_v2ray(Lab& l) {
  auto plugin = program_path("ss-v2ray-plugin");
  if (!plugin) plugin = program_path("v2ray-plugin");
  if (!plugin) return void(l.skip = "v2ray-plugin is not installed (Debian package shadowsocks-v2ray-plugin)");
  ss_server(l, "aes-128-gcm", {"--plugin", *plugin, "--plugin-opts", "server"});
  if (!l.skip.empty()) return;
  l.clash.update({{"plugin", "v2ray-plugin"}, {"plugin-opts", {{"mode", "websocket"}, {"host", "localhost"}}}});
  l.link += "?plugin=" + pct("v2ray-plugin;mode=websocket;host=localhost");
  l.passed_mark = "connect to 127.0.0.1:" + std::to_string(l.page.port());
}

// OpenSSH on a high port with a host key and an authorized key of its own.
void ssh(Lab& l) {
  auto sshd = program_path("sshd");
  auto keygen = program_path("ssh-keygen");
  if (!sshd || !keygen) return void(l.skip = "sshd or ssh-keygen is not installed (Debian package openssh-server)");
  const std::string host = (l.dir / "host_ed25519").string(), client = (l.dir / "client_ed25519").string();
  if (run_out({*keygen, "-q", "-t", "ed25519", "-N", "", "-f", host}).empty() && !std::filesystem::exists(host))
    return void(l.skip = "ssh-keygen could not make a host key");
  run_out({*keygen, "-q", "-t", "ed25519", "-N", "", "-f", client});
  write_file(l.dir / "authorized_keys", read_file(client + ".pub"));
  // sshd started by root wants its privilege separation folder, which a package's boot scripts make.
  if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
  const passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw ? pw->pw_name : "root";
  write_file(l.dir / "sshd_config",
             "Port " + std::to_string(l.port) + "\nListenAddress 127.0.0.1\nHostKey " + host +
                 "\nAuthorizedKeysFile " + (l.dir / "authorized_keys").string() +
                 "\nPidFile " + (l.dir / "sshd.pid").string() +
                 "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                 "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nPermitOpen 127.0.0.1:" +
                 std::to_string(l.page.port()) + "\nLogLevel DEBUG1\n");
  l.argv = {*sshd, "-D", "-e", "-f", (l.dir / "sshd_config").string()};
  std::string host_pub = read_file(host + ".pub");
  host_pub = host_pub.substr(0, host_pub.find_last_of(' ') == std::string::npos ? host_pub.size() : host_pub.find_last_of(' '));
  l.clash = {{"type", "ssh"}, {"username", user}, {"private-key", read_file(client)}, {"host-key", {host_pub}}};
  l.page_host = "127.0.0.1";
  l.passed_mark = "target 127.0.0.1 port " + std::to_string(l.page.port());
  l.probe_reaches_target = false;
}

const Row kRows[] = {
    {"ShadowsocksAes128Gcm", [](Lab& l) { shadowsocks(l, "aes-128-gcm", "ss-pw"); }},
    {"ShadowsocksChacha20IetfPoly1305", [](Lab& l) { shadowsocks(l, "chacha20-ietf-poly1305", "ss-pw"); }},
    {"Shadowsocks2022Blake3Aes128Gcm", [](Lab& l) { shadowsocks(l, "2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="); }},
    {"ShadowsocksLegacyStreamCipher", ss_stream},
    {"ShadowsocksObfsPlugin", ss_obfs},
    {"ShadowsocksV2rayPlugin", ss_v2ray},
    {"VmessTcp", vmess_row<kTcp, false>},
    {"VmessTcpTls", vmess_row<kTcp, true>},
    {"VmessWs", vmess_row<kWs, false>},
    {"VmessWsTls", vmess_row<kWs, true>},
    {"VmessGrpc", vmess_row<kGrpc, false>},
    {"VmessGrpcTls", vmess_row<kGrpc, true>},
    {"VmessHttp", vmess_row<kHttp, false>},
    {"VmessHttpTls", vmess_row<kHttp, true>},
    {"VmessHttpUpgrade", vmess_row<kUpgrade, false>},
    {"VmessHttpUpgradeTls", vmess_row<kUpgrade, true>},
    {"VlessRealityVision", vless_reality},
    {"Trojan", trojan},
    {"Hysteria", hysteria},
    {"Hysteria2Salamander", hysteria2},
    {"Tuic", tuic},
    {"ShadowTlsV3", shadowtls},
    {"AnyTls", anytls},
    {"SocksLogin", socks},
    {"HttpLogin", http},
    {"WireGuard", wireguard},
    {"Ssh", ssh},
};

// ---- the client side ----

class KernelMatrix : public ::testing::TestWithParam<Row> {
 protected:
  std::string fetch(const Lab& lab, std::uint16_t mixed) {
    auto client = platform::make_curl_http_client();
    platform::HttpRequest req;
    req.url = "http://" + lab.page_host + ":" + std::to_string(lab.page.port()) + "/page";
    req.proxy = "http://127.0.0.1:" + std::to_string(mixed);
    // The proxy is on loopback; the tunnel row's page address is one only its server reaches.
    req.policy = lab.tunnel_only ? platform::HostPolicy::user_servers() : platform::HostPolicy::allow_loopback_for_tests();
    req.timeout = 3s;
    auto r = client->send(req);
    if (!r.ok()) return "error: " + r.error->message;
    return r.response.body;
  }
  // QUIC servers and handshakes take a moment; a few tries, bounded.
  std::string fetch_soon(const Lab& lab, std::uint16_t mixed) {
    std::string body;
    const auto until = std::chrono::steady_clock::now() + 15s;
    do {
      body = fetch(lab, mixed);
      if (body == "through the node") break;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < until);
    return body;
  }
};

Json api_get(std::uint16_t port, const std::string& secret, const std::string& path) {
  auto client = platform::make_curl_http_client();
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = {{"Authorization", "Bearer " + secret}};
  req.policy = platform::HostPolicy::allow_loopback_for_tests();
  req.timeout = 5s;
  auto r = client->send(req);
  if (!r.ok()) return nullptr;
  return Json::parse(r.response.body, nullptr, false);
}

TEST_P(KernelMatrix, Row) {
  const Row& row = GetParam();
  if (!std::filesystem::exists(ZEPHLIN_KERNEL_PATH)) GTEST_SKIP() << "no kernel at " << ZEPHLIN_KERNEL_PATH;
  Lab lab;
  row.setup(lab);
  if (!lab.skip.empty()) GTEST_SKIP() << lab.skip;

  // The server side.
  Server server;
  if (!lab.server.is_null()) {
    Json config = lab.server;
    config["log"] = {{"level", std::getenv("MATRIX_DEBUG") ? "debug" : "info"}};
    config["outbounds"] = {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}};
    // Only the page and the probe target are reached; whatever else a client sends (its DNS through
    // the tunnel) never leaves the machine.
    config["route"] = {{"rules", {{{"ip_cidr", {std::string(kPageAddress) + "/32", "10.99.0.77/32"}}, {"action", "route"},
                                   {"outbound", "direct"}, {"override_address", "127.0.0.1"}},
                                  {{"domain", {"www.gstatic.com"}}, {"action", "route"}, {"outbound", "direct"},
                                   {"override_address", "127.0.0.1"}, {"override_port", lab.target.port()}}}},
                       {"final", "block"}};
    write_file(lab.dir / "server.json", config.dump(2));
    server = start_server({lab.kernel, "run", "-c", (lab.dir / "server.json").string(), "--disable-color"}, lab.dir.path());
    // A kernel among many starting at once can take well over a second on a loaded machine.
    for (int i = 0; i < 600 && server.text().find("sing-box started") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(server.text().find("sing-box started"), std::string::npos) << server.text();
  } else {
    server = start_server(lab.argv, lab.dir.path());
    for (int i = 0; i < 600 && !tcp_listens(lab.port); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(tcp_listens(lab.port)) << lab.argv[0] << " does not listen: " << server.text();
  }

  // The subscriptions: the Clash document, and the link where the format has one.
  const std::string clash_name = std::string(row.name) + "-clash", link_name = std::string(row.name) + "-link";
  Json entry = lab.clash;
  entry.update({{"name", clash_name}, {"server", "127.0.0.1"}, {"port", lab.port}});
  std::string link = lab.link;
  if (link.starts_with("vmess://")) {
    Json p = Json::parse(*util::text::decode_base64_text(link.substr(8)));
    p["ps"] = link_name;
    link = "vmess://" + b64(p.dump());
  } else if (!link.empty()) {
    link += "#" + link_name;
  }
  LoopbackHttpServer subs([&](httplib::Server& s) {
    s.Get("/clash", [entry](const httplib::Request&, httplib::Response& r) {
      r.set_content("proxies:\n  - " + entry.dump() + "\n", "text/yaml");
    });
    s.Get("/link", [link](const httplib::Request&, httplib::Response& r) { r.set_content(link + "\n", "text/plain"); });
  });

  std::filesystem::create_directories(lab.dir / "kernel");
  std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, lab.dir / "kernel" / "zephlin-core");
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (lab.dir / "config").string()},
                                                  {"GSETTINGS_BACKEND", "keyfile"},
                                                  {"ZEPHLIN_KERNEL", (lab.dir / "kernel" / "zephlin-core").string()},
                                                  {"SSL_CERT_FILE", lab.trusted.ca_file()},
                                                  {"LANGUAGE", "zh_CN"}};
  InvokeSession s({std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir", (lab.dir / "data").string(),
                   "--secret-store", "file", "--allow-loopback-downloads"},
                  env);
  std::uint16_t mixed = free_port(), api = free_port();
  ASSERT_EQ(s.ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()},
                                                {"systemProxy", false}, {"excludeLanMulticast", false}}}})["ok"], true);
  auto connect_and_fetch = [&](const std::string& what) {
    SCOPED_TRACE(what);
    Json c = s.call("connect", {{"input", Json::object()}});
    // A port picked free can be taken by a test running beside this one before the kernel binds it:
    // pick again, a few times.
    for (int again = 0; again < 3 && !c.contains("ok") &&
                        c.value("err", "").find("address already in use") != std::string::npos;
         ++again) {
      mixed = free_port();
      api = free_port();
      (void)s.ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}}}});
      c = s.call("connect", {{"input", Json::object()}});
    }
    ASSERT_TRUE(c.contains("ok") && c["ok"]["connected"] == true)
        << c.dump() << "\nconfiguration: " << read_file(lab.dir / "data" / "runtime" / "config.json");
    if (lab.tunnel_only) {
      const Json running = Json::parse(read_file(lab.dir / "data" / "runtime" / "config.json"), nullptr, false);
      const Json& route = running["route"];
      bool only_sniffing = true;
      for (const Json& r : route["rules"]) only_sniffing = only_sniffing && r.value("action", "") == "sniff";
      ASSERT_TRUE(only_sniffing && route["final"] != "direct") << route.dump();
    }
    const std::string body = fetch_soon(lab, mixed);
    EXPECT_EQ(body, "through the node") << "server:\n" << server.text() << "\nclient:\n" << s.ok("get_logs").dump()
                                        << "\nconfiguration: " << read_file(lab.dir / "data" / "runtime" / "config.json");
    if (!lab.passed_mark.empty()) {
      EXPECT_NE(server.text().find(lab.passed_mark), std::string::npos) << server.text();
      EXPECT_EQ(server.text().find("connect to www.gstatic.com"), std::string::npos) << "the probe left the machine";
    }
  };
  // Each form on a list of its own: the two name one server, and an import merges a node it has.
  auto import = [&](const std::string& form, const std::string& name) -> std::string {
    Json got = s.ok("fetch_subscription", {{"input", {{"url", subs.url("/" + form)}, {"name", form}}}});
    EXPECT_EQ(got["ok"], true) << form << ": " << got.dump();
    if (got.contains("warnings") && !got["warnings"].empty())
      std::cout << form << " import warnings: " << got["warnings"].dump() << "\n";
    const Json nodes = s.ok("get_nodes")["nodes"];
    for (const Json& n : nodes)
      if (n.value("name", "") == name) {
        EXPECT_FALSE(n.contains("kernelWarning")) << n.dump();
        return n["id"].get<std::string>();
      }
    ADD_FAILURE() << name << " was not imported: " << nodes.dump();
    return "";
  };

  if (!link.empty()) {
    const std::string id = import("link", link_name);
    ASSERT_FALSE(id.empty());
    s.ok("select_node", {{"nodeId", id}});
    connect_and_fetch("link selected");
    s.ok("disconnect");
    s.ok("clear_all_nodes");
  }
  const std::string id = import("clash", clash_name);
  ASSERT_FALSE(id.empty());
  s.ok("select_node", {{"nodeId", id}});
  connect_and_fetch("clash selected");
  s.ok("disconnect");

  // The same node inside a url-test strategy beside a dead one (a port nothing listens on): the kernel's
  // probe of the live node reaches the https target, the dead one measures nothing, and traffic goes
  // through the live one.
  const Json dead = {{"id", "dead"}, {"name", "Dead"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", free_port()}};
  ASSERT_EQ(s.ok("import_nodes", {{"nodes", {dead}}})["count"], 1);
  ASSERT_EQ(s.ok("update_settings", {{"patch", {{"strategyGroup", {id, "dead"}}, {"strategyMode", "urltest"}}}})["ok"], true);
  const int probes_before = lab.probes.load();
  connect_and_fetch("url-test");
  const Json running = Json::parse(read_file(lab.dir / "data" / "runtime" / "config.json"), nullptr, false);
  bool urltest = false;
  for (const Json& o : running.value("outbounds", Json::array()))
    if (o.value("type", "") == "urltest") urltest = o["outbounds"] == Json::array({clash_name, "Dead"});
  EXPECT_TRUE(urltest) << running.dump();
  if (lab.probe_reaches_target) {
    const std::string secret = running["experimental"]["clash_api"].value("secret", "");
    Json history;
    for (int i = 0; i < 80; ++i) {
      // A first probe lost to a busy machine is asked again, as the strategy's own test would.
      if (i % 20 == 19) api_get(api, secret, "/group/strategy/delay?timeout=5000&url=" + pct("https://www.gstatic.com/generate_204"));
      Json p = api_get(api, secret, "/proxies/" + pct(clash_name));
      if (p.is_object() && p.contains("history") && !p["history"].empty()) {
        history = p["history"];
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_FALSE(history.is_null()) << "the url test never measured the node";
    EXPECT_GT(lab.probes.load(), probes_before) << "the probe did not reach the https target";
    Json group = api_get(api, secret, "/proxies/strategy");
    EXPECT_EQ(group.value("now", ""), clash_name) << group.dump();
    const Json gone = api_get(api, secret, "/proxies/Dead");
    bool measured = false;
    for (const Json& h : gone.value("history", Json::array())) measured = measured || h.value("delay", 0) > 0;
    EXPECT_FALSE(measured) << "a node nothing listens for has no delay: " << gone.dump();
  } else {
    std::cout << "the url-test probe of this row cannot be pointed at loopback (the server resolves its name "
                 "itself); the strategy's traffic was checked, not its measurement\n";
  }
  s.ok("disconnect");
  EXPECT_EQ(s.finish(), 0);
  if (std::getenv("MATRIX_DEBUG")) std::cout << "server:\n" << server.text();
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zephlin::test::kernel_matrix

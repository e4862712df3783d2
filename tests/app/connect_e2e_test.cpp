// Connecting for real: zephlin-invoke drives the kernel, the GNOME proxy settings live in a
// keyfile of a temporary folder, and traffic goes through the mixed port to a SOCKS node and a page
// server that the test starts on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "app/invoke_session.hpp"
#include "platform/http_client.hpp"
#include "platform/process_runner.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::test {
namespace {

using Json = nlohmann::json;

// Reads the State line of the process's /proc entry. A killed child that nobody has reaped yet
// keeps that entry as a zombie, so "Z (zombie)" counts as dead while "S (sleeping)" counts as
// alive. With no entry left the stream does not open, the loop ends at once and the answer is
// false.
bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  return false;
}

// Gives each test a folder, a SOCKS node, a page server and two ports of its own. The sessions and
// the gsettings calls share env, so what the program writes to the proxy settings is what the test
// reads back, and the real desktop settings stay out of it.
class ConnectE2E : public ::testing::Test {
 protected:
  ConnectE2E()
      : page([](httplib::Server& s) {
          s.Get("/page", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello through node", "text/plain"); });
        }) {
    // A copy of its own, so no other test's kernel ever counts as a leftover of this one.
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
    // Has to be filled before the first gsettings call below, because that helper passes env on to
    // the command; without it the calls would change the settings of whoever runs the test.
    env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
           {"LANGUAGE", "zh_CN"}};
    gsettings({"set", "org.gnome.system.proxy", "mode", "auto"});
    gsettings({"set", "org.gnome.system.proxy.http", "host", "old.example"});
  }

  // Runs the command and returns its output as printed, with the newline: strings come in quotes,
  // as in "'manual'\n", and numbers bare. A failure is recorded without ending the test, and a
  // command that could not run at all yields an empty string, which matches none of the expected
  // values.
  std::string gsettings(std::vector<std::string> args) {
    platform::PosixProcessRunner runner;
    args.insert(args.begin(), "gsettings");
    platform::RunOptions o;
    o.extra_env = env;
    o.timeout = std::chrono::seconds(10);
    auto out = runner.run(args, o);
    EXPECT_TRUE(out.ok() && out->exit_code == 0) << (out.ok() ? out->stderr : out.error());
    return out.ok() ? out->stdout : "";
  }
  std::string proxy_mode() { return gsettings({"get", "org.gnome.system.proxy", "mode"}); }

  // Every call starts another program on the same data folder and environment, so a second session
  // in one test stands for a restart that finds what the first one stored.
  std::unique_ptr<InvokeSession> session() {
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir", (dir / "data").string(),
                                 "--secret-store", "file"},
        env);
  }

  // Sends everything to node-1 unless a rule matches. The extra rules (r0.test, r1.test and so on)
  // name domains the tests never request, so config(1) and config(2) differ from config() in
  // content but not in where the page's traffic goes.
  Json config(int extra_rules = 0) {
    Json rules = Json::array();
    for (int i = 0; i < extra_rules; ++i) rules.push_back({{"domain", {"r" + std::to_string(i) + ".test"}}, {"outbound", "direct"}});
    return Json{{"log", {{"level", "info"}}},
                {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}}})},
                {"outbounds", Json::array({{{"type", "socks"}, {"tag", "node-1"}, {"server", "127.0.0.1"},
                                            {"server_port", node.port()}, {"version", "5"}},
                                           {{"type", "direct"}, {"tag", "direct"}}})},
                {"route", {{"rules", rules}, {"final", "node-1"}}},
                {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api)}, {"secret", "s3"}}}}}};
  }

  // Fetches the page through the mixed port. An error comes back as text instead of failing the
  // test, so a caller can compare the result and simply try again while the kernel is not
  // listening yet.
  std::string fetch_page() {
    auto client = platform::make_curl_http_client();
    platform::HttpRequest req;
    req.url = page.url("/page");
    req.proxy = "http://127.0.0.1:" + std::to_string(mixed);
    req.policy = platform::HostPolicy::allow_loopback_for_tests();
    req.timeout = std::chrono::seconds(10);
    auto r = client->send(req);
    if (!r.ok()) return "error: " + r.error->message;
    return r.response.body;
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  test::LoopbackProxy node;
  test::LoopbackHttpServer page;
  // Picked once per test: update_settings, config() and fetch_page() must all name the same port,
  // or the program would point the proxy at a port where no kernel listens.
  int mixed = free_port();
  int api = free_port();
};

TEST_F(ConnectE2E, ConnectCarriesTrafficThroughTheNodeAndDisconnectPutsTheProxyBack) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}}}})["ok"], true);
  Json c = s->ok("connect", {{"input", {{"config", config()}}}});
  ASSERT_EQ(c["connected"], true) << c.dump();
  EXPECT_EQ(proxy_mode(), "'manual'\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'127.0.0.1'\n");
  // Ports are integers in the settings, so gsettings prints this one without quotes.
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "port"}), std::to_string(mixed) + "\n");

  EXPECT_EQ(fetch_page(), "hello through node");
  auto targets = node.targets();
  // The body alone proves little, as a kernel that went direct would fetch the same text; the
  // node's own record shows which way the request took.
  EXPECT_NE(std::find(targets.begin(), targets.end(), "SOCKS5 127.0.0.1:" + std::to_string(page.port())), targets.end())
      << "the page came through the node";

  Json status = s->ok("get_status");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["kernel_running"], true);
  Json details = s->ok("get_connection_details");
  EXPECT_EQ(details["connected"], true);
  int pid = details["kernel"]["pid"].get<int>();
  EXPECT_TRUE(process_alive(pid));
  EXPECT_EQ(details["proxy"]["port"], mixed);
  Json logs = s->ok("get_logs")["entries"];
  std::string all;
  for (const auto& e : logs) all += e["level"].get<std::string>() + " " + e["message"].get<std::string>() + "\n";
  // Level and message were joined into one line per entry, so this search checks both together,
  // and the pid ties the entry to the process seen above.
  EXPECT_NE(all.find("info sing-box started, pid=" + std::to_string(pid)), std::string::npos) << all;
  EXPECT_NE(all.find("info 连接成功"), std::string::npos) << all;

  // The configuration handed to connect stays the running one: a stored override waits for the
  // next connect, and the kernel keeps its process.
  write_file(dir / "data" / "custom-config.json", config(1).dump());
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}}));
  EXPECT_EQ(s->ok("get_process_status")["pid"], pid);
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  // With an empty input the stored override is used, which is config(1) by now. This is another
  // kernel process, so its pid is read again for the comparison after the reload.
  ASSERT_EQ(s->ok("connect", {{"input", Json::object()}})["connected"], true);
  pid = s->ok("get_process_status")["pid"].get<int>();

  // An edit while connected reaches the kernel.
  write_file(dir / "data" / "custom-config.json", config(2).dump());
  // The whole object is compared: an answer that also carried a reason would fail here.
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reloaded", true}}));
  Json running = Json::parse(read_file(dir / "data" / "runtime" / "config.json"));
  // The two rules of config(2); the configuration that ran before it had one.
  EXPECT_EQ(running["route"]["rules"].size(), 2u);
  // The same content applied twice restarts nothing, so the pid read next still belongs to the
  // restart above.
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}}));
  int new_pid = s->ok("get_process_status")["pid"].get<int>();
  EXPECT_NE(new_pid, pid);
  // The restarted kernel answers once it listens again; a re-apply does not wait for that.
  std::string again = fetch_page();
  // Up to 100 pauses of 50 ms, about 5 s if the attempts fail at once.
  for (int i = 0; i < 100 && again != "hello through node"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again = fetch_page();
  }
  EXPECT_EQ(again, "hello through node");

  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  // Checked without waiting: the kernel must have ended by the time disconnect answers.
  EXPECT_FALSE(process_alive(new_pid));
  EXPECT_EQ(proxy_mode(), "'auto'\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'old.example'\n");
  EXPECT_EQ(s->finish(), 0);
}

// The kernel works in the data folder's runtime folder: a relative path of its configuration (the
// cache file's default, as the per-node test configuration leaves it) never lands in the program's
// own working directory.
TEST_F(ConnectE2E, TheKernelsRelativeFilesLandInTheRuntimeFolder) {
  const auto cwd_cache = std::filesystem::current_path() / "cache.db";
  // A file already there would make the last check on this path fail without the kernel having
  // written it.
  ASSERT_FALSE(std::filesystem::exists(cwd_cache)) << "a cache file from elsewhere is in " << cwd_cache;
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}}}})["ok"], true);
  Json with_cache = config();
  // Enabled with no path, so the kernel falls back to its relative default name.
  with_cache["experimental"]["cache_file"] = {{"enabled", true}};
  ASSERT_EQ(s->ok("connect", {{"input", {{"config", with_cache}}}})["connected"], true);
  const auto runtime_cache = dir / "data" / "runtime" / "cache.db";
  for (int i = 0; i < 100 && !std::filesystem::exists(runtime_cache); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(std::filesystem::exists(runtime_cache));
  // Tells something only after the wait above: once the cache exists in the runtime folder, the
  // kernel has chosen its place.
  EXPECT_FALSE(std::filesystem::exists(cwd_cache));
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_EQ(s->finish(), 0);
}

TEST_F(ConnectE2E, AKilledProgramsProxyIsPutBackAtTheNextStart) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}}}})["ok"], true);
  ASSERT_EQ(s->ok("connect", {{"input", {{"config", config()}}}})["connected"], true);
  // Asked for now, since the killed program can no longer tell.
  int kernel_pid = s->ok("get_process_status")["pid"].get<int>();
  s->kill9();
  // The proxy is still set after the kill, so the 'auto' seen later is the work of the next start.
  EXPECT_EQ(proxy_mode(), "'manual'\n");
  // The orphaned kernel dies too (its output pipes are gone); make sure it has.
  ::kill(kernel_pid, SIGKILL);
  // Waits up to 5 s (500 times 10 ms). If the kernel was gone before the signal, the kill merely
  // failed and the loop ends at once.
  for (int i = 0; i < 500 && process_alive(kernel_pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(process_alive(kernel_pid));
  auto third = session();
  // The answer shows that the new program is up; reading the proxy before it would race with the
  // start.
  EXPECT_EQ(third->ok("get_state")["connection_state"], "disconnected");
  EXPECT_EQ(proxy_mode(), "'auto'\n");
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "host"}), "'old.example'\n");
  EXPECT_EQ(third->finish(), 0);
}

// Both kernels run the same executable and differ only in the configuration path on their command
// line, so stopping by executable alone would end the wrong one too.
TEST_F(ConnectE2E, ConnectStopsOnlyTheKernelsOfItsOwnDataFolder) {
  platform::PosixProcessRunner runner;
  const auto kernel = dir / "kernel" / "zephlin-core";
  // A kernel with a mixed inbound of its own on `folder`'s configuration: a real, long-running process.
  auto run_for = [&](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "runtime");
    const auto file = folder / "runtime" / "config.json";
    write_file(file, Json{{"log", {{"level", "warn"}}},
                          {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"},
                                                     {"listen_port", free_port()}}})},
                          {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})}}
                         .dump());
    auto child = runner.spawn({kernel.string(), "run", "-c", file.string()}, platform::SpawnOptions{});
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    // ASSERT macros cannot be used in a function that returns a value, so a failed start gives
    // null and the caller asserts on it.
    return child.ok() ? std::move(child).value() : nullptr;
  };
  auto other = run_for(dir / "other");
  auto leftover = run_for(dir / "data");  // left by an earlier run of this folder
  ASSERT_TRUE(other && leftover);
  // Without this, a kernel that died at its own start would later pass for one that connect had
  // stopped.
  ASSERT_TRUE(process_alive(other->pid()) && process_alive(leftover->pid()));

  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}}}})["ok"], true);
  ASSERT_EQ(s->ok("connect", {{"input", {{"config", config()}}}})["connected"], true);
  EXPECT_EQ(fetch_page(), "hello through node");
  EXPECT_TRUE(process_alive(other->pid())) << "another data folder's kernel is never stopped";
  // The leftover is a child of this test and may stay a zombie until it is waited for, which
  // process_alive already counts as dead.
  for (int i = 0; i < 500 && process_alive(leftover->pid()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(leftover->pid())) << "this folder's leftover kernel is stopped";
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_TRUE(process_alive(other->pid()));
  EXPECT_EQ(s->finish(), 0);
  (void)other->kill();
  (void)other->wait(std::chrono::seconds(5));
  (void)leftover->wait(std::chrono::seconds(5));
}

TEST_F(ConnectE2E, EditsWhileConnectedReachTheKernelThroughTheGeneratedConfiguration) {
  auto s = session();
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()}}}})["ok"], true);
  // Both nodes lead to the same SOCKS server and differ only in id and name, so the name is what
  // tells them apart in the kernel's configuration.
  Json node_a = {{"id", "a"}, {"name", "Node A"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node.port()}};
  Json node_b = {{"id", "b"}, {"name", "Node B"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node.port()}};
  ASSERT_EQ(s->ok("import_nodes", {{"nodes", {node_a, node_b}}})["count"], 2);
  s->ok("select_node", {{"nodeId", "a"}});
  Json c = s->ok("connect", {{"input", Json::object()}});
  ASSERT_EQ(c["connected"], true) << c.dump();
  EXPECT_EQ(c["node"], (Json{{"name", "Node A"}, {"id", "a"}})) << "the node by its name";
  // Reads the file anew on each call, because every re-apply may have rewritten it.
  auto running = [&] { return read_file(dir / "data" / "runtime" / "config.json"); };
  EXPECT_NE(running().find("Node A"), std::string::npos) << running();

  // The selected node removed (delete_node itself does not re-apply; reload_config does): the kernel
  // runs the configuration made without it.
  s->ok("delete_node", {{"id", "a"}});
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reloaded", true}}));
  EXPECT_EQ(running().find("Node A"), std::string::npos) << running();
  // A rule added: the rule command re-applies by itself (the answer says whether the kernel restarted).
  Json added = s->ok("upsert_rule", {{"rule", {{"id", "r1"}, {"type", "domain"}, {"value", "edited.test"}}}});
  EXPECT_TRUE(added.is_object()) << added.dump();
  EXPECT_EQ(s->ok("get_status")["kernel_running"], true);
  // Shows that the rule command had re-applied already: a rule that was merely stored would make
  // this reload find a difference and answer reloaded true.
  EXPECT_EQ(s->ok("reload_config"), (Json{{"ok", true}, {"reason", "config_unchanged"}, {"reloaded", false}}));
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  EXPECT_EQ(proxy_mode(), "'auto'\n");
  EXPECT_EQ(s->finish(), 0);
}

}  // namespace
}  // namespace zephlin::test

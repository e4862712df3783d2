// One engine pass against the running kernel: the groups move to their best member only where the
// kernel answers the switch with 2xx, and the kernel's own "now" says so afterwards. Each member is a
// SOCKS node on loopback whose delay test fetches an https target the kernel trusts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "core/traffic/clash_api/clash_api.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "platform/http_client.hpp"
#include "platform/process_runner.hpp"
#include "support/delay_check_target.hpp"
#include "support/free_port.hpp"
#include "support/loopback_proxy.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::strategy_engine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "engine-test-secret";

// The kernel as its own process; it says when its API listens.
class KernelProcess {
 public:
  explicit KernelProcess(const util::Json& config, std::map<std::string, std::string> env = {}) {
    const auto file = dir_ / "config.json";
    std::ofstream(file) << config.dump();
    platform::SpawnOptions o;
    o.extra_env = std::move(env);
    auto on_line = [this](std::string_view line) {
      static const std::regex api(R"(restful api listening at 127\.0\.0\.1:(\d+))");
      std::lock_guard lock(mu_);
      output_ += std::string(line) + "\n";
      std::smatch m;
      const std::string l(line);
      if (std::regex_search(l, m, api)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      cv_.notify_all();
    };
    o.on_stderr_line = on_line;
    o.on_stdout_line = on_line;
    auto child = runner_.spawn({ZEPHLIN_KERNEL_PATH, "run", "-D", dir_.path().string(), "-c", file.string()}, o);
    if (child.ok()) child_ = std::move(*child);
  }
  ~KernelProcess() {
    if (child_) (void)child_->kill();
    // Its output readers call on_line until they are joined: the child goes before what they write to.
    child_.reset();
  }
  // The API port once the kernel says it listens.
  std::optional<std::uint16_t> wait_port() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return port_ != 0; });
    if (port_ == 0) return std::nullopt;
    return port_;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  test::TempDir dir_;
  platform::PosixProcessRunner runner_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  std::uint16_t port_ = 0;
};

class FixedRandom final : public RandomSource {
 public:
  double fraction() override { return 0.99; }
};

util::Json socks(const std::string& tag, int port) {
  return {{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
}

TEST(EngineKernelTest, OnePassMovesEachGroupToItsBestMember) {
  test::DelayCheckTarget target;
  // a answers nothing (a closed port); b is slow, c quick.
  test::LoopbackProxy slow(std::chrono::milliseconds(400)), quick;
  const int api_port = test::free_port();
  const util::Json config = {
      {"log", {{"level", "info"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
      {"outbounds",
       {{{"type", "selector"}, {"tag", "回退 组"}, {"outbounds", {"a", "b", "c"}}},
        {{"type", "selector"}, {"tag", "url/test"}, {"outbounds", {"a", "b", "c"}}},
        {{"type", "selector"}, {"tag", "负载 均衡"}, {"outbounds", {"b", "c"}}},
        {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"a", "b"}}, {"interval", "10m"}},
        socks("a", test::free_port()), socks("b", slow.port()), socks("c", quick.port()),
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"final", "direct"}}},
      {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(api_port)}, {"secret", kSecret}}}}},
  };
  KernelProcess kernel(config, {{"SSL_CERT_FILE", target.ca_file()}});
  const auto port = kernel.wait_port();
  ASSERT_TRUE(port) << kernel.output();

  std::shared_ptr<platform::HttpClient> http = platform::make_curl_http_client();
  FixedRandom random;
  test::RecordingLogger log;
  StrategyEngine engine(http_kernel_api(http, [] { return util::Result<std::string>(std::string(kSecret)); }), random,
                        log);
  engine.upsert_group("回退 组", "fallback", {"a", "b", "c"});
  engine.upsert_group("url/test", "urltest", {"a", "b", "c", "direct"});
  engine.upsert_group("负载 均衡", "load-balance", {"b", "c"});
  engine.upsert_group("auto", "fallback", {"a", "b"});   // not a selector: the kernel refuses the switch
  engine.upsert_group("ghost", "fallback", {"a", "b"});  // the kernel has no such group
  EngineConfig c;
  c.api_port = *port;
  c.test_url = target.url();
  engine.start(c);
  engine.pass();

  const auto snap = engine.snapshot_json();
  EXPECT_EQ(snap["回退 组"]["currentPick"], "b");
  EXPECT_EQ(snap["url/test"]["currentPick"], "c");
  EXPECT_EQ(snap["负载 均衡"]["currentPick"], "c");  // the quicker member weighs more, draw at 0.99
  EXPECT_EQ(snap["auto"]["currentPick"], "a");
  EXPECT_EQ(snap["ghost"]["currentPick"], "a");
  ASSERT_TRUE(snap["url/test"]["members"][2]["latency"].is_number()) << snap.dump();
  ASSERT_TRUE(snap["url/test"]["members"][1]["latency"].is_number()) << snap.dump();
  EXPECT_LT(snap["url/test"]["members"][2]["latency"].get<int>(), snap["url/test"]["members"][1]["latency"].get<int>());
  EXPECT_GE(snap["url/test"]["members"][1]["latency"].get<int>(), 400);
  EXPECT_TRUE(snap["url/test"]["members"][0]["latency"].is_null());
  // The kernel's urltest group refuses the switch as no selector; the ghost group is unknown.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].message.find("\"auto\" is no selector"), std::string::npos) << log.lines[0].message;
  EXPECT_NE(log.lines[1].message.find("\"ghost\""), std::string::npos);

  auto proxies = clash_api::get_proxies(clash_api::Endpoint{http.get(), *port, kSecret}, 1500ms);
  ASSERT_TRUE(proxies.ok()) << proxies.error();
  const auto& p = (*proxies)["proxies"];
  EXPECT_EQ(p["回退 组"]["now"], "b");
  EXPECT_EQ(p["url/test"]["now"], "c");
  EXPECT_EQ(p["负载 均衡"]["now"], "c");

  // Without the secret the kernel answers nothing: every probe fails and nothing moves.
  StrategyEngine stranger(http_kernel_api(http, [] { return util::Result<std::string>(std::string("wrong")); }), random,
                          log);
  stranger.upsert_group("url/test", "urltest", {"b", "a"});
  stranger.start(c);
  stranger.pass();
  EXPECT_EQ(stranger.snapshot_json()["url/test"]["currentPick"], "b");
  EXPECT_EQ(stranger.snapshot_json()["url/test"]["members"][0]["healthScore"], 30);
}

}  // namespace
}  // namespace zephlin::strategy_engine

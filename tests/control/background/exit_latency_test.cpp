// The exit-latency monitor: the exit read from the groups or the first connection's chain, switch
// records between two real nodes only, and one sample per pass while the kernel runs.
#include "control/background/exit_latency.hpp"

#include <gtest/gtest.h>

#include "control/background/loop_fixture.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"

namespace zephlin::background {
namespace {
using Json = nlohmann::json;
using test::LoopFixture;

TEST(ExitLatencyParts, ExitFromGroupsAndProbeTargets) {
  const Json doc = Json::parse(R"({"proxies":{
      "GLOBAL":{"type":"Fallback","now":"X"},
      "b-group":{"type":"URLTest","now":"JP-2"},
      "c-group":{"type":"selector","now":"HK-1"},
      "JP-2":{"type":"Shadowsocks","server":"jp.example","port":8388},
      "HK-1":{"type":"Trojan","server":"hk.example"}}})");
  EXPECT_EQ(exit_from_proxies(doc), (std::pair<std::string, std::optional<std::string>>{"JP-2", "jp.example:8388"}));
  const Json no_port = Json::parse(R"({"proxies":{"g":{"type":"fallback","now":"HK-1"},"HK-1":{"server":"hk.example"}}})");
  EXPECT_EQ(exit_from_proxies(no_port).second, std::optional<std::string>("hk.example:443"));
  EXPECT_EQ(exit_from_proxies(Json::parse(R"({"proxies":{"GLOBAL":{"type":"Fallback","now":"x"}}})")).first, kNoExit);

  using T = std::optional<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(probe_target("2001:db8::1:443"), (T{{"2001:db8::1", 443}}));
  EXPECT_EQ(probe_target("h.example:99999"), (T{{"h.example", 443}}));
  EXPECT_EQ(probe_target("h.example:abc"), (T{{"h.example", 443}}));
  EXPECT_EQ(probe_target("h.example:+80"), (T{{"h.example", 80}}));
  EXPECT_EQ(probe_target("节点.example:80"), (T{{"节点.example", 80}}));
  EXPECT_EQ(probe_target("bad host:80"), std::nullopt);
  EXPECT_EQ(probe_target("a/b:80"), std::nullopt);
  EXPECT_EQ(probe_target(":80"), std::nullopt);
}

TEST(ExitLatencyPass, SwitchesAndSamples) {
  test::LoopFixture f;
  ExitLatencyMonitor m(*f.st);
  m.pass();
  EXPECT_EQ(f.api_calls, 0) << "no kernel: no request";
  f.daemon->status = kernel_manager::Daemon::Status{true, 5};
  ASSERT_TRUE(f.st->kernel->adopt_daemon_kernel());
  f.net->names["hk.example"] = {"192.0.2.1"};
  f.net->open.insert("192.0.2.1:443");
  const auto group = [&](const std::string& now) {
    f.proxies = {{"proxies", {{"g", {{"type", "selector"}, {"now", now}}}, {"HK-1", {{"server", "hk.example"}, {"port", 443}}}}}};
  };
  group("HK-1");
  m.pass();
  group("DIRECT");
  m.pass();
  group("HK-1");
  m.pass();
  EXPECT_TRUE(f.st->self_heal_records().empty()) << "DIRECT on one side each time";
  // JP-2 has no server among the proxies nor in the node list: a failed sample under its name.
  group("JP-2");
  f.set_connections(Json::array({LoopFixture::conn("c", 1, 1)}));
  f.answer["connections"][0]["chains"] = {"JP-2", "g"};
  m.pass();
  auto heal = f.st->self_heal_records();
  ASSERT_EQ(heal.size(), 1u);
  EXPECT_EQ(heal[0].path, "HK-1 \u2192 JP-2");
  EXPECT_EQ(m.switches(), 1u);
  auto h = f.st->latency_history.lock();
  const auto& samples = h->data.samples;
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(samples.front().exit, "HK-1");
  EXPECT_TRUE(samples.front().ms.has_value()) << "hk.example took the connection";
  EXPECT_EQ(samples.back().exit, "JP-2");
  EXPECT_FALSE(samples.back().ms.has_value());
}

}  // namespace
}  // namespace zephlin::background

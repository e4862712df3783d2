// build_config and the "singbox" export through the real program, each answer checked by the kernel.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/invoke_support.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "support/kernel_build.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

// Writes the configuration to check.json, replacing the one from an earlier call, and has the
// kernel check it with the temporary folder as its working directory. An empty result means
// accepted; otherwise it is the kernel's stderr, or the runner's own error if the program could
// not be run to its end.
std::string check(const test::TempDir& dir, const json& config) {
  const auto file = dir / "check.json";
  test::write_file(file, config.dump(2));
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto out = runner.run({ZEPHLIN_KERNEL_PATH, "check", "--disable-color", "-c", file.string(), "-D", dir.path().string()}, opts);
  if (!out.ok()) return out.error();
  return out->exit_code == 0 ? "" : out->stderr;
}

// One node of every type the kernel runs.
std::vector<json> every_type() {
  // Starts from the fields every node shares and merges the type's own over them, so a key given
  // in more replaces the common one. The id and name derive from the type, as in "id-vmess", which
  // keeps them distinct.
  auto n = [](const char* type, json more) {
    json j = {{"id", std::string("id-") + type}, {"name", std::string("node ") + type}, {"type", type},
              {"server", "node.example.net"}, {"port", 443}};
    j.update(more);
    return j;
  };
  return {
      n("vmess", {{"uuid", kUuid}, {"network", "ws"}, {"path", "/ws"}, {"sni", "node.example.net"}, {"fingerprint", "chrome"}}),
      n("vless", {{"uuid", kUuid}, {"flow", "xtls-rprx-vision"}, {"sni", "www.example.com"},
                  {"reality", {{"publicKey", kKey}, {"shortId", "ab"}}}}),
      n("trojan", {{"password", "pw"}, {"network", "grpc"}, {"serviceName", "svc"}, {"sni", "node.example.net"}}),
      n("shadowsocks", {{"method", "aes-128-gcm"}, {"password", "pw"}, {"extra", {{"udp", false}}}}),
      n("socks", {{"uuid", "user"}, {"password", "pw"}}),
      n("http", {{"uuid", "user"}, {"password", "pw"}, {"sni", "node.example.net"}}),
      n("naive", {{"uuid", "user"}, {"password", "pw"}}),
      n("tuic", {{"uuid", kUuid}, {"password", "pw"}}),
      n("hysteria", {{"password", "pw"}, {"hysteria", {{"upMbps", 10}, {"downMbps", 50}}}}),
      n("hysteria2", {{"password", "pw"}, {"hysteria", {{"obfsPassword", "o"}}}}),
      n("shadowtls", {{"password", "pw"}, {"sni", "cover.example"}}),
      n("anytls", {{"password", "pw"}}),
      n("ssh", {{"password", "pw"}}),
  };
}

// Sends one build_config call per node type in a single run and matches answers to calls by
// position. The WireGuard call is added last because it must fail, and the loop stops one short of
// it.
TEST(BuildConfig, EveryNodeTypeGivesAConfigurationTheKernelAccepts) {
  test::TempDir dir;
  std::vector<std::string> calls;
  for (const json& node : every_type())
    calls.push_back(json{{"cmd", "build_config"}, {"args", {{"node", node}, {"settings", {{"lan_share", true}}}}}}.dump());
  calls.push_back(json{{"cmd", "build_config"},
                       {"args", {{"node", {{"id", "w"}, {"name", "wg"}, {"type", "wireguard"}, {"server", "w.example"}, {"port", 51820}}}}}}
                      .dump());
  auto answers = test::invoke(dir, calls);
  ASSERT_EQ(answers.size(), calls.size());
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
    SCOPED_TRACE(calls[i]);
    // The kernel here lacks the naive outbound: no test configuration is made for such a node.
    if (json::parse(calls[i])["args"]["node"]["type"] == "naive") {
      EXPECT_NE(answers[i].value("err", "").find("需要内核构建标签 with_naive_outbound"), std::string::npos) << answers[i].dump();
      continue;
    }
    ASSERT_TRUE(answers[i].contains("ok")) << answers[i].dump();
    const json& config = answers[i]["ok"];
    // The calls ask for lan_share, so this shows that the setting does not widen the listener of a
    // configuration built for one node.
    EXPECT_EQ(config["inbounds"][0]["listen"], "127.0.0.1") << "a test kernel stays on loopback";
    EXPECT_EQ(config["outbounds"].size(), 3u);
    EXPECT_EQ(test::unless_naive_missing(check(dir, config)), "");
  }
  // The refused node is judged by its error text, which must name the protocol.
  EXPECT_NE(answers.back().value("err", "").find("WireGuard"), std::string::npos) << answers.back().dump();
}

// Imports the nodes and exports them in the same run, so the second call reads what the first
// stored. Of the 14 nodes imported, 13 have to come back as outbounds, in the order they went in.
TEST(ExportNodes, SingboxFormatHoldsTheKernelOutbounds) {
  test::TempDir dir;
  json nodes = json::array();
  for (const json& n : every_type()) nodes.push_back(n);
  nodes.push_back({{"id", "w"}, {"name", "wg"}, {"type", "wireguard"}, {"server", "w.example"}, {"port", 51820}});
  auto answers = test::invoke(dir, {json{{"cmd", "import_nodes"}, {"args", {{"nodes", nodes}}}}.dump(),
                                    R"({"cmd":"export_nodes","args":{"input":{"format":"singbox"}}})"});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
  const json& r = answers[1]["ok"];
  EXPECT_EQ(r["mime"], "application/json");
  EXPECT_EQ(r["ext"], "json");
  json doc = json::parse(r["text"].get<std::string>());
  ASSERT_EQ(doc["outbounds"].size(), every_type().size()) << "the WireGuard node is left out";
  EXPECT_EQ(r["nodeCount"], every_type().size());
  // Index 6 is the place of naive in every_type, so reordering that list breaks this line and the
  // erase below. The username comes from the node's uuid field.
  EXPECT_EQ(doc["outbounds"][6]["type"], "naive");
  EXPECT_EQ(doc["outbounds"][6]["username"], "user");
  // The export holds outbounds alone, so it is wrapped into a configuration here, with a direct
  // outbound added for the kernel to check.
  json config = {{"outbounds", doc["outbounds"]}};
  config["outbounds"].push_back({{"type", "direct"}, {"tag", "direct"}});
  // The kernel here is built without the naive outbound: it refuses that one and takes the rest.
  EXPECT_EQ(test::unless_naive_missing(check(dir, config)), "");
  // The direct outbound was appended at the end, so index 6 is still the naive one. Without it the
  // kernel must accept the rest with no allowance made.
  config["outbounds"].erase(6);
  EXPECT_EQ(check(dir, config), "");
}

}  // namespace
}  // namespace zephlin

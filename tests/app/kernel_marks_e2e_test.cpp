// Nodes the kernel cannot run, through the program: the import's answer names them, the node list
// marks them, and connecting with one selected refuses with the reason instead of going direct.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/invoke_support.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using nlohmann::json;

// dump() without an indent writes one line and escapes the line breaks inside strings, so even the
// YAML document below fits the one-call-per-line input.
json call(const std::string& cmd, const json& args = json::object()) { return {{"cmd", cmd}, {"args", args}}; }

// One node that can run and two that cannot, each for its own reason: a flow the kernel lacks, and
// TLS on a SOCKS node.
const char* const kDocument = R"(proxies:
  - {name: Vision, type: vless, server: 127.0.0.1, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, flow: xtls-rprx-vision-udp443, tls: true, servername: localhost}
  - {name: Direct flow, type: vless, server: 127.0.0.1, port: 2, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, flow: xtls-rprx-direct, tls: true}
  - {name: Socks TLS, type: socks5, server: 127.0.0.1, port: 3, username: u, password: p, tls: true}
)";

TEST(KernelMarks, UnrunnableNodesAreNamedOnImportMarkedInTheListAndNeverConnectedDirect) {
  TempDir dir;
  std::vector<std::string> lines;
  // Ports from free_port() and the system proxy switched off keep the test apart from what else
  // runs on the machine.
  for (const json& c : {call("update_settings", {{"patch", {{"mixedPort", free_port()}, {"clashPort", free_port()},
                                                            {"lanSharePort", free_port()}, {"systemProxy", false}}}}),
                        call("parse_subscription_text", {{"text", kDocument}, {"source", "Marks"}}), call("get_nodes")})
    lines.push_back(c.dump());
  auto answers = invoke_stdin(dir, lines);
  ASSERT_EQ(answers.size(), 3u);
  const json& imported = answers[1]["ok"];
  // The count is 3, not 1: nodes that cannot run are still imported, and the warnings tell them
  // apart.
  EXPECT_EQ(imported["count"], 3);
  const std::string warnings = imported["warnings"].dump();
  EXPECT_NE(warnings.find("节点「Direct flow」的流控 xtls-rprx-direct 内核不支持"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("节点「Socks TLS」要求 TLS"), std::string::npos) << warnings;
  // The Vision node must stay out of the warnings, although its flow carries a -udp443 suffix.
  EXPECT_EQ(warnings.find("节点「Vision」"), std::string::npos) << warnings;
  std::map<std::string, json> by_name;
  // Keyed by name, so the checks do not depend on the list's order, and the id needed for
  // select_node can be read from here.
  for (const json& n : answers[2]["ok"]["nodes"]) by_name[n["name"]] = n;
  EXPECT_FALSE(by_name["Vision"].contains("kernelWarning"));
  // value() falls back to an empty text when the mark is missing, so the search fails the
  // expectation instead of throwing.
  EXPECT_NE(by_name["Direct flow"].value("kernelWarning", "").find("xtls-rprx-direct"), std::string::npos);
  EXPECT_NE(by_name["Socks TLS"].value("kernelWarning", "").find("TLS"), std::string::npos);

  // Selected, it stops connect with the reason; nothing runs and nothing is routed direct.
  auto second = invoke_stdin(dir, {call("select_node", {{"nodeId", by_name["Direct flow"]["id"]}}).dump(),
                                   call("connect", {{"input", json::object()}}).dump(), call("get_status").dump()});
  ASSERT_EQ(second.size(), 3u);
  ASSERT_TRUE(second[1].contains("err")) << second[1].dump();
  EXPECT_NE(second[1]["err"].get<std::string>().find("所选节点「Direct flow」无法写入内核配置"), std::string::npos)
      << second[1].dump();
  EXPECT_NE(second[1]["err"].get<std::string>().find("xtls-rprx-direct"), std::string::npos) << second[1].dump();
  // Asked in the same process right after the refusal, so a connection started in spite of the
  // error would show here.
  EXPECT_EQ(second[2]["ok"]["connected"], false) << second[2].dump();
}

}  // namespace
}  // namespace zephlin::test

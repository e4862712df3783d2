/*
 * Runs the built kernel program and judges it from outside, by exit code, output, log lines and
 * API answers. Commands that end by themselves go through run_program; a kernel that keeps running
 * is held in a Child, which is awaited by its start line, sent signals and then awaited again for
 * its exit code. The run configurations ask for port 0, so the system picks free ports and tests
 * that call the API read its port back from the log. A signal is sent only after the start line
 * has been seen.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>

#include "kernel/test_switches.hpp"
#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using namespace testing;

const std::string kBin = ZEPHLIN_KERNEL_PATH;

// A configuration on free ports, written to a temporary folder.
std::string write_run_config(const TempDir& dir, const std::string& extra_inbound = "") {
  // The extra inbound is pasted right behind the first one, so it must bring its own leading
  // comma. The secret "s" is what the API calls below send as their bearer token.
  std::string text = R"({
    "log": {"level": "info"},
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 0})" +
                     extra_inbound + R"(],
    "outbounds": [{"type": "direct", "tag": "direct"}],
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:0", "secret": "s"}}
  })";
  write_file(dir.file("config.json"), text);
  return dir.file("config.json");
}

// The API port of the last start logged in `err`.
uint16_t api_port_of(const std::string& err) {
  std::regex re("restful api listening at 127\\.0\\.0\\.1:([0-9]+)");
  // Stays 0 when no such line was logged. Each match replaces the one before, so after a reload
  // the port of the newer listener is returned and not that of the closed one.
  uint16_t port = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it)
    port = static_cast<uint16_t>(std::stoi((*it)[1]));
  return port;
}

TEST(KernelCli, VersionFirstLineEndsWithTheVersion) {
  auto r = run_program({kBin, "version"});
  EXPECT_EQ(r.exit_code, 0);
  std::string first = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(std::regex_match(first, std::regex("sing-box version [0-9]+\\.[0-9]+\\.[0-9]+[^ ]*"))) << first;
  auto n = run_program({kBin, "version", "-n"});
  // With -n just the version is printed. It is the part of the first line after the last space,
  // because the pattern above allows no space within the version.
  EXPECT_EQ(n.out, first.substr(first.rfind(' ') + 1) + "\n");
}

TEST(KernelCli, CheckExitCodesAndFailureLine) {
  TempDir dir;
  OJson good = golden("node_plan_cn.json");
  write_file(dir.file("good.json"), good.dump());
  // Copies of the valid configuration with one change each, so the failure can come from nothing
  // else.
  OJson bad = good;
  bad["route"]["final"] = "nowhere";
  write_file(dir.file("bad.json"), bad.dump());
  // The stray comma stands on the second line of the text, hence "row 2" in the expected message.
  write_file(dir.file("syntax.json"), "{\n  \"log\": {,\n}");
  OJson legacy = good;
  legacy["dns"]["servers"][0] = {{"tag", "bootstrap"}, {"address", "223.5.5.5"}};
  write_file(dir.file("legacy.json"), legacy.dump());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // regex over standard error
  };
  // bad.json is checked with and without --disable-color, as the word FATAL is otherwise wrapped
  // in escape codes. The -D case names no file, so the kernel looks for config.json in that
  // folder, where none was written. The legacy case must log its ERROR line before the FATAL one.
  // The four digits in brackets vary between runs and are matched by pattern.
  const std::vector<Case> cases = {
      {{"check", "-c", dir.file("good.json")}, 0, ""},
      {{"check", "--config=" + dir.file("good.json")}, 0, ""},
      {{"check", "-c", dir.file("bad.json"), "--disable-color"}, 1, "^FATAL\\[[0-9]{4}\\] default outbound not found: nowhere\n$"},
      {{"check", "-c", dir.file("bad.json")}, 1, "^\x1b\\[31mFATAL\x1b\\[0m\\[[0-9]{4}\\] default outbound not found: nowhere\n$"},
      {{"check", "-c", dir.file("missing.json"), "--disable-color"}, 1,
       "^FATAL\\[[0-9]{4}\\] read config at .*missing.json: open .*missing.json: no such file or directory\n$"},
      {{"check", "-c", dir.file("syntax.json"), "--disable-color"}, 1, "^FATAL\\[[0-9]{4}\\] decode config at .*: row 2, column [0-9]+\n$"},
      {{"check", "-D", dir.path(), "--disable-color"}, 1, "read config at config.json"},
      {{"check", "-c", dir.file("legacy.json"), "--disable-color"}, 1,
       "^ERROR\\[[0-9]{4}\\] legacy DNS server formats is deprecated in 1\\.12\\.0 and will be removed in 1\\.14\\.0\n"
       "FATAL\\[[0-9]{4}\\] to continuing using this feature, set environment variable ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true\n$"},
      {{"frobnicate"}, 1, "^Error: unknown command \"frobnicate\""},
      {{"check", "--no-such-flag"}, 1, "^Error: unknown flag: --no-such-flag"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : ""));
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    // Failures too leave standard output empty; their text belongs on standard error.
    EXPECT_EQ(r.out, "");
    // An empty pattern would match any text, so a passing case compares with the empty string
    // instead.
    if (c.err.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << r.err;
  }
}

TEST(KernelCli, RunServesUntilSigterm) {
  TempDir dir;
  Child k({kBin, "run", "-c", write_run_config(dir), "--disable-color"});
  ASSERT_TRUE(k.wait_for_text("sing-box started (")) << k.err();
  // Taken once the start line is there; the lines of the inbound and the API listener are expected
  // to be logged before it.
  std::string err = k.err();
  EXPECT_TRUE(std::regex_search(err, std::regex("INFO\\[[0-9]{4}\\] inbound/mixed\\[mixed-in\\]: tcp server started at 127\\.0\\.0\\.1:[0-9]+\n")));
  uint16_t port = api_port_of(err);
  ASSERT_NE(port, 0);
  httplib::Client api("127.0.0.1", port);
  auto v = api.Get("/version", {{"Authorization", "Bearer s"}});
  // The result is empty when the request itself failed, so this has to stop the test before the
  // status is read.
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
  k.signal(SIGTERM);
  EXPECT_EQ(k.wait_exit(), 0);
}

TEST(KernelCli, SighupReloadsOrKeepsTheRunningConfiguration) {
  TempDir dir;
  std::string cfg = write_run_config(dir);
  Child k({kBin, "run", "-c", cfg, "--disable-color"});
  ASSERT_TRUE(k.wait_for_text("sing-box started ("));
  std::string text = read_file(cfg);
  // 13 is the length of "secret": "s" with its quotes and the space. A change to the spacing in
  // write_run_config has to be repeated here.
  text.replace(text.find("\"secret\": \"s\""), 13, "\"secret\": \"t\"");
  write_file(cfg, text);
  k.signal(SIGHUP);
  // The first start line goes on with " (" after "started", so only the line of the reload, which
  // ends there, can satisfy this wait.
  ASSERT_TRUE(k.wait_for_text("] sing-box started\n")) << k.err();
  // The port is read again because the reloaded configuration asks for port 0 once more and may
  // get another one.
  httplib::Client api("127.0.0.1", api_port_of(k.err()));
  EXPECT_EQ(api.Get("/version", {{"Authorization", "Bearer t"}})->status, 200);
  // A file that cannot be decoded must leave the running kernel alone: the same client, port and
  // token still get an answer after the failed reload.
  write_file(cfg, "{broken");
  k.signal(SIGHUP);
  EXPECT_TRUE(k.wait_for_text("] reload service: decode config at")) << k.err();
  EXPECT_EQ(api.Get("/version", {{"Authorization", "Bearer t"}})->status, 200);
  k.signal(SIGTERM);
  EXPECT_EQ(k.wait_exit(), 0);
}

// Each block starts its own kernel with one switch, given as NAME=value in the second argument of
// Child.
TEST(KernelCli, TestSwitchesShapeTheProcess) {
  TempDir dir;
  std::string cfg = write_run_config(dir);
  {
    // The value is the exit code, and the kernel must be gone before it logs a start.
    Child k({kBin, "run", "-c", cfg}, {std::string(switches::kExitAtOnce) + "=3"});
    EXPECT_EQ(k.wait_exit(), 3);
    EXPECT_EQ(k.err().find("sing-box started"), std::string::npos);
  }
  {
    // Here the kernel does start, then ends by itself with code 1 and without a signal.
    Child k({kBin, "run", "-c", cfg}, {std::string(switches::kExitAfterMs) + "=200"});
    EXPECT_TRUE(k.wait_for_text("sing-box started"));
    EXPECT_EQ(k.wait_exit(), 1);
  }
  {
    Child k({kBin, "run", "-c", cfg}, {std::string(switches::kIgnoreSigterm) + "=1"});
    ASSERT_TRUE(k.wait_for_text("sing-box started"));
    k.signal(SIGTERM);
    EXPECT_TRUE(k.wait_for_text("SIGTERM ignored"));
    // -1 means the process was still running when the wait ran out. SIGINT is not covered by the
    // switch and ends it normally.
    EXPECT_EQ(k.wait_exit(200), -1);
    k.signal(SIGINT);
    EXPECT_EQ(k.wait_exit(), 0);
  }
  {
    Child k({kBin, "run", "-c", cfg, "--disable-color"}, {std::string(switches::kApiHangAfterMs) + "=0"});
    ASSERT_TRUE(k.wait_for_text("sing-box started"));
    httplib::Client api("127.0.0.1", api_port_of(k.err()));
    // Zero seconds and 300000 microseconds, so the call gives up after 0.3 s and returns an empty
    // result.
    api.set_read_timeout(0, 300000);
    EXPECT_FALSE(api.Get("/version", {{"Authorization", "Bearer s"}}));
    // A hanging API must not hold up the shutdown.
    k.signal(SIGTERM);
    EXPECT_EQ(k.wait_exit(), 0);
  }
}

TEST(KernelCli, TunWithoutTheCapabilityEndsRunWithTheFatalLine) {
  TempDir dir;
  std::string cfg = write_run_config(
      dir, R"(, {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "auto_route": true, "stack": "gvisor"})");
  // The kernel ends by itself when an inbound fails to start, so run_program fits and no signal is
  // needed.
  auto r = run_program({kBin, "run", "-c", cfg, "--disable-color"});
  EXPECT_EQ(r.exit_code, 1);
  // Without CAP_NET_ADMIN the interface cannot be made; with it this kernel still has no tun.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("FATAL\\[[0-9]{4}\\] start service: start inbound/tun\\[tun-in\\]: (configure tun interface: "
                        "operation not permitted|tun inbound is not carried by this kernel)\n")))
      << r.err;
}

// Host tests of TUN mode need a kernel that starts one without root; only the switch gives it.
TEST(KernelCli, TunStartsWithoutADeviceOnlyUnderItsSwitch) {
  TempDir dir;
  std::string cfg = write_run_config(
      dir, R"(, {"type": "tun", "tag": "tun-in", "interface_name": "zephlin0", "address": ["172.19.0.1/30"], "stack": "gvisor"})");
  Child k({kBin, "run", "-c", cfg, "--disable-color"}, {std::string(switches::kTunWithoutDevice) + "=1"});
  ASSERT_TRUE(k.wait_for_text("sing-box started (")) << k.err();
  EXPECT_TRUE(std::regex_search(k.err(), std::regex("INFO\\[[0-9]{4}\\] inbound/tun\\[tun-in\\]: started at zephlin0\n"))) << k.err();
  EXPECT_TRUE(std::regex_search(k.err(), std::regex("inbound/mixed\\[mixed-in\\]: tcp server started at"))) << k.err();
  k.signal(SIGTERM);
  EXPECT_EQ(k.wait_exit(), 0);

  // The same configuration with the value 0 fails again, so the value counts and not just the
  // presence of the switch. The message is compared up to the colon, as the reason after it
  // depends on the capabilities of the process.
  auto off = run_program({kBin, "run", "-c", cfg, "--disable-color"}, {std::string(switches::kTunWithoutDevice) + "=0"});
  EXPECT_EQ(off.exit_code, 1);
  EXPECT_NE(off.err.find("start service: start inbound/tun[tun-in]: "), std::string::npos) << off.err;
}

TEST(KernelCli, RuleSetCompileAndDecompileUseTheDefaultNames) {
  TempDir dir;
  const std::string source = "{\n  \"version\": 3,\n  \"rules\": [\n    {\n      \"domain_suffix\": \"example.com\"\n    }\n  ]\n}\n";
  write_file(dir.file("set.json"), source);
  struct Case {
    std::vector<std::string> args;
    // The order matters, as each step reads what an earlier one wrote: set.json becomes set.srs,
    // which is turned back into set.json, which is compiled to other.bin. Without -o the
    // extensions .json and .srs are exchanged, and a name with neither gets .json added.
    std::string produced;
  } cases[] = {{{"rule-set", "compile", dir.file("set.json")}, dir.file("set.srs")},
               {{"rule-set", "decompile", dir.file("set.srs")}, dir.file("set.json")},
               {{"rule-set", "compile", dir.file("set.json"), "-o", dir.file("other.bin")}, dir.file("other.bin")},
               {{"rule-set", "decompile", dir.file("other.bin")}, dir.file("other.bin.json")}};
  for (auto& c : cases) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_program(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(read_file(c.produced).empty()) << c.produced;
  }
  // Written as version 2: nothing in it needs 3.
  EXPECT_EQ(read_file(dir.file("set.srs")).substr(0, 4), std::string("SRS\x02", 4));
  std::string back = read_file(dir.file("set.json"));
  std::string expected = source;
  // Replaces the 3 of the version line alone; the rest of the text must come back unchanged.
  expected.replace(expected.find("3,"), 1, "2");
  EXPECT_EQ(back, expected);
  // The byte after the letters SRS is the version, here 9. The escape ends before the x, which is
  // not a hex digit.
  write_file(dir.file("broken.srs"), "SRS\x09xx");
  auto r = run_program({kBin, "rule-set", "decompile", dir.file("broken.srs"), "--disable-color"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("FATAL\\[[0-9]{4}\\] unsupported version: 9\n"))) << r.err;
}

}  // namespace
}  // namespace zephlin::kernel

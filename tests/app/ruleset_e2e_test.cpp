// Remote rule sets end to end: the development invoker downloads from a loopback server, counts and
// refreshes; the converter's output is compiled by the kernel.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <sstream>

#include "app/invoke_support.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "platform/process_runner.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

// Reports a process that could not be run as a test failure and hands back a default output,
// leaving the exit code to the caller. Sixty seconds bound each run.
platform::ProcessOutput run_or_fail(std::vector<std::string> argv, std::optional<std::string> stdin_text = {}) {
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.stdin_text = std::move(stdin_text);
  auto out = runner.run(argv, opts);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return out.ok() ? *out : platform::ProcessOutput{};
}

// Runs the calls against the data below dir and gives one reply per call in the same order. State
// lives in dir, so a later invoke sees what an earlier one stored.
std::vector<json> invoke(const test::TempDir& dir, bool loopback, const std::vector<std::string>& calls) {
  return test::invoke_stdin(dir, calls, {.loopback_downloads = loopback, .timeout = std::chrono::seconds(60)});
}

// dump without an indent keeps the call on one line, as line breaks inside strings are escaped.
std::string call(const std::string& cmd, const json& args = json::object()) {
  return json{{"cmd", cmd}, {"args", args}}.dump();
}

// Compiles a source rule set with the kernel and reads it back; the decompiled document.
json compile_and_decompile(const test::TempDir& dir, const std::string& source) {
  // The three file names are fixed, so a second call with the same directory overwrites the files
  // of the first.
  test::write_file(dir / "set.json", source);
  auto compiled = run_or_fail({ZEPHLIN_KERNEL_PATH, "rule-set", "compile", (dir / "set.json").string(), "-o",
                               (dir / "set.srs").string()});
  EXPECT_EQ(compiled.exit_code, 0) << compiled.stderr;
  // Compiled rule sets begin with the letters SRS, which shows that the kernel wrote its binary
  // form and not a copy of the JSON.
  EXPECT_TRUE(test::read_file(dir / "set.srs").starts_with("SRS"));
  auto back = run_or_fail({ZEPHLIN_KERNEL_PATH, "rule-set", "decompile", (dir / "set.srs").string(), "-o",
                           (dir / "back.json").string()});
  EXPECT_EQ(back.exit_code, 0) << back.stderr;
  return json::parse(test::read_file(dir / "back.json"));
}

TEST(ConvertedRuleSetTest, KernelCompilesBothForms) {
  struct Case {
    std::string name, text;
    std::vector<std::string> keys;
  };
  // Line endings are mixed on purpose of coverage: the first line ends in CRLF, the others in LF.
  // DST-PORT,443 has to appear as port and DST-PORT,1000-2000 as port_range. The comment and GEOIP
  // lines have no expected key; they just must not break the compile.
  const std::vector<Case> cases = {
      {"line form",
       "DOMAIN,a.example.com\r\nDOMAIN-SUFFIX,example.org\nDOMAIN-KEYWORD,tracker\nDOMAIN-REGEX,^ads\\d+\\.\n"
       "IP-CIDR,10.0.0.0/8,no-resolve\nIP-CIDR6,2001:db8::/32\nPROCESS-NAME,app.exe\n"
       "PROCESS-PATH,C:\\Tools\\app.exe\nSRC-IP-CIDR,192.168.0.0/16\nDST-PORT,443\nDST-PORT,1000-2000\nSRC-PORT,53\n"
       "bare.example\n# comment\nGEOIP,CN\n",
       {"domain", "domain_keyword", "domain_regex", "domain_suffix", "ip_cidr", "process_name", "process_path",
        "source_ip_cidr", "port", "port_range", "source_port"}},
      {"payload form", "payload:\n  - '+.example.com'\n  - \"b.example.net\"\n  - 192.168.0.0/16\n  - '2001:db8::/32'\n",
       {"domain_suffix", "ip_cidr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string source = ruleset_store::convert_text_ruleset(c.text);
    json back = compile_and_decompile(dir, source);
    ASSERT_TRUE(back.contains("rules")) << back.dump();
    for (const auto& k : c.keys) {
      // The keys may be spread over several rules, so one rule that holds the key is enough.
      bool found = false;
      for (const auto& r : back["rules"]) found = found || r.contains(k);
      EXPECT_TRUE(found) << k << " in " << back.dump();
    }
  }
}

// The handlers run on the server's side while the test body changes the content, so the body is
// guarded by the mutex and the hit counter is atomic.
class RemoteRuleSetEndToEnd : public ::testing::Test {
 protected:
  RemoteRuleSetEndToEnd()
      : server_([this](httplib::Server& s) {
          s.Get("/rules.txt", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            std::lock_guard<std::mutex> l(m_);
            res.set_content(body_, "text/plain");
          });
          // The redirect counts as a hit of its own, so one download through /moved raises the
          // counter by two.
          s.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            res.set_redirect("/rules.txt", 302);
          });
        }) {}
  // Takes effect with the next request; a set that is already downloaded keeps its file until it
  // is refreshed.
  void serve(std::string body) {
    std::lock_guard<std::mutex> l(m_);
    body_ = std::move(body);
  }

  test::TempDir dir_;
  std::mutex m_;
  std::string body_;
  std::atomic<int> hits_{0};
  // Declared last, so it is built after the members its handlers use and destroyed before them.
  test::LoopbackHttpServer server_;
};

TEST_F(RemoteRuleSetEndToEnd, AddedDownloadedCountedConvertedAndRefreshed) {
  // The lines take 26, 6, 23 and 30 bytes, which makes the cacheSize of 85 checked below. The
  // comment line is part of the size but not of the entries, so the count is 3.
  serve("DOMAIN-SUFFIX,example.com\n# ads\nDOMAIN,ads.example.net\nIP-CIDR,10.0.0.0/8,no-resolve\n");
  auto a = invoke(dir_, true,
                  {call("add_rule_set", {{"input", {{"name", "Ads"}, {"type", "REMOTE"}, {"url", server_.url("/moved")}}}})});
  ASSERT_EQ(a.size(), 1u);
  const std::string id = a[0]["ok"]["ruleSet"]["id"];
  // Adding a remote set stores its address without downloading; the first request comes with
  // update_rule_set.
  EXPECT_EQ(hits_.load(), 0);

  auto b = invoke(dir_, true,
                  {call("update_rule_set", {{"id", id}, {"input", json::object()}}), call("get_rule_sets"),
                   call("get_rule_set_content", {{"id", id}}),
                   call("count_srs_entries", {{"path", "rulesets/" + id + ".txt"}})});
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0]["ok"], json({{"ok", true}}));
  json set = b[1]["ok"]["ruleSets"][0];
  EXPECT_EQ(set["cached"], true);
  EXPECT_EQ(set["entries"], 3);
  EXPECT_EQ(set["cacheSize"], 85);
  EXPECT_EQ(set["lastStatus"], "ok");
  EXPECT_EQ(b[2]["ok"]["content"], body_);
  EXPECT_EQ(b[3]["ok"], json({{"count", 3}, {"ok", true}}));
  EXPECT_EQ(hits_.load(), 2) << "the redirect and its target";

  // The downloaded file converts into a set the kernel compiles.
  json back = compile_and_decompile(dir_, ruleset_store::convert_text_ruleset(test::read_file(dir_ / ("data/rulesets/" + id + ".txt"))));
  EXPECT_EQ(back["rules"][0]["domain_suffix"], "example.com");
  EXPECT_EQ(back["rules"][0]["ip_cidr"], "10.0.0.0/8");

  // Refreshed on command: the new content replaces the old.
  serve("DOMAIN,one.example\nDOMAIN,two.example\n");
  auto c = invoke(dir_, true, {call("update_all_rule_sets"), call("get_rule_sets")});
  ASSERT_EQ(c.size(), 2u);
  // success and failed count rule sets, not entries: one set was refreshed, and it now holds two
  // entries.
  EXPECT_EQ(c[0]["ok"], json({{"ok", true}, {"success", 1}, {"failed", 0}}));
  EXPECT_EQ(c[1]["ok"]["ruleSets"][0]["entries"], 2);
  EXPECT_EQ(test::read_file(dir_ / ("data/rulesets/" + id + ".txt")), "DOMAIN,one.example\nDOMAIN,two.example\n");

  // Without the switch loopback is refused before any request, and the last good file stays.
  const int before = hits_.load();
  auto d = invoke(dir_, false, {call("update_rule_set", {{"id", id}, {"input", json::object()}}), call("get_rule_sets")});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["ok"], json({{"ok", false}, {"error", "禁止访问内网地址: 127.0.0.1"}}));
  // The stored status repeats the call's error after an "error: " prefix, while the entry count
  // still describes the file kept from the last good download.
  EXPECT_EQ(d[1]["ok"]["ruleSets"][0]["lastStatus"], "error: 禁止访问内网地址: 127.0.0.1");
  EXPECT_EQ(d[1]["ok"]["ruleSets"][0]["entries"], 2);
  EXPECT_EQ(hits_.load(), before);
  EXPECT_EQ(test::read_file(dir_ / ("data/rulesets/" + id + ".txt")), "DOMAIN,one.example\nDOMAIN,two.example\n");
}

}  // namespace
}  // namespace zephlin

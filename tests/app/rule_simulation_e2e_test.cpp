// The rule simulation against the kernel itself: for a store with rules and rule sets, simulate_match
// through the development invoker names the rule and outbound that a running zephlin-core routes the
// same request to (read from the kernel's own routing log).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <cctype>
#include <regex>
#include <thread>

#include "platform/linux/posix_process_runner.hpp"
#include "app/invoke_session.hpp"
#include "platform/process_runner.hpp"
#include "support/loopback_proxy.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {

using Json = nlohmann::json;

// One CONNECT through the kernel's mixed inbound; the answer's status line.
std::string connect_through(int port, const std::string& target) {
  // The return value has three forms that the callers tell apart: "no connection" when the port
  // refuses, an empty string when nothing is read back, and otherwise the first line of the
  // answer.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds the read below to five seconds, so a kernel that accepts the connection but does not
  // answer gives an empty status instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "no connection";
  }
  // An IPv6 literal is recognised by its colon and needs brackets to keep its port apart:
  // 2001:db8:1::5 becomes [2001:db8:1::5]:443, while direct.test becomes direct.test:443.
  const std::string host = target.find(':') != std::string::npos ? "[" + target + "]:443" : target + ":443";
  const std::string req = "CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // The buffer is not null-terminated, so the length from read bounds the string. If no carriage
  // return is found, find gives npos and the whole text is returned.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)).substr(0, std::string(buf, n).find('\r')) : "";
}

// Holds a private data directory, a kernel copy and two reserved ports. The invoker sessions and
// the kernel the test starts itself share the directory and the mixed port, so they have to run
// one after the other.
class RuleSimulationE2E : public ::testing::Test {
 protected:
  RuleSimulationE2E() {
    std::filesystem::create_directories(dir / "kernel");
    std::filesystem::copy_file(ZEPHLIN_KERNEL_PATH, dir / "kernel" / "zephlin-core");
    // The keyfile backend of GSettings stores its data below XDG_CONFIG_HOME, so both entries
    // together keep desktop settings written by the program inside the temporary directory.
    env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
           {"GSETTINGS_BACKEND", "keyfile"},
           {"ZEPHLIN_KERNEL", (dir / "kernel" / "zephlin-core").string()},
           {"LANGUAGE", "zh_CN"}};
  }

  // The data directory lies below the fixture's own, which lets the test read the runtime
  // configuration and place rule set files there without going through a command.
  std::unique_ptr<InvokeSession> session() {
    return std::make_unique<InvokeSession>(
        std::vector<std::string>{std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                 (dir / "data").string(), "--secret-store", "file"},
        env);
  }

  // A process that could not be run is recorded as a failure without ending the test, and the
  // caller gets a default output. The exit code is not judged here, so callers check it
  // themselves.
  platform::ProcessOutput run(std::vector<std::string> argv) {
    platform::PosixProcessRunner runner;
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    auto out = runner.run(argv, o);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    return out.ok() ? *out : platform::ProcessOutput{};
  }

  TempDir dir;
  std::map<std::string, std::string> env;
  test::LoopbackProxy node;
  // Chosen once for the fixture, because the settings patch and connect_through have to name the
  // same port.
  int mixed = free_port();
  int api = free_port();
};

// Builds the four fields that the rules here share; conditions, logic and invert are added to the
// returned object by the caller.
Json user_rule(const std::string& id, const std::string& type, const std::string& value, const std::string& action) {
  return Json{{"id", id}, {"type", type}, {"value", value}, {"action", action}};
}

TEST_F(RuleSimulationE2E, SimulationNamesTheRuleAndOutboundTheKernelUses) {
  auto s = session();
  // The ports are set before connect so that the test knows where the inbound will listen.
  // connect_through sends nothing after its CONNECT, so the requested destination is all there is
  // to route by.
  ASSERT_EQ(s->ok("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", free_port()},
                                                 {"sniffEnabled", false}}}})["ok"],
            true);
  Json node_a = {{"id", "a"}, {"name", "Node A"}, {"type", "socks"}, {"server", "127.0.0.1"}, {"port", node.port()}};
  ASSERT_EQ(s->ok("import_nodes", {{"nodes", {node_a}}})["count"], 1);

  // A text set written through the store, and a binary set as a download leaves it.
  const std::string text_id = s->ok("add_rule_set", {{"input", {{"name", "文本集"}, {"type", "LOCAL"}}}})["ruleSet"]["id"];
  Json updated = s->ok("update_rule_set", {{"id", text_id},
                                           {"input", {{"content", "DOMAIN-SUFFIX,textset.test\nDOMAIN-KEYWORD,kwset\n"
                                                                  "IP-CIDR,198.51.100.0/24\n"}}}});
  ASSERT_FALSE(updated.is_null());
  const std::string bin_id = s->ok("add_rule_set", {{"input", {{"name", "二进制集"}, {"type", "LOCAL"}}}})["ruleSet"]["id"];
  write_file(dir / "bin.json", R"({"version":2,"rules":[{"domain_suffix":["binset.test"]},{"ip_cidr":["192.0.2.0/24"]}]})");
  // The compiled output goes straight to the file named after the set's id, past the store's
  // commands. The .txt ending stays although the content is binary, because the name is built from
  // the id alone.
  auto compiled = run({ZEPHLIN_KERNEL_PATH, "rule-set", "compile", (dir / "bin.json").string(), "-o",
                       (dir / "data" / "rulesets" / (bin_id + ".txt")).string()});
  ASSERT_EQ(compiled.exit_code, 0) << compiled.stderr;

  Json logic = user_rule("r11", "domain_suffix", "logic.test", "direct");
  // Both conditions have to hold: shop.logic.test meets them, logic.test lacks the keyword and
  // shop.other.test lacks the suffix, so the last two go on to the later rules.
  logic["conditions"] = Json::array({{{"type", "domain_suffix"}, {"value", "logic.test"}},
                                     {{"type", "domain_keyword"}, {"value", "shop"}}});
  logic["logic"] = "and";
  // Last: it takes every destination but its own, which the earlier rules left.
  Json inverted = user_rule("r13", "domain_suffix", "keep.example", "block");
  inverted["invert"] = true;
  // Order matters, since the first matching rule decides. The ids are for the store; the
  // comparison below uses positions in the generated route section, which need not equal positions
  // in this array.
  Json rules = Json::array({user_rule("r1", "domain_suffix", "direct.test", "direct"),
                            user_rule("r2", "domain_suffix", ".sub.test", "block"),
                            user_rule("r3", "domain", "exact.block.test", "block"),
                            user_rule("r4", "domain_keyword", "tracker", "block"),
                            user_rule("r5", "domain_regex", "^ad[0-9]+\\.", "block"),
                            user_rule("r6", "ip_cidr", "10.20.0.0/16", "direct"),
                            user_rule("r7", "ip_cidr", "2001:db8:1::/48", "block"),
                            user_rule("r8", "ip_cidr", "203.0.113.7/32", "block"),
                            user_rule("r9", "rule_set", "文本集", "direct"),
                            user_rule("r10", "rule_set", "二进制集", "block"),
                            logic,
                            user_rule("r12", "domain_suffix", "proxy.test", "proxy"),
                            inverted});
  ASSERT_EQ(s->ok("update_rules", {{"rules", rules}})["ok"], true);

  // The document the kernel runs, as connect writes it.
  Json c = s->ok("connect", {{"input", Json::object()}});
  ASSERT_EQ(c["connected"], true) << c.dump();
  Json doc = Json::parse(read_file(dir / "data" / "runtime" / "config.json"));
  // The test's own kernel will listen on the same mixed port, so the program's kernel has to let
  // go of it first.
  EXPECT_EQ(s->ok("disconnect"), (Json{{"connected", false}}));
  // A copy, so replacing outbounds in doc later leaves it alone. Both the simulated and the logged
  // index are looked up in this array.
  const Json route = doc["route"];
  ASSERT_TRUE(route["rules"].is_array());

  const std::vector<std::string> targets = {
      "direct.test",      "www.direct.test",   "notdirect.test",    "sub.test",         "a.sub.test",
      "exact.block.test", "x.exact.block.test", "mytracker.example", "ad12.example.com", "bad12.example.com",
      "10.20.3.4",        "10.21.0.1",         "2001:db8:1::5",     "2001:db8:2::5",    "203.0.113.7",
      "203.0.113.8",      "textset.test",      "a.textset.test",    "mykwsetx.org",     "198.51.100.9",
      "binset.test",      "deep.binset.test",  "192.0.2.44",        "shop.logic.test",  "logic.test",
      "shop.other.test",  "proxy.test",        "a.proxy.test",      "unmatched.example", "192.0.3.1",
      "Direct.TEST",      "xbinset.test",      "keep.example",      "www.keep.example"};

  // Results are kept in the order of targets, so simulated[i] belongs to targets[i] in the
  // comparison loop.
  std::vector<Json> simulated;
  for (const auto& t : targets) simulated.push_back(s->ok("simulate_match", {{"target", t}}));
  EXPECT_EQ(s->finish(), 0);

  // The same document for a kernel of the test's own, every dialing outbound sent to a closed loopback
  // port, so nothing leaves this machine; the route section is untouched.
  const int closed = free_port();
  for (Json& o : doc["outbounds"]) {
    const std::string type = o.value("type", "");
    // Selector and urltest groups pick among other outbounds by tag and do not dial by themselves,
    // and block dials nothing, so these stay as generated.
    if (type == "selector" || type == "urltest" || type == "block") continue;
    // The tag has to survive, because groups and route rules refer to outbounds by it. Everything
    // else is dropped, and a direct outbound is replaced too, so it cannot reach the real
    // destination.
    o = Json{{"type", "socks"}, {"tag", o["tag"]}, {"server", "127.0.0.1"}, {"server_port", closed}, {"version", "5"}};
  }
  const auto log_file = dir / "kernel.log";
  // The routing decisions are read back from this file, so the level has to be low enough for the
  // match lines to appear.
  doc["log"] = {{"level", "debug"}, {"output", log_file.string()}, {"timestamp", false}};
  write_file(dir / "run.json", doc.dump(2));

  platform::PosixProcessRunner runner;
  auto child = runner.spawn({ZEPHLIN_KERNEL_PATH, "run", "-c", (dir / "run.json").string()}, {});
  ASSERT_TRUE(child.ok()) << child.error();
  // Waits for the inbound to listen, with up to 100 pauses of 50 ms, about five seconds. Any
  // accepted connection ends the wait, even one whose answer is empty.
  for (int i = 0; i < 100 && connect_through(mixed, "warmup.invalid") == "no connection"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Group 1 is the rule index and group 2 the outbound tag: "match[4] x => route(direct)" gives 4
  // and direct.
  const std::regex match_line(R"(match\[(\d+)\] .* => route\(([^)]*)\))");
  const std::regex reject_line(R"(match\[(\d+)\] .* => reject)");
  // A byte offset into the log: text before it belongs to the warm-up or to targets already
  // handled.
  std::size_t seen = read_file(log_file).size();
  std::set<std::size_t> indices;
  int matched = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string status = connect_through(mixed, targets[i]);
    // The kernel answers the CONNECT before it routes, and lines of the connection before may still
    // come: wait for this target's own connection and the decision after it.
    auto lower = [](std::string t) {
      // Changes single bytes and keeps the length, so a position found in the lowered text is also
      // valid in the original. The cast is needed because tolower is undefined for negative
      // values.
      for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };
    const std::string wanted = "inbound connection to " + lower(targets[i]);
    // Returns the log from this target's inbound line onward, or an empty string while that line
    // has not been written yet.
    auto own_part = [&](const std::string& all) {
      const std::string part = all.substr(seen);
      auto at = lower(part).find(wanted);
      // An IPv6 target may be logged in brackets, so that spelling is tried when the plain one is
      // not found.
      if (at == std::string::npos && targets[i].find(':') != std::string::npos)
        at = lower(part).find("inbound connection to [" + lower(targets[i]));
      return at == std::string::npos ? std::string() : part.substr(at);
    };
    std::string all = read_file(log_file);
    // Polls for up to 100 pauses of 20 ms, about two seconds. A target that falls through to the
    // final outbound has no match line, so the outbound line also ends the wait.
    for (int w = 0; w < 100; ++w) {
      const std::string part = own_part(all);
      if (!part.empty() && (part.find("outbound connection to") != std::string::npos ||
                            std::regex_search(part, match_line) || std::regex_search(part, reject_line)))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      all = read_file(log_file);
    }
    const std::string fresh = own_part(all);
    // Moves the offset past everything read, so this target's decision cannot be taken for the
    // next one's.
    seen = all.size();
    std::smatch m;
    std::optional<std::size_t> kernel_index;
    std::string kernel_out = route.value("final", "");
    // The match results point into fresh, which therefore has to be a named string that outlives
    // their use. The first decision after the inbound line is the one taken.
    if (std::regex_search(fresh, m, match_line)) {
      kernel_index = std::stoul(m[1]);
      kernel_out = m[2];
    } else if (std::regex_search(fresh, m, reject_line)) {
      kernel_index = std::stoul(m[1]);
      kernel_out = "";
    }
    const Json& sim = simulated[i];
    SCOPED_TRACE(targets[i] + " → " + sim.dump() + " / kernel status " + status + "\n" + fresh);
    // A null index means the simulation found no matching rule; the kernel must then have logged
    // no match for this connection either.
    if (sim["index"].is_null()) {
      EXPECT_EQ(sim["action"], "final");
      EXPECT_FALSE(kernel_index);
      continue;
    }
    ++matched;
    const std::size_t index = sim["index"];
    indices.insert(index);
    // Has to stop the test here, since the next check dereferences the optional.
    ASSERT_TRUE(kernel_index);
    EXPECT_EQ(*kernel_index, index);
    // A reject rule carries no outbound, so value gives an empty string, which equals the empty
    // kernel_out set for a reject line.
    EXPECT_EQ(route["rules"][index].value("outbound", ""), kernel_out);
  }
  (void)(*child)->kill();
  (void)(*child)->wait(std::chrono::seconds(5));
  // The table reaches every kind of rule, not only the fall-through.
  EXPECT_GE(matched, 20);
  // Counts distinct rules, so several targets that hit the same rule add only one.
  EXPECT_GE(indices.size(), 10u);
}

}  // namespace
}  // namespace zephlin::test

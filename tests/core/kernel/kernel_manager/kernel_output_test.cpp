// What the kernel's output becomes: levels, the log ring, blocked events; and the small helpers
// on configurations and kernel processes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <unistd.h>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "support/fake_daemon.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_system.hpp"
#include "support/temp_dir.hpp"
#include "util/rec.hpp"
#include "support/test_services.hpp"

namespace zephlin::kernel_manager {
namespace {

using util::Json;

// Builds a manager on fakes, with a process table, sleeper or kernel path of the test's choice. A
// given sleeper is only borrowed and must outlive the manager. No data folder is set, so a test
// that needs one assigns data_dir itself.
std::unique_ptr<KernelManager> manager(std::shared_ptr<test::FakeProcessTable> table = nullptr,
                                       test::FakeSleeper* sleeper = nullptr, std::filesystem::path kernel = "/opt/z/zephlin-core") {
  AppServices s = test::test_services({});
  s.runner = std::make_shared<test::FakeProcessRunner>();
  s.daemon = std::make_shared<test::FakeDaemon>();
  s.processes = table ? std::move(table) : std::make_shared<test::FakeProcessTable>();
  if (sleeper) s.sleeper = test::unowned<util::Sleeper>(*sleeper);
  s.kernel_path = std::move(kernel);
  return std::make_unique<KernelManager>(s);
}

// The text before the first bracket has to be exactly one of the known upper-case words. TRACE
// folds into debug, FATAL and PANIC into error. A leading blank, lower case or a longer word such
// as WARNING gives no level, which leaves the choice to the caller's default.
TEST(KernelLogLevel, WordBeforeTheFirstBracket) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"INFO[0000] sing-box started", "info"},   {"WARN[0001] x", "warn"},      {"TRACE[0] x", "debug"},
      {"DEBUG[0] x", "debug"},                   {"ERROR[0] x", "error"},       {"FATAL[0] x", "error"},
      {"PANIC[0] x", "error"},                   {"info[0000] x", std::nullopt}, {" INFO[0000] x", std::nullopt},
      {"WARNING[0000] x", std::nullopt},         {"[0000] x", std::nullopt},    {"no bracket", std::nullopt},
      {"+0800 2026-03-14 21:15:13 INFO message", std::nullopt},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(parse_log_level(line), level) << line;
}

TEST(KernelLogRing, KeepsTheNewestThousandAndFindsRecentProblems) {
  auto k = manager();
  // One more than the ring holds: the entry "1" is dropped and "2" becomes the oldest.
  for (int i = 1; i <= 1001; ++i) k->push_log("info", std::to_string(i));
  auto all = k->log_snapshot();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().message, "2");
  EXPECT_EQ(all.back().message, "1001");
  // The last six characters of the timestamp are its offset, so entries are stamped in UTC
  // whatever the machine's time zone.
  EXPECT_EQ(all.back().at.substr(all.back().at.size() - 6), "+00:00");
  k->clear_logs();
  EXPECT_TRUE(k->log_snapshot().empty());

  std::vector<LogEntry> entries = {{"info", "i", ""}, {"warn", "A", ""}, {"error", "B", ""}, {"debug", "d", ""}, {"warn", "C", ""}};
  // Only warn and error entries count, and they are returned newest first.
  EXPECT_EQ(recent_problems(entries), (std::vector<std::string>{"C", "B", "A"}));
  entries.clear();
  // Of the seven errors 0 to 6 only the newest five are returned, 6 down to 2.
  for (int i = 0; i < 7; ++i) entries.push_back({"error", std::to_string(i), ""});
  EXPECT_EQ(recent_problems(entries), (std::vector<std::string>{"6", "5", "4", "3", "2"}));
}

// A line's own level wins over the default, which serves lines without one. A blocked connection
// is the exception: the kernel prints it as ERROR, but it is logged as info, which keeps it out of
// recent_problems.
TEST(KernelLogRing, LineLevelsAsTheReaderGivesThem) {
  auto k = manager();
  struct Case {
    std::string line, default_level, level;
  };
  const std::vector<Case> cases = {
      {"ERROR[0001] [123 5ms] outbound/block[block]: blocked connection to h:443 using outbound/block[block]", "error", "info"},
      {"WARN[0001] x", "error", "warn"},
      {"plain line", "error", "error"},
      {"plain line", "info", "info"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(k->parse_blocked_event(c.line, c.default_level), c.level) << c.line;
    EXPECT_EQ(k->log_snapshot().back().message, c.line) << "logged unchanged";
  }
}

// The kernel's lines for a failed login name what was typed; the ring keeps the line without it.
TEST(KernelLogRing, AFailedLoginsTypedPasswordIsNotKept) {
  auto k = manager();
  struct Case {
    std::string line, kept;
  };
  // The password in the first case contains a comma, so everything up to the end of the line has
  // to go; cutting at the comma would leave the rest of it in the ring. The user name stays. The
  // last case has the same key without a failed authentication and must be kept whole.
  const std::vector<Case> cases = {
      {"ERROR[0003] inbound/mixed[mixed-in-lan]: process connection from 10.0.0.9:5100: socks5: authentication "
       "failed, username=guest, password=typed, with comma",
       "ERROR[0003] inbound/mixed[mixed-in-lan]: process connection from 10.0.0.9:5100: socks5: authentication "
       "failed, username=guest, password=***"},
      {"ERROR[0004] inbound/mixed[mixed-in-lan]: process connection from 10.0.0.9:5101: http: authentication failed, "
       "Proxy-Authorization=Basic Z3Vlc3Q6dHlwZWQ=",
       "ERROR[0004] inbound/mixed[mixed-in-lan]: process connection from 10.0.0.9:5101: http: authentication failed, "
       "Proxy-Authorization=***"},
      {"INFO[0005] outbound/direct: password=is part of a URL path", "INFO[0005] outbound/direct: password=is part of a URL path"},
  };
  for (const auto& c : cases) {
    (void)k->parse_blocked_event(c.line, "error");
    EXPECT_EQ(k->log_snapshot().back().message, c.kept);
  }
}

// The id is the run of digits opening the bracket that directly follows the level's own bracket.
// Blanks before it are skipped, but a bracket further along the line, or a word that is not all
// digits such as 12a, gives none.
TEST(BlockInspection, ConnectionIdOfALine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"DEBUG[0000] [3390627164 1ms] router: match", "3390627164"},
      {"DEBUG[0000] [ 42 1ms] x", "42"},
      {"DEBUG[0000] x [42 1ms]", std::nullopt},
      {"DEBUG[0000] [abc 1ms] x", std::nullopt},
      {"DEBUG[0000] [12a 1ms] x", std::nullopt},
      {"no brackets", std::nullopt},
  };
  for (const auto& [line, id] : cases) EXPECT_EQ(connection_id(line), id) << line;
}

// An inbound line stores its target under the connection id, and a later reject or block verdict
// with the same id turns it into an event. The rule is the text after the router prefix, and a
// packet connection makes the network udp.
TEST(BlockInspection, LinesThatRecordEvents) {
  // The UTF-8 bytes of a dash, shown as the target when no inbound line with that id was seen.
  const std::string em = "\xE2\x80\x94";
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> events;  // target|rule|network
  };
  // Cases 16 and 17 differ only in the inbound line: a close with reject is recorded when the
  // target is known and ignored otherwise, while a router verdict is recorded even without a
  // target, as in case 13. In the last case the inbound line has no id, so its target cannot be
  // joined to connection 18. The word blocker shows that block must match as a whole.
  const std::vector<Case> cases = {
      {{"INFO[0000] [11 0ms] inbound/mixed[mixed-in]: inbound connection to ads.test:443",
        "DEBUG[0000] [11 1ms] router: match[2] domain_suffix=ads.test => reject"},
       {"ads.test:443|match[2] domain_suffix=ads.test => reject|tcp"}},
      {{"INFO[0000] [12 0ms] inbound/mixed[mixed-in]: inbound packet connection to 8.8.8.8:53",
        "DEBUG[0000] [12 1ms] router: match[0] port=53 => route(block)"},
       {"8.8.8.8:53|match[0] port=53 => route(block)|udp"}},
      {{"DEBUG[0000] [13 1ms] router: match[1] x => block"}, {em + "|match[1] x => block|tcp"}},
      {{"DEBUG[0000] [14 1ms] router: match[1] x => route(direct)"}, {}},
      {{"DEBUG[0000] [15 1ms] router: match[1] x => blocker"}, {}},
      {{"INFO[0000] [16 0ms] inbound/mixed[m]: inbound connection to t:1",
        "INFO[0000] [16 5ms] connection: connection closed: reject"},
       {"t:1|reject|tcp"}},
      {{"INFO[0000] [17 5ms] connection: connection closed: reject"}, {}},
      {{"INFO[0000] x inbound connection to t:1", "DEBUG[0000] [18 1ms] router: match[3] y => reject"},
       {em + "|match[3] y => reject|tcp"}},
  };
  for (const auto& c : cases) {
    // A new manager for each case, so that pending connections, events and the day's count do not
    // carry over.
    auto k = manager();
    k->set_block_inspect(true);
    for (const auto& l : c.lines) k->parse_blocked_event(l, "info");
    std::vector<std::string> got;
    for (const auto& e : k->blocked_events()) got.push_back(e.target + "|" + e.rule + "|" + e.network);
    EXPECT_EQ(got, c.events) << c.lines.back();
    EXPECT_EQ(k->blocked_count_today(), c.events.size());
  }
}

TEST(BlockInspection, OffRecordsNothingAndTheListKeepsFiveHundred) {
  auto k = manager();
  // Inspection is off in a new manager, so a verdict that would be recorded otherwise leaves no
  // event.
  k->parse_blocked_event("DEBUG[0000] [13 1ms] router: match[1] x => block", "info");
  EXPECT_TRUE(k->blocked_events().empty());
  k->set_block_inspect(true);
  // The list drops t0 to stay at 500, but the day's count still reaches 501: it is kept apart from
  // the list and must not be derived from its size.
  for (int i = 0; i < 501; ++i) k->record_blocked_event("t" + std::to_string(i), "r", "tcp");
  auto ev = k->blocked_events();
  ASSERT_EQ(ev.size(), 500u);
  EXPECT_EQ(ev.front().target, "t1");
  EXPECT_EQ(k->blocked_count_today(), 501u);
  EXPECT_EQ(util::rec::write(ev.front()).dump().substr(0, 7), "{\"at\":\"") << "sorted keys";
}

TEST(BlockInspection, PendingConnectionsStayBoundedWithinTheMinute) {
  auto k = manager();
  k->set_block_inspect(true);
  // More connections than the table holds, all within a minute: the oldest make room.
  for (int i = 1; i <= 5000; ++i)
    k->parse_blocked_event("INFO[0000] [" + std::to_string(i) + " 0ms] inbound/mixed[m]: inbound connection to t" +
                               std::to_string(i) + ":1",
                           "info");
  // Connection 1 has lost its place in the table and connection 5000 has not. Both verdicts are
  // still recorded; the dropped one loses only its target.
  k->parse_blocked_event("DEBUG[0000] [1 1ms] router: match[0] x => reject", "info");
  k->parse_blocked_event("DEBUG[0000] [5000 1ms] router: match[0] x => reject", "info");
  auto ev = k->blocked_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "\xE2\x80\x94") << "the first connection was dropped from the table";
  EXPECT_EQ(ev[1].target, "t5000:1");
}

// Checks kernel_file_text against the plain way, sanitizing a copy and pretty-printing it. The two
// must agree to the byte, so a change to the indentation, the escaping or the removed labels in
// one has to be made in the other.
TEST(KernelHelpers, FileTextOfLongArraysIsThePrettyTextByteForByte) {
  // Each element mixes integers, fractions, a null, nested values and an empty object and array.
  // Empty containers matter because the pretty text writes them without a line break inside.
  auto nodes = [](std::size_t n) {
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      a.push_back({{"tag", "node-" + std::to_string(i)}, {"server_port", i}, {"weight", 0.5 + static_cast<double>(i)},
                   {"headers", Json::object()}, {"alpn", Json::array()}, {"extra", {{"deep", {1, {{"x", nullptr}}}}}}});
    return a;
  };
  Json odd = nodes(2500);
  // By default nlohmann throws when it dumps invalid UTF-8, so both writers have to replace the
  // bad byte, and in the same way.
  odd[7]["tag"] = std::string("bad \xff utf-8 and \"quotes\"\n");  // written with the replacement character
  // The last of the 2500 elements becomes a string, so a writer cannot assume that a long array
  // holds objects only, and the end of the array is tested with one.
  odd[2499] = "a text among the objects";
  const std::vector<std::pair<const char*, Json>> cases = {
      {"short arrays", Json{{"outbounds", nodes(3)}, {"log", {{"level", "warn"}}}}},
      {"one long array", Json{{"outbounds", nodes(5000)}, {"route", {{"final", "proxy"}}}}},
      {"long arrays beside empty members", Json{{"a", Json::array()}, {"b", Json::object()}, {"outbounds", odd}, {"z", nodes(2000)}}},
      {"long array only", Json{{"outbounds", nodes(2001)}}},
      {"not an object", nodes(3000)},
      // Labels of ours on the rules: the file is the sanitized document, written without copying it.
      {"labelled rules", Json{{"outbounds", odd},
                              {"a", Json::array()},
                              {"b", Json::object()},
                              {"route", {{"final", "proxy"},
                                         {"rule_set", Json::array()},
                                         {"rules", Json::array({{{"action", "sniff"}, {"source", "嗅探"}},
                                                                {{"outbound", "x"}, {"id", "r"}, {"hits", 2}}, "odd"})}}},
                              {"\xff key", {{"x", Json::array({1, {{"y", nullptr}}})}}}}},
      {"labelled rules only", Json{{"route", {{"rules", Json::array({{{"source", "s"}}})}}}}},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kernel_file_text(doc), util::dump_pretty(sanitize_config(doc)));
  }
}

// A complete sequence goes from the escape up to its closing letter, so the digits of 38;5;42
// vanish while the 123 after it stays. An escape without a bracket loses only itself, and a
// sequence cut off by the end of the line is dropped up to that end.
TEST(KernelHelpers, StripAnsi) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[31mFATAL\x1b[0m[0000] x", "FATAL[0000] x"},
      {"a\x1bXb", "aXb"},
      {"end\x1b", "end"},
      {"cut\x1b[31", "cut"},
      {"\x1b[38;5;42m123\x1b[0m", "123"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kernel_manager::strip_ansi(in), out);
}

// The labels id, source, index, pattern and hits are removed from the entries of route.rules, but
// the rules nested in a logical rule keep theirs. Entries that are not objects, and a
// configuration that is not one, pass through unchanged.
TEST(KernelHelpers, SanitizeRemovesOnlyTopLevelRuleAnnotations) {
  Json c = {{"route", {{"rules", Json::array({{{"id", "1"}, {"source", "u"}, {"index", 0}, {"pattern", "p"}, {"hits", 3},
                                               {"type", "logical"}, {"rules", Json::array({{{"id", "inner"}}})}},
                                              "not an object"})}}}};
  Json s = sanitize_config(c);
  EXPECT_EQ(s["route"]["rules"][0], (Json{{"type", "logical"}, {"rules", Json::array({{{"id", "inner"}}})}}));
  EXPECT_EQ(s["route"]["rules"][1], "not an object");
  EXPECT_EQ(sanitize_config(Json::array({1})), Json::array({1}));
  // This helper takes the inbounds array itself, skips entries that are not objects and compares
  // the type with its case.
  EXPECT_TRUE(has_tun_inbound(Json::array({1, {{"type", "tun"}}})));
  EXPECT_FALSE(has_tun_inbound(Json::array({{{"type", "TUN"}}})));
  // These braces make inbounds an object, not a list holding one, so the configuration does not
  // count as having a tun inbound.
  EXPECT_FALSE(config_has_tun(Json{{"inbounds", {{"type", "tun"}}}}));
}

TEST(KernelHelpers, ConfigFileGoesThroughATemporaryFileOfThisProcess) {
  test::TempDir dir;
  ASSERT_TRUE(write_config_file(dir / "config.json", "{}").ok());
  EXPECT_EQ(test::read_file(dir / "config.json"), "{}");
  // The temporary file carries the process id in its name and is renamed over the target, so
  // nothing is left beside it after a success.
  EXPECT_FALSE(std::filesystem::exists(dir / ("config.json.tmp." + std::to_string(getpid()))));
  // A folder in the target's place makes the final rename fail, since a file cannot replace a
  // directory.
  std::filesystem::create_directories(dir / "blocked");
  auto st = write_config_file(dir / "blocked", "{}");
  ASSERT_FALSE(st.ok());
  // Only the start of the message is compared, because the reason after it comes from the system.
  EXPECT_EQ(st.error().rfind("替换 " + (dir / "blocked").string() + " 失败: ", 0), 0u) << st.error();
}

// A process is killed only if its image, its uid and its command line all point to this
// installation. Pid 12 has another uid, 13 and 14 another image, 15 another folder, and 16 cannot
// be judged and is spared.
TEST(KernelLeftovers, OnlyOurExecutableOurUidAndThisFolder) {
  auto table = std::make_shared<test::FakeProcessTable>();
  test::FakeSleeper sleeper;
  const std::string config = "/home/u/data/runtime/config.json";
  auto run = [&](const std::string& exe, std::string c) { return std::vector<std::string>{exe, "run", "-c", std::move(c)}; };
  table->add({10, 1000, "/opt/z/zephlin-core", "zephlin-core", 0, run("/opt/z/zephlin-core", config)});
  // Linux adds this suffix to the image path once the file on disk was removed or replaced, as
  // after an update; the process is still ours.
  table->add({11, 1000, "/opt/z/zephlin-core (deleted)", "zephlin-core", 0, run("/opt/z/zephlin-core", config)});
  table->add({12, 0, "/opt/z/zephlin-core", "zephlin-core", 0, run("/opt/z/zephlin-core", config)});
  table->add({13, 1000, "/home/u/zephlin-core", "zephlin-core", 0, run("/home/u/zephlin-core", config)});
  table->add({14, 1000, "/opt/z/sing-box-windows-amd64.exe", "sing-box-window", 0, {}});
  table->add({15, 1000, "/opt/z/zephlin-core", "zephlin-core", 0, run("zephlin-core", "/home/u/other/runtime/config.json")});
  table->add({16, 1000, "/opt/z/zephlin-core", "zephlin-core", 0, {}});  // its command line unreadable
  auto k = manager(table, &sleeper);
  k->data_dir = "/home/u/data";
  EXPECT_EQ(k->kill_leftovers(), (std::vector<int>{10, 11}));
  // Leftovers get SIGKILL at once, without the SIGTERM that stop_kernel sends first.
  EXPECT_EQ(table->signals(), (std::vector<std::pair<int, int>>{{10, SIGKILL}, {11, SIGKILL}}));
  k->data_dir.clear();
  EXPECT_TRUE(k->kill_leftovers().empty()) << "without a data folder no kernel can be told to be ours";
}

// Decides from the arguments alone: the configuration path, joined to the -D folder when relative,
// is normalized and must name something inside the runtime folder of data. Whole path components
// are compared, so runtimes and data2 do not match, and the path climbing out with two dots ends
// in /home/u/other. The runtime folder itself and an option without a value do not count.
TEST(KernelLeftovers, TheCommandLineNamesAConfigurationOfThisFolder) {
  const std::filesystem::path data = "/home/u/data";
  struct Case {
    std::vector<std::string> args;
    bool ours;
  };
  const std::vector<Case> cases = {
      {{"k", "run", "-c", "/home/u/data/runtime/config.json"}, true},
      {{"k", "check", "--config", "/home/u/data/runtime/check.json"}, true},
      {{"k", "run", "--config=/home/u/data/runtime/config.json"}, true},
      {{"k", "run", "-c=/home/u/data/runtime/config.json"}, true},
      {{"k", "-D", "/home/u/data/runtime", "run", "-c", "config.json"}, true},
      {{"k", "run", "--directory=/home/u/data/runtime", "-c", "./config.json"}, true},
      {{"k", "run", "-c", "/home/u/data/runtime/../../other/runtime/config.json"}, false},
      {{"k", "run", "-c", "/home/u/data/runtime"}, false},
      {{"k", "run", "-c", "/home/u/data/runtimes/config.json"}, false},
      {{"k", "run", "-c", "/home/u/data2/runtime/config.json"}, false},
      {{"k", "run", "-c", "config.json"}, false},  // against a working folder unknown
      {{"k", "-D", "/home/u/other/runtime", "run", "-c", "config.json"}, false},
      {{"/home/u/data/runtime/config.json"}, false},  // argument 0 is the program
      {{"k", "run", "-c"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(runs_for_folder(c.args, data), c.ours) << joined;
  }
  // An empty data folder matches nothing, not even the path that gluing it to /runtime as text
  // would produce.
  EXPECT_FALSE(runs_for_folder({"k", "run", "-c", "/runtime/config.json"}, ""));
}

TEST(KernelLeftovers, ImageComparison) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "opt");
  std::ofstream(dir / "opt" / "zephlin-core") << "x";
  // The kernel path given below goes through this folder link, whereas a process table reports the
  // resolved path, so the comparison has to bridge the two.
  std::filesystem::create_directory_symlink(dir / "opt", dir / "linked");
  std::filesystem::create_symlink(dir / "opt" / "zephlin-core", dir / "opt" / "other-name");
  const OwnKernelImage own(dir / "linked" / "zephlin-core");
  // Resolving the path also covers a temporary folder that is itself reached through a link.
  const std::string real = std::filesystem::canonical(dir / "opt" / "zephlin-core").string();
  struct Case {
    std::string image;
    bool ours;
  };
  // The suffix for a deleted file is taken off before comparing, and what remains must not be
  // empty: the bare suffix matches no more than the empty string does.
  const std::vector<Case> cases = {
      {real, true},
      {real + " (deleted)", true},
      {(dir / "linked" / "zephlin-core").string(), true},  // the same file through a linked folder
      {(dir / "opt" / "other-name").string(), false},       // a process table never shows a link as the image
      {(dir / "zephlin-core").string(), false},
      {"", false},
      {" (deleted)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own.matches(c.image), c.ours) << c.image;
}

TEST(KernelProcess, StartStopAndStatusWithAFakeChild) {
  test::TempDir dir;
  std::ofstream(dir / "zephlin-core") << "x";
  auto runner = std::make_shared<test::FakeProcessRunner>();
  AppServices s = test::test_services({});
  s.runner = runner;
  s.processes = std::make_shared<test::FakeProcessTable>();
  s.daemon = std::make_shared<test::FakeDaemon>();
  s.kernel_path = dir / "zephlin-core";
  KernelManager k(s, std::chrono::milliseconds(10));
  // Without a data folder there is nowhere to write the configuration, so the start is refused
  // although the executable exists.
  EXPECT_EQ(k.start_kernel(util::JsonValue(Json::object())).error(), "应用数据目录未知");
  k.data_dir = dir / "data";
  auto st = k.start_kernel(util::JsonValue(Json{{"route", {{"rules", Json::array({{{"id", "x"}}})}}}}));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(st->running);
  // The file holds the sanitized configuration: the rule's only member was the label id, so an
  // empty object remains.
  EXPECT_EQ(Json::parse(test::read_file(dir / "data" / "runtime" / "config.json")),
            (Json{{"route", {{"rules", Json::array({Json::object()})}}}}));
  // The comparison accepts the configuration as the caller passed it, label included, although the
  // written file lacks the label.
  EXPECT_TRUE(k.config_equals(Json{{"route", {{"rules", Json::array({{{"id", "x"}}})}}}}));
  EXPECT_FALSE(k.config_equals(Json::object()));
  runner->last_child()->exit({1, 0});
  EXPECT_FALSE(k.process_status().running);
  ASSERT_TRUE(k.start_kernel(util::JsonValue(Json::object())).ok()) << "a kernel that ended by itself is forgotten";
  // Only SIGKILL ends this child, so the stop has to go on from SIGTERM to SIGKILL, in the order
  // checked below.
  runner->last_child()->fatal_signals = {SIGKILL};  // ignores SIGTERM
  auto stopped = k.stop_kernel();
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(runner->last_child()->signals(), (std::vector<int>{SIGTERM, SIGKILL}));
  // The executable is looked for at each start, so its removal after earlier successful starts is
  // noticed.
  std::filesystem::remove(dir / "zephlin-core");
  EXPECT_EQ(k.start_kernel(util::JsonValue(Json::object())).error(), "未找到 sing-box：" + (dir / "zephlin-core").string());
}

// A daemon that takes the start and then stops answering.
class SilentDaemon final : public Daemon {
 public:
  // Being alive and accepting request_start is what lets a tun configuration start through this
  // daemon, without a child of our own.
  bool is_alive(const std::filesystem::path&) override { return true; }
  bool task_exists() override { return true; }
  util::Status ensure_running(const std::filesystem::path&) override { return {}; }
  // Each answer uses up one of the allowed replies; after that every request meets silence.
  std::optional<Status> query_status(const std::filesystem::path&) override {
    if (answers > 0) {
      --answers;
      return Status{true, 4242};
    }
    return std::nullopt;
  }
  // The refused request leaves a stop without confirmation, which the end of the test below relies
  // on.
  util::Status request_stop(const std::filesystem::path&) override { return util::err("内核服务未就绪"); }
  util::Result<std::uint32_t> request_start(const std::filesystem::path&, const util::Json&) override { return 4242u; }
  util::Result<Logs> fetch_logs(const std::filesystem::path&, std::uint64_t) override { return util::err("内核服务未就绪"); }
  bool is_disabled() override { return false; }
  util::Status install_from_app(const std::filesystem::path&, const std::filesystem::path&) override { return {}; }
  util::Status uninstall_from_app(const std::filesystem::path&, const std::filesystem::path&) override { return {}; }
  // How many more status requests are answered. At the default of zero even the first one after a
  // start gets nothing.
  int answers = 0;
};

// Follows process_status through the silence: one answer, three silent requests that still report
// the last known pid, and a fourth that gives the kernel up. A single missed answer therefore does
// not show as a disconnect.
TEST(KernelProcess, DaemonHeldKernelIsGivenUpAfterTheFourthSilentStatus) {
  test::TempDir dir;
  std::ofstream(dir / "zephlin-core") << "x";
  auto daemon = std::make_shared<SilentDaemon>();
  AppServices s = test::test_services({});
  s.runner = std::make_shared<test::FakeProcessRunner>();
  s.processes = std::make_shared<test::FakeProcessTable>();
  s.daemon = daemon;
  s.kernel_path = dir / "zephlin-core";
  KernelManager k(s);
  k.data_dir = dir / "data";
  // No status answer is available yet, so the start has to succeed on the pid returned by
  // request_start.
  auto st = k.start_kernel(util::JsonValue(Json{{"inbounds", Json::array({{{"type", "tun"}}})}}));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->pid, 4242u);
  daemon->answers = 1;
  EXPECT_TRUE(k.process_status().running) << "an answer resets the count";
  for (int i = 0; i < 3; ++i) {
    auto p = k.process_status();
    EXPECT_TRUE(p.running) << i;
    EXPECT_EQ(p.pid, 4242u);
  }
  EXPECT_FALSE(k.process_status().running) << "the fourth silent request in a row";

  // The kernel was given up above, so it must be started through the daemon again before a stop
  // has anything to ask the daemon for.
  ASSERT_TRUE(k.start_kernel(util::JsonValue(Json{{"inbounds", Json::array({{{"type", "tun"}}})}})).ok());
  // A stop the daemon never confirmed is no success: the caller is told the disconnect is unfinished.
  auto stopped = k.stop_kernel();
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().find("断开未完成"), std::string::npos) << stopped.error();
  // The daemon's own reason goes to the log, while the returned error tells the caller that the
  // disconnect is unfinished.
  EXPECT_EQ(k.log_snapshot().back().message, "内核服务停止失败: 内核服务未就绪");
}

}  // namespace
}  // namespace zephlin::kernel_manager

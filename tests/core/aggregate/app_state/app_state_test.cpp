/*
 * Starts the application state on a temporary data folder and checks what a start creates,
 * repairs, sweeps and refuses, how two jobs run side by side and how self-heal records are kept.
 * The fixture's open() serves tests that need only the folder; those that seed or inspect
 * credentials build the services themselves and keep a handle on the backend. The folder and the
 * log belong to the fixture, so a test restarts by opening again on what the earlier state wrote.
 * Files that a start is meant to find must be written before it.
 */
#include "core/aggregate/app_state/app_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <tuple>

#include "support/test_services.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin {
namespace {

class AppStateTest : public ::testing::Test {
 protected:
  // Each call makes an empty credential backend, so only the files in the folder survive from one
  // state to the next. Autostart may be null; the other services may not.
  std::unique_ptr<AppState> open() {
    AppServices s = test::test_services(dir.path() / "data");
    s.autostart = nullptr;
    s.secrets = std::make_shared<test::FakeSecretBackend>();
    s.log = &log;
    return std::make_unique<AppState>(std::move(s));
  }
  test::TempDir dir;
  test::RecordingLogger log;
};

TEST_F(AppStateTest, FirstStartIsEmpty) {
  auto st = open();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
  EXPECT_EQ(st->connection_state(), ConnectionState::disconnected);
  EXPECT_FALSE(st->last_error());
  EXPECT_TRUE(st->self_heal_records().empty());
  // A first start is silent: creating the folder and finding no files is no reason for a warning.
  EXPECT_TRUE(log.lines.empty());
}

// The credential store is listed once per start, though both the node list and the snapshot sweep
// need the listing; the sweep still finds an entry no snapshot names.
TEST_F(AppStateTest, StartListsTheCredentialStoreOnce) {
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  secrets->entries["snapshot:gone:node-1:password"] = "pw";
  AppServices s = test::test_services(dir.path() / "data");
  s.autostart = nullptr;
  s.secrets = secrets;
  s.log = &log;
  // Built by hand instead of through open(), which would hide the backend whose listing counter
  // and entries are read below.
  auto st = std::make_unique<AppState>(std::move(s));
  EXPECT_EQ(secrets->listings, 1);
  EXPECT_FALSE(secrets->entries.count("snapshot:gone:node-1:password"));
}

TEST_F(AppStateTest, AWideDataFolderIsNarrowedWithAWarning) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "data");
  // Sets the bits outright, so the umask of the test run does not matter: 0700 for the owner, 0050
  // for the group and 0005 for others make the 0755 that the warning names.
  fs::permissions(dir / "data", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  auto st = open();
  EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::mask, fs::perms::owner_all);
  bool warned = false;
  for (const auto& l : log.lines)
    warned = warned || (l.level == util::LogLevel::warn && l.message.find("had mode 0755; narrowed") != std::string::npos);
  EXPECT_TRUE(warned);
  // Already owner-only: nothing is said.
  st.reset();
  // Cleared after the state is gone, so that lines from the first start and from its shutdown are
  // not taken for lines of the second.
  log.lines.clear();
  st = open();
  for (const auto& l : log.lines) EXPECT_EQ(l.message.find("narrowed"), std::string::npos) << l.message;
}

// Entries an add wrote before a kill stopped it short of its file are taken at the next start; those
// the files name, or a copy set aside names, stay.
TEST_F(AppStateTest, StartSweepsUrlEntriesNoRecordNames) {
  namespace fs = std::filesystem;
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  fs::create_directories(dir / "data");
  // The record names its entry as "secret:" and the entry's key. That reference, not the record's
  // id alone, ties the two together.
  test::write_file(dir / "data" / "subscription_sources.json",
                   R"({"sub_a": {"id": "sub_a", "name": "A", "url": "secret:subsource:sub_a:url"}})");
  test::write_file(dir / "data" / "rulesets.json.corrupt-20260101T000000Z", R"({"x": "secret:ruleset:kept:url"})");
  // One entry for each way to be judged: named by a live file, named by nothing (one source and
  // one rule set), named only by the copy set aside, and a settings entry that no file here names
  // but that the sweep leaves alone.
  secrets->entries = {{"subsource:sub_a:url", "https://a.example/sub?token=1"},
                      {"subsource:sub_killed:url", "https://b.example/sub?token=2"},
                      {"ruleset:rs_killed:url", "https://c.example/r.srs?token=3"},
                      {"ruleset:kept:url", "https://d.example/r.srs?token=4"},
                      {"settings:clashApiSecret", "s"}};
  AppServices s = test::test_services(dir.path() / "data");
  s.autostart = nullptr;
  s.secrets = secrets;
  s.log = &log;
  auto st = std::make_unique<AppState>(std::move(s));
  EXPECT_TRUE(secrets->entries.count("subsource:sub_a:url"));
  EXPECT_FALSE(secrets->entries.count("subsource:sub_killed:url"));
  EXPECT_FALSE(secrets->entries.count("ruleset:rs_killed:url"));
  EXPECT_TRUE(secrets->entries.count("ruleset:kept:url")) << "a copy set aside still names it";
  EXPECT_TRUE(secrets->entries.count("settings:clashApiSecret"));
}

// A state never starts on a default it picked itself: each missing service is named, nothing is written.
TEST_F(AppStateTest, EveryServiceIsRequired) {
  using Clear = void (*)(AppServices&);
  // Each row clears one service and gives the name that must be reported for it. The lambdas
  // capture nothing, which lets them convert to plain function pointers. A new required service
  // needs a row here.
  const std::vector<std::pair<std::string, Clear>> cases = {
      {"secrets", [](AppServices& s) { s.secrets = nullptr; }},
      {"languages", [](AppServices& s) { s.languages = nullptr; }},
      {"log", [](AppServices& s) { s.log = nullptr; }},
      {"http", [](AppServices& s) { s.http = nullptr; }},
      {"clock", [](AppServices& s) { s.clock = nullptr; }},
      {"ids", [](AppServices& s) { s.ids = nullptr; }},
      {"random", [](AppServices& s) { s.random = nullptr; }},
      {"sleeper", [](AppServices& s) { s.sleeper = nullptr; }},
      {"runner", [](AppServices& s) { s.runner = nullptr; }},
      {"processes", [](AppServices& s) { s.processes = nullptr; }},
      {"proxy", [](AppServices& s) { s.proxy = nullptr; }},
      {"dns", [](AppServices& s) { s.dns = nullptr; }},
      {"daemon", [](AppServices& s) { s.daemon = nullptr; }},
      {"is_elevated", [](AppServices& s) { s.is_elevated = nullptr; }},
      {"kernel_path", [](AppServices& s) { s.kernel_path.clear(); }},
      {"ip_echo_url", [](AppServices& s) { s.ip_echo_url.clear(); }},
  };
  for (const auto& [name, clear] : cases) {
    // Built anew for each row, so that exactly one service is missing and the reported name does
    // not depend on the order of the checks.
    AppServices s = test::test_services(dir.path() / "data", &log);
    clear(s);
    EXPECT_EQ(missing_service(s), name);
    try {
      // Has to come after the call to missing_service, since the services are moved away here. The
      // constructor must throw before it touches the folder, which is checked once after the loop.
      AppState st(std::move(s));
      ADD_FAILURE() << name << ": started without it";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "missing service: " + name);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  AppServices without_autostart = test::test_services(dir.path() / "data", &log);
  without_autostart.autostart = nullptr;
  EXPECT_EQ(missing_service(without_autostart), std::nullopt);
}

// Side by side only on the program's pool; each side's exception comes back to the caller.
TEST_F(AppStateTest, RunBesideUsesTheRunnerAndPassesFailuresOn) {
  auto st = open();
  std::thread::id there_on;
  st->run_beside([] {}, [&] { there_on = std::this_thread::get_id(); });
  EXPECT_EQ(there_on, std::this_thread::get_id()) << "without a runner both run here";

  std::vector<std::thread> pool;
  // Gives each job a thread of its own. The threads are joined only at the end, so run_beside
  // itself has to wait for the job; otherwise there_on would be read below while it is still being
  // written.
  st->beside_runner = [&](std::function<void()> job) { pool.emplace_back(std::move(job)); };
  st->run_beside([] {}, [&] { there_on = std::this_thread::get_id(); });
  EXPECT_NE(there_on, std::this_thread::get_id());
  // When both sides throw, the exception of the first job, the one run here, reaches the caller
  // and the other is dropped.
  for (const auto& [here_throws, there_throws, message] :
       std::vector<std::tuple<bool, bool, std::string>>{{true, false, "here"}, {false, true, "there"}, {true, true, "here"}}) {
    try {
      // Copies the flag under a new name, since capturing a structured binding directly is not
      // allowed before C++20.
      st->run_beside([&, t = here_throws] { if (t) throw std::runtime_error("here"); },
                     [&, t = there_throws] { if (t) throw std::runtime_error("there"); });
      ADD_FAILURE() << message << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // A std::thread destroyed while still joinable ends the program, so all are joined before the
  // vector goes.
  for (auto& t : pool) t.join();
  // The runner refers to the local vector, which is destroyed before the state because it was
  // declared later; clearing it leaves the state no dangling reference.
  st->beside_runner = nullptr;
}

TEST_F(AppStateTest, SelfHealFileForms) {
  const std::string good = R"({"at":"t","reason":"kernel-exit","path":"watchdog","recoveredMs":0})";
  struct Case {
    std::string file;
    std::size_t loaded;
  };
  // A record may be an object, whose extra keys are ignored, or a list of exactly four values in
  // the order at, reason, path, recoveredMs. One bad record empties the whole result: a good one
  // followed by one without a path loads 0, not 1.
  const Case cases[] = {
      {"{\"records\":[" + good + "," + good + "]}", 2},
      {"{\"records\":[" + good + "],\"extra\":1}", 1},
      {R"({"records":[{"at":"t","reason":"r","path":"p","recoveredMs":1,"more":true}]})", 1},
      {R"({"records":[["t","r","p",5]]})", 1},
      {"{\"records\":[" + good + ",{\"at\":\"t\",\"reason\":\"r\",\"recoveredMs\":0}]}", 0},
      {R"({"records":[["t","r","p"]]})", 0},
      {R"({"records":[["t","r","p",1,2]]})", 0},
      {R"({"records":[{"at":"t","reason":"r","path":"p","recoveredMs":-1}]})", 0},
      {R"([])", 0},
      {R"({"records":{}})", 0},
  };
  for (const auto& c : cases) {
    // Removes what the previous case left in the folder, so each start sees just its own file.
    std::filesystem::remove_all(dir / "data");
    test::write_file(dir / "data/self-heal.json", c.file);
    EXPECT_EQ(open()->self_heal_records().size(), c.loaded) << c.file;
  }
}

TEST_F(AppStateTest, RecordSelfHealNewestFirstCappedAndCompact) {
  auto st = open();
  // Writes r0 to r100, one more than the cap of 100. The newest goes to the front and the oldest,
  // r0, falls off, which leaves r100 first and r1 last.
  for (int i = 0; i < 101; ++i) st->record_self_heal("r" + std::to_string(i), "p", 0);
  auto recs = st->self_heal_records();
  ASSERT_EQ(recs.size(), 100u);
  EXPECT_EQ(recs.front().reason, "r100");
  EXPECT_EQ(recs.back().reason, "r1");
  std::string text = test::read_file(dir / "data/self-heal.json");
  // A search from position 0 that must match at 0 is a test for a prefix. With the next check it
  // pins the form on disk: no spaces, and the keys in alphabetical order.
  EXPECT_EQ(text.rfind("{\"records\":[{\"at\":", 0), 0u);
  EXPECT_NE(text.find("\"path\":\"p\",\"reason\":\"r100\",\"recoveredMs\":0}"), std::string::npos);
  EXPECT_EQ(open()->self_heal_records(), recs);
}

}  // namespace
}  // namespace zephlin

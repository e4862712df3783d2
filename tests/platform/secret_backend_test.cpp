/*
 * Checks the two stores for secrets, a private JSON file and the desktop's Secret Service, and the
 * choice between them. The file tests write through one instance and often read through another on
 * the same folder, which stands for a second process or a restart. They cover permissions, damaged
 * files, batches, caching and concurrent writers. The probe tests make sure that a missing or
 * silent session bus is given up on, as the file is then used instead. The keyring tests are
 * skipped unless an environment flag says that a throw-away keyring is running.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <random>
#include <thread>

#include "platform/secret_backend.hpp"
#include "support/fake_env.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "platform/linux/secret_backends.hpp"

namespace zephlin::platform {
namespace {

namespace fs = std::filesystem;

using test::mode_of;
using test::names_in;

// An account and its value; the UTF-8 test uses the same pair for texts that must be refused.
struct RoundTrip {
  std::string account;
  std::string value;
};

// Shared by the file and the keyring tests. The order matters: the overwrite test takes the entry
// at index 1 for the uuid. The empty value is there because it must read back as an empty text and
// not as a missing entry.
const std::vector<RoundTrip>& round_trips() {
  static const std::vector<RoundTrip> cases = {
      {"node:abc:password", "p@ss w0rd"},
      {"node:abc:uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"},
      {"settings:deviceSecret", "密码🔑 ünïcödé"},
      {"账户 with spaces", "line one\nline \"two\"\t\\"},
      {"empty value", ""},
  };
  return cases;
}

// ---- File backend --------------------------------------------------------------------------

class FileSecretBackendTest : public ::testing::Test {
 protected:
  // The order of the members matters: the folder is built from tmp, and the backend from the
  // folder and the log. They are destroyed in reverse, so the backend goes before the log it
  // points to and the temporary folder goes last.
  test::TempDir tmp;
  fs::path folder = tmp.path() / "data" / "cloud.zephlin.desktop";
  test::RecordingLogger log;
  FileSecretBackend backend{folder, &log};
};

TEST_F(FileSecretBackendTest, RoundTripAndOverwrite) {
  for (const auto& c : round_trips()) ASSERT_TRUE(backend.set(c.account, c.value).ok()) << c.account;
  // A second instance reads what the first wrote: nothing is cached.
  FileSecretBackend other(folder);
  for (const auto& c : round_trips()) {
    auto got = other.get(c.account);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::optional<std::string>(c.value)) << c.account;
  }
  // Setting an account again replaces its value and leaves the others as they were.
  ASSERT_TRUE(backend.set("node:abc:password", "new").ok());
  EXPECT_EQ(*backend.get("node:abc:password"), std::optional<std::string>("new"));
  EXPECT_EQ(*backend.get("node:abc:uuid"), std::optional<std::string>(round_trips()[1].value));
}

TEST_F(FileSecretBackendTest, OwnerOnlyFilesAndFolders) {
  mode_t old_umask = ::umask(0);  // the widest umask must not widen anything
  // The result is kept and checked only after the umask is restored: the umask belongs to the
  // whole process, and a failed assertion in between would return with it still at 0.
  auto st = backend.set("a", "b");
  ::umask(old_umask);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(mode_of(folder / "secrets.json"), 0600u);
  // Two levels are checked, since both the folder and its parent were missing and had to be
  // created.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u) << "every folder we create is private";
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"secrets.json", "secrets.json.lock"}))
      << "no temporary file is left behind";
  EXPECT_EQ(mode_of(folder / "secrets.json.lock"), 0600u);

  // A folder that already exists keeps its mode.
  fs::path existing = tmp.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  // The folder's mode is the user's choice and stays at 0755; the file inside still has to be
  // private by its own mode.
  FileSecretBackend in_existing(existing);
  ASSERT_TRUE(in_existing.set("a", "b").ok());
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "secrets.json"), 0600u);
}

TEST_F(FileSecretBackendTest, MissingEntries) {
  auto none = backend.get("never-written");
  ASSERT_TRUE(none.ok()) << none.error();
  // A missing entry is a successful read without a value, not an error, so callers can tell it
  // from a store that cannot be read.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(backend.remove("never-written").ok());
  EXPECT_FALSE(fs::exists(folder)) << "reading and removing nothing creates nothing";

  // Two entries, so that removing one shows that the other survives the rewrite.
  ASSERT_TRUE(backend.set("kept", "1").ok());
  ASSERT_TRUE(backend.set("gone", "2").ok());
  ASSERT_TRUE(backend.remove("gone").ok());
  EXPECT_TRUE(backend.remove("gone").ok()) << "removing twice succeeds";
  EXPECT_FALSE(backend.get("gone")->has_value());
  EXPECT_EQ(*backend.get("kept"), std::optional<std::string>("1"));
}

TEST_F(FileSecretBackendTest, RefusesTextThatIsNotUtf8) {
  // Bytes that UTF-8 never uses, a three-byte character cut after two, an encoded surrogate
  // (U+D800), and a slash written in two bytes instead of one. The last case has its bad byte in
  // the account, which is checked like the value.
  const std::vector<RoundTrip> cases = {
      {"acct", std::string("\xff\xfe", 2)},
      {"acct", "truncated \xe4\xb8"},
      {"acct", "surrogate \xed\xa0\x80"},
      {"overlong", "\xc0\xaf"},
      {std::string("bad\x80", 4), "value"},
  };
  for (const auto& c : cases) {
    auto st = backend.set(c.account, c.value);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Data is not UTF-8 encoded");
  }
  // The check comes before any writing, so a refused text leaves no file.
  EXPECT_FALSE(fs::exists(folder / "secrets.json"));
}

TEST_F(FileSecretBackendTest, DamagedFileIsSetAsideAtTheFirstRead) {
  // Nothing in them reads: a file that keeps some entries is the next test's.
  const std::vector<std::string> damaged = {"not json", "[\"a\"]", "{\"a\": 1}", "{\"a\": \"b", "",
                                            std::string("{\"a\": \"\xff\"}")};
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // Each case starts from an empty place, so that exactly one set-aside copy can be counted
    // below.
    fs::remove_all(folder);
    test::write_file(folder / "secrets.json", text);
    ::chmod((folder / "secrets.json").c_str(), 0600);
    log.lines.clear();
    // The read that finds the damage fails: nobody may take the file's absence for "no entries".
    auto got = backend.get("a");
    ASSERT_FALSE(got.ok());
    // Only the beginning is compared, because the rest of the text names the copy, whose suffix is
    // not fixed.
    EXPECT_EQ(got.error().rfind("Platform secure storage failure: ", 0), 0u) << got.error();
    EXPECT_NE(got.error().find("kept as secrets.json.corrupt-"), std::string::npos) << got.error();
    // One warning for one damaged file.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, util::LogLevel::warn);
    int aside = 0;
    for (const auto& name : names_in(folder)) {
      if (name.rfind("secrets.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(test::read_file(folder / name), text) << "the damaged file is kept whole";
      }
    }
    EXPECT_EQ(aside, 1);
    // The damaged file was moved and not copied, so the next write starts a new one.
    EXPECT_FALSE(fs::exists(folder / "secrets.json"));

    // The failure is reported once; after it the store is usable again and starts empty.
    ASSERT_TRUE(backend.set("x", "y").ok());
    EXPECT_EQ(*backend.get("x"), std::optional<std::string>("y"));
  }
}

// Where some entries can still be read, the load succeeds with those and logs a warning, instead
// of failing as for a file in which nothing reads.
TEST_F(FileSecretBackendTest, DamagedFileKeepsTheEntriesThatRead) {
  struct Case {
    // The raw bytes of the file: a value of the wrong type, a file cut short, bytes that are not
    // UTF-8, a byte order mark with broken brackets, or stray control characters.
    std::string text;
    // What must survive. A file cut inside the value of "c" keeps "a" and "b" but not "c", since
    // there is no telling whether its value is complete.
    SecretMap kept;
  };
  const std::vector<Case> cases = {
      {R"({"a": "1", "b": 2, "c": "3"})", {{"a", "1"}, {"c", "3"}}},
      {R"({"a": "1", "b": "2", "c": "3)", {{"a", "1"}, {"b", "2"}}},
      {R"({"a": "1", "b": "2")", {{"a", "1"}, {"b", "2"}}},
      {"{\"a\": \"1\", \"b\": \"\xff\", \"c\": \"3\"}", {{"a", "1"}, {"c", "3"}}},
      {"{\"a\": \"1\", \"\xff\": \"2\", \"c\": \"3\"}", {{"a", "1"}, {"c", "3"}}},
      {"\xEF\xBB\xBF{\"a\": \"1\", \"b\": [}, \"c\": \"3\"}", {{"a", "1"}, {"c", "3"}}},
      // As the file is written, one entry a line: a control character where a closing quote was throws
      // the bracket scan out of step, and the entries around it are still read line by line.
      {"{\n  \"a\": \"1\",\n  \"b\": \"2\",\n  \"c\": \"s3cr3t\x01,\n  \"d\": \"4\",\n  \"e\": \"5\"\n}\n",
       {{"a", "1"}, {"b", "2"}, {"d", "4"}, {"e", "5"}}},
      {"{\n  \"a\": \"1\",\n  \"b\x01: \"2\",\n  \"c\": \"3\"\n}\n", {{"a", "1"}, {"c", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::remove_all(folder);
    test::write_file(folder / "secrets.json", c.text);
    ::chmod((folder / "secrets.json").c_str(), 0600);
    log.lines.clear();
    auto all = backend.load_all();
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(*all, c.kept);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].message.find("are kept"), std::string::npos) << log.lines[0].message;
    // The log may say that an entry was lost but must not show its text, which can be part of a
    // secret.
    EXPECT_EQ(log.lines[0].message.find("s3cr3t"), std::string::npos) << "a damaged entry is not echoed";
    std::vector<std::string> aside;
    for (const auto& name : names_in(folder))
      if (name.starts_with("secrets.json.corrupt-")) aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::read_file(folder / aside[0]), c.text) << "the damaged file is kept byte for byte";

    // A write keeps what was salvaged, and a restart reads the file whole again.
    ASSERT_TRUE(backend.set("x", "y").ok());
    // A new instance has nothing in memory, so it shows what is really on disk.
    FileSecretBackend restarted(folder, &log);
    // The salvaged entries plus the new one: the write must not bring the store down to "x" alone.
    SecretMap expected = c.kept;
    expected["x"] = "y";
    EXPECT_EQ(*restarted.load_all(), expected);
  }
}

// For a file with open permissions or a link in its place, reading and writing both fail with an
// access error. Unlike a damaged file, it is left where it is and not set aside.
TEST_F(FileSecretBackendTest, AFileOthersCouldReadOrALinkIsNeverUsed) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  const fs::path file = folder / "secrets.json";
  const std::string text = R"({"a": "b"})";
  const Case cases[] = {
      {"readable by everyone", [&] { test::write_file(file, text); ::chmod(file.c_str(), 0644); }, "mode 0644"},
      {"readable by the group", [&] { test::write_file(file, text); ::chmod(file.c_str(), 0640); }, "mode 0640"},
      {"a symbolic link", [&] {
         test::write_file(tmp.path() / "elsewhere.json", text);
         ::chmod((tmp.path() / "elsewhere.json").c_str(), 0600);
         // The link needs its folder to exist first. Its target has mode 0600, so the refusal can
         // only be about the link.
         fs::create_directories(folder);
         fs::create_symlink(tmp.path() / "elsewhere.json", file);
       }, "symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // Removing the folder removes the link but not the file it points to, which lies outside the
    // folder.
    fs::remove(tmp.path() / "elsewhere.json");
    c.make();
    log.lines.clear();
    auto got = backend.get("a");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().rfind("Couldn't access platform secure storage: ", 0), 0u) << got.error();
    EXPECT_NE(got.error().find(c.says), std::string::npos) << got.error();
    auto st = backend.set("a", "c");
    ASSERT_FALSE(st.ok());
    // The batch forms must refuse as well, or they would be a way around the check on single
    // entries.
    EXPECT_FALSE(backend.get_many({"a"}).ok());
    EXPECT_FALSE(backend.apply({{{"a", "c"}}, {}}).ok());
    // Reading follows the link, so for the third case this shows that its target was not changed
    // through it.
    EXPECT_EQ(test::read_file(file), text) << "neither read into use nor replaced";
    // A write that renamed a new file over the path would have replaced the link, and this would
    // notice.
    EXPECT_EQ(fs::is_symlink(file), std::string(c.name) == "a symbolic link");
    ASSERT_FALSE(log.lines.empty());
    // Four calls have run by now and each may have logged, so the last line is checked and not the
    // count.
    EXPECT_EQ(log.lines.back().level, util::LogLevel::warn);
    EXPECT_NE(log.lines.back().message.find(c.says), std::string::npos);
  }
}

TEST_F(FileSecretBackendTest, BatchFormsParseOnceAndWriteOnce) {
  SecretChanges first;
  for (int i = 0; i < 300; ++i) first.set["node:" + std::to_string(i) + ":password"] = "pw" + std::to_string(i);
  ASSERT_TRUE(backend.apply(first).ok());
  // 300 entries, one write: a batch is applied to the map in memory and stored once.
  EXPECT_EQ(backend.writes(), 1u);

  FileSecretBackend reader(folder);
  std::vector<std::string> wanted;
  // Every third account from 0 to 297 makes 100. The extra account that was never written is left
  // out of the answer, so the size stays 100.
  for (int i = 0; i < 300; i += 3) wanted.push_back("node:" + std::to_string(i) + ":password");
  wanted.push_back("never-written");
  auto many = reader.get_many(wanted);
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_EQ(many->size(), 100u);
  EXPECT_EQ(many->at("node:3:password"), "pw3");
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(reader.get("node:" + std::to_string(i) + ":password").ok());
  EXPECT_EQ(reader.load_all()->size(), 300u);
  EXPECT_EQ(reader.parses(), 1u) << "the file is parsed once while it does not change";

  // A change by another writer is seen at the next read.
  SecretChanges second;
  second.set["node:0:password"] = "changed";
  second.set["node:1:password"] = "pw1";  // unchanged: no effect
  second.remove = {"node:2:password", "never-written"};
  ASSERT_TRUE(backend.apply(second).ok());
  // One change, one removal and two requests without effect still make a single write.
  EXPECT_EQ(backend.writes(), 2u);
  EXPECT_EQ(*reader.get("node:0:password"), std::optional<std::string>("changed"));
  EXPECT_FALSE(reader.get("node:2:password")->has_value());
  // Two reads followed the change but the count went up by one: the first parsed the new file and
  // the second used the result.
  EXPECT_EQ(reader.parses(), 2u);

  // Changes that change nothing write nothing.
  SecretChanges same;
  same.set["node:1:password"] = "pw1";
  same.remove = {"never-written"};
  ASSERT_TRUE(backend.apply(same).ok());
  ASSERT_TRUE(backend.apply(SecretChanges{}).ok());
  EXPECT_EQ(backend.writes(), 2u);
  EXPECT_EQ(mode_of(folder / "secrets.json"), 0600u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"secrets.json", "secrets.json.lock"}));
}

// The file is the pretty JSON of the entries, whatever their texts hold, after any mix of changes.
TEST_F(FileSecretBackendTest, TheFileIsThePrettyJsonOfItsEntries) {
  SecretMap expected;
  // Applies the same changes to a plain map and to the backend, then compares the file with the
  // pretty dump of that map. Sets come before removals, so an account named in both ends up
  // removed.
  auto check = [&](const SecretChanges& changes) {
    for (const auto& [k, v] : changes.set) expected[k] = v;
    for (const auto& a : changes.remove) expected.erase(a);
    ASSERT_TRUE(backend.apply(changes).ok());
    EXPECT_EQ(test::read_file(folder / "secrets.json"), util::dump_pretty(util::Json(expected)) + "\n");
  };
  SecretChanges texts;
  for (const auto& c : round_trips()) texts.set[c.account] = c.value;
  // The literal has seven characters; a length of 8 takes in its terminating zero, so the value
  // also holds a NUL byte that has to be escaped.
  texts.set["controls"] = std::string("\x01\x1f\x7f/\b\f\r", 8);
  texts.set["\"quoted\" key"] = "\\";
  // Enough entries that the small batches below leave nearly all of them untouched, and those must
  // still come out unchanged.
  for (int i = 0; i < 2000; ++i) texts.set["node:" + std::to_string(i) + ":password"] = "pw" + std::to_string(i);
  check(texts);

  SecretChanges mixed;
  mixed.set["node:5:password"] = "changed";
  mixed.set["aaa first"] = "new";
  // Also listed for removal in this batch, so it must not appear in the file.
  mixed.set["zzz last"] = "new";
  mixed.remove = {"node:1000:password", "node:7:password", "zzz last"};  // in account order
  check(mixed);
  SecretChanges unordered;
  // Neither sorted nor all present, since a caller may give removals in any order.
  unordered.remove = {"node:9:password", "controls", "never-written"};
  check(unordered);

  SecretChanges all;
  // The names are collected first because the check erases from the same map.
  for (const auto& [k, v] : expected) all.remove.push_back(k);
  check(all);
  // Removing the last entry leaves a file with an empty object and not a missing file.
  EXPECT_EQ(test::read_file(folder / "secrets.json"), "{}\n");
}

TEST_F(FileSecretBackendTest, UnusableFolderIsAnAccessError) {
  test::write_file(tmp.path() / "plain-file", "x");
  // A regular file stands where the folder should be, so no file can be opened or created beneath
  // it. This depends on no permissions and so holds even when the tests run as root.
  FileSecretBackend blocked(tmp.path() / "plain-file");
  auto got = blocked.get("a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("Couldn't access platform secure storage: ", 0), 0u) << got.error();
  auto st = blocked.set("a", "b");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Couldn't access platform secure storage: ", 0), 0u) << st.error();
}

TEST_F(FileSecretBackendTest, ConcurrentWritersLoseNothing) {
  // Two instances stand for two processes; the lock file serialises their read-change-write.
  FileSecretBackend second(folder);
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Odd threads use one instance and even ones the other, so there is rivalry both between the
      // instances and within each.
      SecretBackend& b = t % 2 ? static_cast<SecretBackend&>(second) : backend;
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(b.set("t" + std::to_string(t) + ":" + std::to_string(i), std::to_string(i)).ok());
    });
  }
  // All threads must have ended before the count: 4 times 10 accounts, each with a name of its
  // own, so any lost update shows as a missing entry.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_EQ(*backend.get("t" + std::to_string(t) + ":" + std::to_string(i)),
                std::optional<std::string>(std::to_string(i)));
}

// ---- Choosing a backend --------------------------------------------------------------------

TEST(SecretServiceProbe, NoBusAnswersFalseAtOnce) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  // Each of these must give false without waiting for a bus to appear, and none may start one.
  const std::vector<Case> cases = {
      {"no session bus at all", {{"XDG_RUNTIME_DIR", tmp.path().string()}}},
      {"nothing set", {}},
      {"bus address to a missing socket", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "none").string()}}},
      {"malformed bus address", {{"DBUS_SESSION_BUS_ADDRESS", "garbage"}}},
      {"autolaunch is not a running bus", {{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(secret_service_answers(test::fake_env(c.env))) << c.name;
}

TEST(SecretServiceProbe, SilentBusDoesNotHang) {
  // A socket that accepts connections but never says a word.
  test::TempDir tmp;
  // The name "bus" is where a session bus is looked for in the runtime folder, so the first
  // environment below reaches this socket without naming it.
  fs::path sock = tmp / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The test never calls accept. The kernel completes connections up to the backlog, so the probe
  // does connect and then waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 4), 0);

  // The same silent socket is reached in two ways, through the default place and through an
  // explicit address.
  for (const auto& env : {test::fake_env({{"XDG_RUNTIME_DIR", tmp.path().string()}}),
                          test::fake_env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sock.string()}})}) {
    auto start = std::chrono::steady_clock::now();
    // The time limit is passed in, so the test does not have to sit through the default one.
    EXPECT_FALSE(secret_service_answers(env, std::chrono::milliseconds(200)));
    // Generous bound: this checks that the probe gives up, not how fast it is.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  ::close(fd);
}

// Restores the process environment that a test changes.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied before the change, as the pointer
  // from getenv may not survive it; nullopt notes that there was none.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) ::setenv(k, v, 1);
      else ::unsetenv(k);
    }
  }
  // Puts back the old text, or unsets a variable that did not exist before; setting it to an empty
  // text would not be the same.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(MakeSecretBackend, FallsBackToTheFileWithoutASessionBus) {
  test::TempDir tmp;
  // No address and an empty runtime folder leave no bus to find. The real environment is changed
  // because the function takes just a folder and no environment.
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", nullptr}, {"XDG_RUNTIME_DIR", tmp.path().c_str()}});
  auto backend = make_secret_backend(tmp.path() / "data");
  // The type of the object shows which store was chosen.
  auto* file = dynamic_cast<FileSecretBackend*>(backend.get());
  ASSERT_NE(file, nullptr);
  // The file is placed directly in the folder that was given.
  EXPECT_EQ(file->file(), tmp.path() / "data" / "secrets.json");
  ASSERT_TRUE(backend->set("a", "b").ok());
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700u);
}

// ---- Secret Service ------------------------------------------------------------------------

// Runs only inside the throw-away keyring that scripts/test sets up (a private D-Bus session and
// a temporary HOME); everywhere else it would reach the user's own keyring.
TEST(LibsecretBackend, RoundTripInTestKeyring) {
  const char* flag = std::getenv("ZEPHLIN_TEST_KEYRING");
  if (!flag || std::string(flag) != "1")
    GTEST_SKIP() << "set ZEPHLIN_TEST_KEYRING=1 inside a private dbus-run-session with a throw-away "
                    "gnome-keyring (scripts/test does this) to run against a real Secret Service";
  // The flag promises a keyring, so a missing service is a failure here and not a reason to skip.
  ASSERT_TRUE(secret_service_answers(process_env())) << "no Secret Service in the test session";

  test::TempDir tmp;
  auto made = make_secret_backend(tmp.path());
  ASSERT_NE(dynamic_cast<LibsecretBackend*>(made.get()), nullptr);
  // Choosing the keyring must not leave a secrets file in the folder as well.
  EXPECT_FALSE(fs::exists(tmp.path() / "secrets.json"));
  SecretBackend& backend = *made;

  // Test runs may share the keyring; a random prefix keeps them apart.
  std::string prefix = "zephlin-test-" + std::to_string(std::random_device{}()) + ":";
  for (const auto& c : round_trips()) {
    // The prefix goes in front of the account, so accounts with spaces or other scripts are still
    // tested as they are.
    const std::string account = prefix + c.account;
    auto missing = backend.get(account);
    ASSERT_TRUE(missing.ok()) << missing.error();
    // Shows that the value read below was written by this run.
    EXPECT_FALSE(missing->has_value());

    auto st = backend.set(account, c.value);
    ASSERT_TRUE(st.ok()) << st.error();
    auto got = backend.get(account);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, std::optional<std::string>(c.value)) << c.account;

    ASSERT_TRUE(backend.set(account, c.value + "2").ok()) << "overwrite";
    EXPECT_EQ(*backend.get(account), std::optional<std::string>(c.value + "2"));

    // Each entry is removed again, so a passing run leaves nothing in the keyring.
    ASSERT_TRUE(backend.remove(account).ok());
    EXPECT_FALSE(backend.get(account)->has_value());
    EXPECT_TRUE(backend.remove(account).ok()) << "removing a missing entry succeeds";
  }
  auto st = backend.set(prefix + "bad", "\xff");
  ASSERT_FALSE(st.ok());
  // The same text as from the file store, so callers need not know which store they have.
  EXPECT_EQ(st.error(), "Data is not UTF-8 encoded");
}

TEST(LibsecretBackend, BatchFormsInTestKeyring) {
  const char* flag = std::getenv("ZEPHLIN_TEST_KEYRING");
  if (!flag || std::string(flag) != "1")
    GTEST_SKIP() << "set ZEPHLIN_TEST_KEYRING=1 inside a private dbus-run-session with a throw-away "
                    "gnome-keyring (scripts/test does this) to run against a real Secret Service";
  // Made directly, without the probe or the choice, because the batch calls are what is tested.
  LibsecretBackend backend;
  std::string prefix = "zephlin-batch-" + std::to_string(std::random_device{}()) + ":";
  SecretChanges put;
  for (const auto& c : round_trips()) put.set[prefix + c.account] = c.value;
  for (int i = 0; i < 50; ++i) put.set[prefix + std::to_string(i)] = "v" + std::to_string(i);
  ASSERT_TRUE(backend.apply(put).ok());

  std::vector<std::string> wanted;
  // 5 shared cases and 50 numbered ones make 55 accounts; the missing one added below makes 56, of
  // which 55 are answered.
  for (const auto& [k, v] : put.set) wanted.push_back(k);
  wanted.push_back(prefix + "missing");
  auto many = backend.get_many(wanted);
  ASSERT_TRUE(many.ok()) << many.error();
  EXPECT_EQ(*many, put.set) << "every value round-trips; a missing account is left out";
  auto all = backend.load_all();
  ASSERT_TRUE(all.ok()) << all.error();
  // Looks for each account instead of comparing the maps, because a shared keyring may hold
  // entries of other runs.
  for (const auto& [k, v] : put.set) EXPECT_EQ(all->count(k), 1u) << k;

  SecretChanges change;
  change.set[prefix + "0"] = "changed";
  // Account 0 is changed and the other 54 are removed in the same batch, so asking for all 56
  // again must return a single entry.
  for (int i = 1; i < 50; ++i) change.remove.push_back(prefix + std::to_string(i));
  for (const auto& c : round_trips()) change.remove.push_back(prefix + c.account);
  ASSERT_TRUE(backend.apply(change).ok());
  auto left = backend.get_many(wanted);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(*left, (SecretMap{{prefix + "0", "changed"}}));
  // Clears the one entry that the batch left behind.
  ASSERT_TRUE(backend.remove(prefix + "0").ok());
}

}  // namespace
}  // namespace zephlin::platform

/*
 * Runs real system programs through PosixProcessRunner and checks what comes back. A run blocks
 * and returns the whole output with the status; a spawn returns a child object that feeds lines to
 * callbacks while the test waits for it, signals it or kills it. In both, a child that exits has
 * its code and signal 0, and one ended by a signal has code -1 and the signal's number. Several
 * tests use long sleeps as children, so that a runner waiting for the wrong thing shows up as a
 * delay.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "platform/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One command and all that must come of it. Without stdin_text the child reads an empty input
// rather than the test program's own.
struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  std::optional<std::string> stdin_text;
  int exit_code;
  int signal;
  std::string out;
  std::string err;
};

TEST(PosixProcessRunner, RunCapturesOutputAndStatus) {
  const std::vector<RunCase> cases = {
      {"echo", {"/bin/echo", "hello"}, {}, 0, 0, "hello\n", ""},
      {"found through PATH", {"echo", "-n", "x"}, {}, 0, 0, "x", ""},
      {"both streams and an exit code",
       {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, 0, "out\n", "err\n"},
      {"arguments reach the program untouched, no shell in between",
       {"/bin/echo", "$HOME; rm -rf / `id` *"}, {}, 0, 0, "$HOME; rm -rf / `id` *\n", ""},
      {"stdin text", {"/bin/cat"}, std::string("abc\n中文"), 0, 0, "abc\n中文", ""},
      {"no stdin text reads an empty input", {"/bin/cat"}, {}, 0, 0, "", ""},
      {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, -1, SIGTERM, "", ""},
      {"a child that ignores its input", {"/bin/true"}, std::string(1 << 20, 'x'), 0, 0, "", ""},
  };
  // One runner serves all the cases, so no case may leave state behind that changes the next.
  PosixProcessRunner runner;
  for (const auto& c : cases) {
    RunOptions opt;
    opt.stdin_text = c.stdin_text;
    auto r = runner.run(c.argv, opt);
    // A child that fails or dies by a signal is still a successful run; an error here means that
    // the program could not be started. The 1 MiB case also needs this: /bin/true exits without
    // reading, and the broken pipe must not become an error.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->signal, c.signal) << c.name;
    EXPECT_FALSE(r->timed_out) << c.name;
    EXPECT_EQ(r->stdout, c.out) << c.name;
    EXPECT_EQ(r->stderr, c.err) << c.name;
  }
}

TEST(PosixProcessRunner, WorkingDirAndEnvironment) {
  test::TempDir tmp;
  PosixProcessRunner runner;
  RunOptions opt;
  opt.working_dir = tmp.path();
  // The extra variables are laid over the inherited environment: HOME is replaced, while PATH,
  // which is not named here, still reaches the child.
  opt.extra_env = {{"ZL_TEST_VALUE", "a b"}, {"HOME", "/nowhere"}};
  auto r = runner.run({"/bin/sh", "-c", "pwd; echo \"$ZL_TEST_VALUE\"; echo \"$HOME\"; echo \"${PATH:+has path}\""}, opt);
  ASSERT_TRUE(r.ok()) << r.error();
  // The temporary path is made canonical because pwd can print the folder with its symbolic links
  // resolved.
  EXPECT_EQ(r->stdout, fs::canonical(tmp.path()).string() + "\na b\n/nowhere\nhas path\n");
}

// A start that fails in the child, such as a missing program or working folder, must come back as
// an error of the call and not as an exit code. Running and spawning have to give the same text.
TEST(PosixProcessRunner, StartErrorsAreTheSystemText) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    RunOptions options;
    std::string error;
  };
  // The program in this case exists, so the error can come from the working folder alone.
  RunOptions bad_dir;
  bad_dir.working_dir = tmp.path() / "missing";
  const std::vector<Case> cases = {
      {"missing path", {"/no/such/program"}, {}, "No such file or directory (os error 2)"},
      {"missing in PATH", {"zephlin-no-such-program"}, {}, "No such file or directory (os error 2)"},
      {"a folder", {tmp.path().string()}, {}, "Permission denied (os error 13)"},
      {"missing working folder", {"/bin/true"}, bad_dir, "No such file or directory (os error 2)"},
  };
  PosixProcessRunner runner;
  for (const auto& c : cases) {
    auto r = runner.run(c.argv, c.options);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    SpawnOptions so;
    so.working_dir = c.options.working_dir;
    auto s = runner.spawn(c.argv, so);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
  }
  // An empty argument list names no program, so both calls must refuse it.
  EXPECT_FALSE(runner.run({}, {}).ok());
  EXPECT_FALSE(runner.spawn({}, {}).ok());
}

TEST(PosixProcessRunner, TimeoutKillsTheChildAndItsGroup) {
  PosixProcessRunner runner;
  RunOptions opt;
  // Far shorter than the 30 s sleeps, so the timeout is what ends each run.
  opt.timeout = 200ms;
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"/bin/sleep", "30"},
           // The shell's own child holds the output pipes; it must die too.
           {"/bin/sh", "-c", "echo started; /bin/sleep 30; echo never"}}) {
    auto start = std::chrono::steady_clock::now();
    auto r = runner.run(argv, opt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->timed_out);
    // A child stopped by the timeout reports SIGKILL and code -1 like any other killed child;
    // timed_out is what tells the two apart.
    EXPECT_EQ(r->signal, SIGKILL);
    EXPECT_EQ(r->exit_code, -1);
    // The bound lies below the 30 s sleep: if the sleep started by the shell outlived it and kept
    // the pipes open, a runner reading to their end would take 30 s and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the timeout must end the run";
    if (argv[0] == "/bin/sh") {
      EXPECT_EQ(r->stdout, "started\n") << "output before the timeout is kept";
    }
  }
}

TEST(PosixProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  PosixProcessRunner runner;
  // stderr is filled first: a runner that read stdout to its end first would wait forever.
  auto r = runner.run({"/bin/sh", "-c",
                       "head -c 6000000 /dev/zero | tr '\\0' e >&2; head -c 7000000 /dev/zero | tr '\\0' o"},
                      {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  // The sizes are far beyond what a pipe holds, so the child can finish only if both streams are
  // drained while it runs.
  EXPECT_EQ(r->stderr.size(), 6000000u);
  EXPECT_EQ(r->stdout.size(), 7000000u);
  EXPECT_EQ(r->stdout.find_first_not_of('o'), std::string::npos);

  // Input and output at the same time, both far larger than a pipe.
  std::string big(8 << 20, '\0');
  // The repeating alphabet makes lost or reordered pieces visible, which a single repeated letter
  // would not.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  RunOptions opt;
  opt.stdin_text = big;
  auto c = runner.run({"/bin/cat"}, opt);
  ASSERT_TRUE(c.ok()) << c.error();
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 8 MiB.
  EXPECT_TRUE(c->stdout == big);
}

TEST(PosixProcessRunner, RunReturnsWhenTheChildEndsEvenIfAGrandchildHoldsTheOutput) {
  PosixProcessRunner runner;
  // The background sleep inherits the output pipe and keeps it open for 20 s after the shell has
  // ended. The shell prints the pid of the sleep first, so that the test can end it afterwards.
  auto r = runner.run({"/bin/sh", "-c", "/bin/sleep 20 & echo $!; echo done"}, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  // The first line is the pid, which differs from run to run; only what follows it can be compared
  // with a fixed text.
  auto nl = r->stdout.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r->stdout.substr(nl + 1), "done\n");
  ::kill(std::stoi(r->stdout.substr(0, nl)), SIGKILL);
}

// ---- Long-running children -----------------------------------------------------------------

struct Lines {
  std::mutex m;
  std::vector<std::string> out, err;
  SpawnOptions options() {
    SpawnOptions o;
    // The text is copied into a string because the view need not stay valid after the callback
    // returns.
    o.on_stdout_line = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(m);
      out.emplace_back(l);
    };
    o.on_stderr_line = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(m);
      err.emplace_back(l);
    };
    return o;
  }
};

TEST(PosixProcessRunner, SpawnDeliversLinesAndExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    // Lines are expected without their ending: "b\r\n" gives "b", and "last" is delivered although
    // no newline follows it.
    std::vector<std::string> out, err;
    ExitStatus status;
  };
  const std::vector<Case> cases = {
      {"lines on both streams", "printf 'a\\nb\\r\\nlast'; echo e1 >&2; exit 7", {"a", "b", "last"}, {"e1"}, {7, 0}},
      {"empty lines kept", "printf '\\n\\nx\\n'", {"", "", "x"}, {}, {0, 0}},
      {"no output", "exit 0", {}, {}, {0, 0}},
      {"signal", "echo bye; kill -KILL $$", {"bye"}, {}, {-1, SIGKILL}},
  };
  PosixProcessRunner runner;
  for (const auto& c : cases) {
    Lines lines;
    auto child = runner.spawn({"/bin/sh", "-c", c.script}, lines.options());
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_GT((*child)->pid(), 0);
    // No time limit: the wait lasts until the child has ended.
    auto st = (*child)->wait(std::nullopt);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_EQ(*st, c.status) << c.name;
    // Once wait has answered, every line is there.
    std::lock_guard<std::mutex> g(lines.m);
    EXPECT_EQ(lines.out, c.out) << c.name;
    EXPECT_EQ(lines.err, c.err) << c.name;
  }
}

TEST(PosixProcessRunner, SpawnSplitsManyLines) {
  PosixProcessRunner runner;
  Lines lines;
  auto child = runner.spawn({"/usr/bin/seq", "1", "200000"}, lines.options());
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE((*child)->wait(std::nullopt).has_value());
  std::lock_guard<std::mutex> g(lines.m);
  // The count is checked before the indexing below, and it catches lines lost or split where one
  // read ends and the next begins.
  ASSERT_EQ(lines.out.size(), 200000u);
  // Line i holds the number i + 1. A step of 9973 samples 21 of the 200000 lines, from index 0 to
  // 199460.
  for (size_t i = 0; i < lines.out.size(); i += 9973) EXPECT_EQ(lines.out[i], std::to_string(i + 1));
  EXPECT_EQ(lines.out.back(), "200000");
}

TEST(PosixProcessRunner, SpawnSignalsOnlyItsOwnLivingChild) {
  PosixProcessRunner runner;
  auto spawned = runner.spawn({"/bin/sleep", "30"}, {});
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  // A reference to the pointer inside the result, so the result keeps owning the child.
  auto& child = *spawned;
  EXPECT_TRUE(child->is_running());
  EXPECT_FALSE(child->try_wait().has_value());
  // A wait that runs out gives no status and leaves the child running, so it can be waited for
  // again.
  EXPECT_FALSE(child->wait(50ms).has_value()) << "still running after a short wait";

  ASSERT_TRUE(child->send_signal(SIGTERM).ok());
  auto st = child->wait(20s);
  ASSERT_TRUE(st.has_value());
  // Ended by SIGTERM and not by SIGKILL: the signal asked for is the one that was sent.
  EXPECT_EQ(*st, (ExitStatus{-1, SIGTERM}));
  EXPECT_FALSE(child->is_running());
  EXPECT_EQ(child->try_wait(), st) << "the status stays known after reaping";

  auto again = child->send_signal(SIGTERM);
  ASSERT_FALSE(again.ok()) << "a reaped child's pid may belong to someone else now";
  EXPECT_EQ(again.error(), "No such process (os error 3)");
  EXPECT_TRUE(child->kill().ok()) << "killing what has ended is done already";
}

TEST(PosixProcessRunner, KillAndDestructionEndTheChild) {
  PosixProcessRunner runner;
  {
    // An explicit kill leaves the child to be waited for, and the wait then reports SIGKILL.
    auto child = runner.spawn({"/bin/sleep", "30"}, {});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE((*child)->kill().ok());
    EXPECT_EQ((*child)->wait(20s), (ExitStatus{-1, SIGKILL}));
  }
  // Kept outside the block, so that the pid can be looked up after the child object is gone.
  pid_t pid;
  {
    Lines lines;
    // With exec the sleep takes over the shell's process, so the pid noted below is that of the
    // sleep itself.
    auto child = runner.spawn({"/bin/sh", "-c", "echo up; exec /bin/sleep 30"}, lines.options());
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
  }
  // Killed and reaped by the destructor: the pid no longer exists, not even as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(PosixProcessRunner, SpawnWaitReturnsWhenAGrandchildHoldsTheOutput) {
  PosixProcessRunner runner;
  Lines lines;
  auto child = runner.spawn({"/bin/sh", "-c", "/bin/sleep 20 & echo $!; echo done"}, lines.options());
  ASSERT_TRUE(child.ok());
  // The shell ends at once, but its sleep holds the output pipe for 20 s: the wait has to follow
  // the child, not the end of the stream.
  auto st = (*child)->wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 0);
  std::lock_guard<std::mutex> g(lines.m);
  // Two lines, the pid of the sleep and "done", must have arrived although the stream never
  // reached its end.
  ASSERT_EQ(lines.out.size(), 2u);
  EXPECT_EQ(lines.out[1], "done");
  ::kill(std::stoi(lines.out[0]), SIGKILL);
}

}  // namespace
}  // namespace zephlin::platform

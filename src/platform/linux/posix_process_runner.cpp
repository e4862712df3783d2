/*
 * Runs child processes in two ways: to completion with captured output, or as long-running
 * children controlled through an object. Both use one start routine that prepares the environment,
 * standard streams, signals and process group. A run is driven by one poll loop on the calling
 * thread, while a long-running child gets a reader thread for each captured stream, which hands
 * lines to a callback. The end of a child is noticed through a pidfd, with timed polling as the
 * fallback. Output still in the pipes at that point is drained afterwards without waiting for end
 * of file.
 */
#include "platform/linux/posix_process_runner.hpp"

#include "util/fd.hpp"
#include "util/threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/os_calls.hpp"

extern char** environ;

namespace zephlin::platform {
namespace {

using Clock = std::chrono::steady_clock;

using util::Fd;

// Keeps our descriptors off 0..2 so that the child's dup2 calls cannot clobber one another.
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // F_DUPFD_CLOEXEC gives the lowest free descriptor from 3 upwards and keeps close-on-exec set.
  // The old one is closed even if this fails, and the caller then gets -1.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

util::Status make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return util::err(os_error_text(errno));
  read_end.reset(above_std(p[0]));
  write_end.reset(above_std(p[1]));
  if (!read_end.valid() || !write_end.valid()) return util::err(os_error_text(errno));
  return util::Status::success();
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One of the two fields is set, depending on how the child ended. If neither test holds, the
// ExitStatus keeps its defaults, the same value the reap functions give for an unknown end.
ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Blocking reap; ECHILD (someone else reaped it) gives an unknown status.
ExitStatus reap_blocking(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return ExitStatus{};
  }
}

// nullopt: still running.
std::optional<ExitStatus> reap_nohang(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return ExitStatus{};
  }
}

// Descriptors for the child's streams 0, 1 and 2. They are borrowed: start_child duplicates them
// in the child and leaves the caller's copies open.
struct ChildStdio {
  int in = -1;  // -1: /dev/null
  int out = -1;
  int err = -1;
};

util::Result<pid_t> start_child(const std::vector<std::string>& argv, const std::filesystem::path& working_dir,
                                const std::map<std::string, std::string>& extra_env, const ChildStdio& stdio) {
  if (argv.empty() || argv[0].empty()) return util::err("no program to start");

  std::vector<std::string> env_store;
  // Inherited variables that extra_env also names are skipped, so that no name appears twice. With
  // PATH=/bin inherited and PATH set to /x in extra_env, the child gets PATH=/x alone.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    if (extra_env.count(key)) continue;
    env_store.emplace_back(kv);
  }
  for (const auto& [k, v] : extra_env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken after env_store has stopped growing; a later push_back could move the
  // strings and leave them dangling.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](int fd, int target, int flags) {
    if (fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, fd, target);
    else
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  // File actions run in the order they are added. The dup2 steps must come before the closing of
  // everything from 3 upwards, since the source descriptors lie in that range.
  wire(stdio.in, 0, O_RDONLY);
  wire(stdio.out, 1, O_WRONLY);
  wire(stdio.err, 2, O_WRONLY);
  // Descriptors opened by other threads without O_CLOEXEC must not leak into the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The change of directory happens in the child before the program is executed, so a relative
  // argv[0] with a slash is looked up from working_dir.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child the leader of a new group whose number is its own pid. The timeout in
  // run depends on this when it signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  // As in a shell, a name without a slash is searched in PATH, and one with a slash is taken as a
  // path.
  bool search = argv[0].find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data())
                  : ::posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return util::err(os_error_text(rc));
  return pid;
}

// Readable once the child has ended; -1 when the kernel offers no pidfd.
int open_pidfd(pid_t pid) {
  // Called through syscall(): this glibc's <sys/pidfd.h> is not usable from C++.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return fd >= 0 ? above_std(fd) : -1;
}

// Reads what is in the pipe right now: after the child ended that is all it wrote, and a
// grandchild still holding the pipe cannot keep us reading.
template <class Sink>
void drain_available(int fd, Sink&& sink) {
  // FIONREAD tells how many bytes are waiting. Reading no more than that count keeps read from
  // blocking, even on a pipe left in blocking mode.
  int avail = 0;
  if (::ioctl(fd, FIONREAD, &avail) != 0 || avail <= 0) return;
  std::string buf(static_cast<size_t>(avail), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  sink(std::string_view(buf.data(), got));
}

// Blocks SIGPIPE for this thread while we write a child's stdin, and swallows one that we caused.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before must stay pending, because it is not ours; the destructor
    // removes one only if none was there at the start.
    was_pending_ = sigismember(&pending, SIGPIPE);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGPIPE);
        // The zero timeout makes sigtimedwait take the pending signal without waiting. This must
        // happen before the old mask is restored, or the signal would be delivered at that moment.
        timespec zero{0, 0};
        while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

util::Result<ProcessOutput> PosixProcessRunner::run(const std::vector<std::string>& argv, const RunOptions& options) {
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto st = make_pipe(out_r, out_w); !st) return util::err(st.error());
  if (auto st = make_pipe(err_r, err_w); !st) return util::err(st.error());
  if (options.stdin_text)
    if (auto st = make_pipe(in_r, in_w); !st) return util::err(st.error());

  auto started = start_child(argv, options.working_dir, options.extra_env,
                             ChildStdio{options.stdin_text ? in_r.get() : -1, out_w.get(), err_w.get()});
  if (!started) return std::move(started).take_error();
  const pid_t pid = *started;
  // The child has its own copies by now. As long as this process held the write ends, end of file
  // would never show on the pipes.
  out_w.reset();
  err_w.reset();
  in_r.reset();
  Fd pidfd(open_pidfd(pid));

  // read_some reads until EAGAIN, so the pipes have to be non-blocking; otherwise a quiet child
  // would hold the loop and its deadline would not be checked.
  set_nonblocking(out_r.get());
  set_nonblocking(err_r.get());
  if (in_w.valid()) set_nonblocking(in_w.get());
  SigpipeGuard sigpipe_guard;

  ProcessOutput result;
  std::string_view to_write = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
  // An empty input text closes the pipe at once, so the child sees end of file instead of waiting
  // for data.
  if (in_w.valid() && to_write.empty()) in_w.reset();

  const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  std::optional<ExitStatus> ended;

  auto read_some = [](Fd& fd, std::string& sink) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // An Fd that has been reset is no longer valid and drops out of the next poll. Left in, a
      // closed pipe would report POLLHUP again and again.
      fd.reset();  // end of file or a hard error
      return;
    }
  };

  while (!ended) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        // Kill the whole group, so that a shell's children do not outlive it either.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so the blocking wait ends soon. Output gathered before the
        // timeout is kept and returned together with timed_out.
        ended = reap_blocking(pid);
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    if (!pidfd.valid()) {
      // Without a pidfd the end is noticed by polling.
      if (auto s = reap_nohang(pid)) {
        ended = s;
        break;
      }
      // The wait is cut to 20 ms at most, so that the child's end is seen soon: no deadline (-1)
      // gives 20, 500 gives 20, and 5 stays 5.
      wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    }

    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    // Open descriptors are packed at the front of the array, and each index remembers its slot. An
    // index of -1 means that the stream is not polled in this round.
    if (out_r.valid()) fds[i_out = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.valid()) fds[i_err = n++] = {err_r.get(), POLLIN, 0};
    if (in_w.valid()) fds[i_in = n++] = {in_w.get(), POLLOUT, 0};
    if (pidfd.valid()) fds[i_pid = n++] = {pidfd.get(), POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::kill(pid, SIGKILL);
      reap_blocking(pid);
      return util::err(os_error_text(e));
    }
    if (i_out >= 0 && fds[i_out].revents) read_some(out_r, result.stdout);
    if (i_err >= 0 && fds[i_err].revents) read_some(err_r, result.stderr);
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        in_w.reset();  // the child closed its input; the rest is not wanted
      } else {
        // A write may take part of the text, so to_write shrinks by what was accepted. When it is
        // empty the pipe is closed, which gives the child its end of file.
        ssize_t w = ::write(in_w.get(), to_write.data(), std::min<size_t>(to_write.size(), 65536));
        if (w > 0) to_write.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in_w.reset();
      }
    }
    // The streams are served before the end is noted. What the child wrote in between is picked up
    // by the drain after the loop.
    if (i_pid >= 0 && fds[i_pid].revents) ended = reap_blocking(pid);
  }

  if (out_r.valid()) drain_available(out_r.get(), [&](std::string_view s) { result.stdout.append(s); });
  if (err_r.valid()) drain_available(err_r.get(), [&](std::string_view s) { result.stderr.append(s); });
  // Each way out of the loop that leads here has set ended, so it can be dereferenced without a
  // test.
  result.exit_code = ended->exit_code;
  result.signal = ended->signal;
  return result;
}

// ---- Long-running children --------------------------------------------------------------------

namespace {

// Splits a byte stream into lines; an overlong line is handed on in pieces.
class LineSplitter {
 public:
  explicit LineSplitter(LineCallback cb) : cb_(std::move(cb)) {}
  void feed(std::string_view data) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        buf_.append(data);
        // Text without a newline is handed on in pieces of 1 MiB so that the buffer stays bounded.
        // After 2.5 MiB the callback has had two pieces, and 0.5 MiB waits for a newline or for
        // finish.
        while (buf_.size() >= kMaxLine) {
          call(std::string_view(buf_).substr(0, kMaxLine));
          buf_.erase(0, kMaxLine);
        }
        return;
      }
      buf_.append(data.substr(0, nl));
      data.remove_prefix(nl + 1);
      emit();
    }
  }
  void finish() {
    if (!buf_.empty()) emit();
  }

 private:
  static constexpr size_t kMaxLine = 1 << 20;
  void emit() {
    std::string_view line(buf_);
    // One trailing carriage return is removed, so "ok\r\n" arrives as "ok". Blank lines do reach
    // the callback, as empty text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    call(line);
    buf_.clear();
  }
  // A throwing callback must not end the process from a reader thread; the line is dropped.
  void call(std::string_view line) {
    try {
      cb_(line);
    } catch (...) {
    }
  }
  LineCallback cb_;
  std::string buf_;
};

// Owns one started child and its reader threads. m_ guards the reaped state and the sending of
// signals; join_m_ guards the joining. The status is collected from the kernel once and then
// served from status_.
class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd pidfd, Fd ended_event) : pid_(pid), pidfd_(std::move(pidfd)), ended_event_(std::move(ended_event)) {}

  util::Status start_reader(Fd pipe, LineCallback cb) {
    // The reader also watches this descriptor, because a grandchild may keep the pipe open long
    // after the child itself has ended.
    int end_fd = pidfd_.valid() ? pidfd_.get() : ended_event_.get();
    auto pipe_held = std::make_shared<Fd>(std::move(pipe));
    auto reader = util::start_thread("output reader", [pipe_held, cb = std::move(cb), end_fd]() mutable {
      read_lines(pipe_held->get(), end_fd, LineSplitter(std::move(cb)));
    });
    if (!reader.ok()) return std::move(reader).take_error();
    readers_.push_back(std::move(*reader));
    reader_ids_.push_back(readers_.back().get_id());
    return {};
  }

  ~PosixChild() override {
    {
      std::lock_guard<std::mutex> g(m_);
      // A child still running is killed and reaped here, so destroying the object ends the
      // process. Reaping comes before the joins, since the child's end is what wakes the readers.
      if (!reaped_) {
        (void)signal_locked(SIGKILL).ok();
        status_ = reap_blocking(pid_);
        mark_reaped_locked();
      }
    }
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  int pid() const override { return pid_; }

  bool is_running() override { return !try_wait().has_value(); }

  std::optional<ExitStatus> try_wait() override {
    std::optional<ExitStatus> s;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!reaped_) {
        auto r = reap_nohang(pid_);
        if (!r) return std::nullopt;
        status_ = *r;
        mark_reaped_locked();
      }
      s = status_;
    }
    // The lock is released before joining: a reader may be inside a callback that calls back into
    // this object and needs m_. Joining first means that an outside caller gets the status after
    // the last line was delivered.
    join_readers();
    return s;
  }

  std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout) override {
    const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
      // The check comes before the deadline test, so a timeout of 0 still reports a child that has
      // already ended. The poll below merely waits; reaping is done here.
      if (auto s = try_wait()) return s;
      int ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        ms = static_cast<int>(left);
      }
      if (pidfd_.valid()) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < 0 ? 10 : std::min(ms, 10)));
      }
    }
  }

  util::Status send_signal(int signal) override {
    std::lock_guard<std::mutex> g(m_);
    if (reaped_) return util::err(os_error_text(ESRCH));
    return signal_locked(signal);
  }

  util::Status kill() override {
    std::lock_guard<std::mutex> g(m_);
    // Killing a child that is already reaped counts as success, while send_signal reports ESRCH in
    // the same state.
    if (reaped_) return util::Status::success();
    return signal_locked(SIGKILL);
  }

 private:
  // Until it is reaped the pid cannot be reused, so this reaches our child and no one else.
  util::Status signal_locked(int signal) {
    int rc = pidfd_.valid() ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0)) : ::kill(pid_, signal);
    if (rc != 0) return util::err(os_error_text(errno));
    return util::Status::success();
  }

  void mark_reaped_locked() {
    reaped_ = true;
    if (ended_event_.valid()) {
      uint64_t one = 1;
      // The counter is not read back, so the eventfd stays readable and wakes both readers, not
      // just the first.
      [[maybe_unused]] auto n = ::write(ended_event_.get(), &one, sizeof one);
    }
  }

  void join_readers() {
    // A line callback asking about its own child must not wait for itself.
    auto self = std::this_thread::get_id();
    for (const auto& id : reader_ids_)
      if (id == self) return;
    // Two threads may wait on the same child at once; the lock and the joinable test keep a thread
    // from being joined twice.
    std::lock_guard<std::mutex> g(join_m_);
    for (auto& t : readers_)
      if (t.joinable()) t.join();
  }

  static void read_lines(int fd, int end_fd, LineSplitter lines) {
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {end_fd, POLLIN, 0}};
      int pr = ::poll(fds, end_fd >= 0 ? 2 : 1, -1);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The pipe is looked at before the end signal, so pending output is read in order while the
      // child is ending.
      if (fds[0].revents) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (end_fd >= 0 && fds[1].revents) {
        // Reached when the child has ended and the pipe showed nothing in this round; a last look
        // takes what arrived since, then the reader stops.
        drain_available(fd, [&](std::string_view s) { lines.feed(s); });
        break;
      }
    }
    // A last line without a newline is still delivered.
    lines.finish();
  }

  const pid_t pid_;
  Fd pidfd_;
  Fd ended_event_;  // stands in for the pidfd where the kernel has none
  std::mutex m_;
  bool reaped_ = false;
  ExitStatus status_;
  std::mutex join_m_;
  std::vector<std::thread> readers_;
  std::vector<std::thread::id> reader_ids_;  // fixed before the child is handed out
};

}  // namespace

util::Result<std::unique_ptr<ChildProcess>> PosixProcessRunner::spawn(const std::vector<std::string>& argv,
                                                                      const SpawnOptions& options) {
  Fd out_r, out_w, err_r, err_w;
  if (!options.output_file.empty()) {
    // O_TRUNC starts the file empty, and O_APPEND puts each write at its current end. O_NOFOLLOW
    // makes the open fail if the last part of the path is a symbolic link, and 0600 applies when
    // the file is created.
    Fd file(above_std(::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)));
    if (!file.valid()) return util::err(options.output_file.string() + ": " + os_error_text(errno));
    // Both output streams go to the same open file, so their text is interleaved. The line
    // callbacks are not used on this path.
    auto started = start_child(argv, options.working_dir, options.extra_env, ChildStdio{-1, file.get(), file.get()});
    if (!started) return std::move(started).take_error();
    Fd pidfd(open_pidfd(*started));
    Fd ended_event;
    if (!pidfd.valid()) ended_event.reset(::eventfd(0, EFD_CLOEXEC));
    return std::unique_ptr<ChildProcess>(std::make_unique<PosixChild>(*started, std::move(pidfd), std::move(ended_event)));
  }
  if (options.on_stdout_line)
    if (auto st = make_pipe(out_r, out_w); !st) return util::err(st.error());
  if (options.on_stderr_line)
    if (auto st = make_pipe(err_r, err_w); !st) return util::err(st.error());

  // A stream without a callback has no pipe; its empty Fd must yield a negative number, so that
  // start_child connects it to /dev/null.
  auto started = start_child(argv, options.working_dir, options.extra_env, ChildStdio{-1, out_w.get(), err_w.get()});
  if (!started) return std::move(started).take_error();
  out_w.reset();
  err_w.reset();
  Fd pidfd(open_pidfd(*started));
  Fd ended_event;
  if (!pidfd.valid()) ended_event.reset(::eventfd(0, EFD_CLOEXEC));

  // From here on the object owns the process, so it is made before the readers, whose start can
  // fail.
  auto child = std::make_unique<PosixChild>(*started, std::move(pidfd), std::move(ended_event));
  // A child whose output has no reader goes again (its end kills and reaps it).
  if (out_r.valid())
    if (auto st = child->start_reader(std::move(out_r), options.on_stdout_line); !st.ok()) return st.take_error();
  if (err_r.valid())
    if (auto st = child->start_reader(std::move(err_r), options.on_stderr_line); !st.ok()) return st.take_error();
  return std::unique_ptr<ChildProcess>(std::move(child));
}

}  // namespace zephlin::platform

/*
 * Starts the given program again through pkexec and blocks until the outcome of the prompt is
 * known. The argument vector puts env between pkexec and the program, so that the display
 * variables are set again after pkexec has cleared them. A pipe on the child's standard output
 * carries the answer: the ready text means started, end of file without it means refused.
 */
#include "platform/linux/pkexec_elevation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace zephlin::platform {
namespace {

bool plain_value(const std::string& v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

PkexecElevation::PkexecElevation(std::map<std::string, std::string> display_env, std::string pkexec)
    : env_(std::move(display_env)), pkexec_(std::move(pkexec)) {}

util::Result<ElevationOutcome> PkexecElevation::restart_elevated(const std::filesystem::path& exe, int old_pid) {
  std::vector<std::string> argv = {pkexec_, "/usr/bin/env"};
  // Empty values are left out too, and so is a name holding '=', because env splits an assignment
  // at its first '='. With DISPLAY as :0 and old_pid 42 the vector is pkexec, /usr/bin/env,
  // DISPLAY=:0, the program, the flag, 42.
  for (const auto& [k, v] : env_)
    if (plain_value(v) && k.find('=') == std::string::npos) argv.push_back(k + "=" + v);
  argv.push_back(exe.string());
  argv.push_back(kElevatedRestartFlag);
  argv.push_back(std::to_string(old_pid));

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The child starts with every signal unblocked and at its default, whatever this process blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, pkexec_.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) {
    ::close(fds[0]);
    return util::err(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  // Read until the elevated program says it runs, or pkexec ends without it.
  std::string seen;
  char buf[256];
  bool ready = false;
  while (!ready) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    // The whole text so far is searched, because one read may end in the middle of the ready text.
    ready = seen.find(kElevatedReady) != std::string::npos;
  }
  ::close(fds[0]);
  if (ready) return ElevationOutcome::started;  // the elevated program is pkexec's process now
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ElevationOutcome::refused;
}

}  // namespace zephlin::platform

/*
 * Keeps a program to one running instance through a listening Unix socket. acquire() first tries
 * to connect: if a process of the same user answers, it returns false; otherwise it binds the
 * path, starts a thread and returns true. That thread runs serve(), which calls the stored
 * callback for later launches until the destructor stops it.
 */
#include "platform/linux/unix_socket_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/threads.hpp"

namespace zephlin::platform {
namespace {

constexpr const char kHello[] = "zephlin second launch\n";

bool fill_address(const std::filesystem::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string s = p.string();
  // The terminating NUL must fit too: sun_path holds 108 bytes on Linux, so a path of 107 passes
  // and one of 108 is refused.
  if (s.empty() || s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Works from both ends: acquire() checks the listener with it, serve() the client. A failed query
// counts as another user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

UnixSocketInstance::UnixSocketInstance(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}

UnixSocketInstance::~UnixSocketInstance() {
  stopping_ = true;
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The shutdown wakes a blocked accept4() with an error, which ends serve(). Closing waits for
    // the join, so the thread cannot touch a reused descriptor number.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

util::Result<bool> UnixSocketInstance::acquire(std::function<void()> on_second) {
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) return util::err("the instance socket path is too long: " + path_.string());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A running instance answers on the socket: hand this launch over to it.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return util::err(sys_error("socket"));
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ours = same_user(c);
      if (ours) (void)!::write(c, kHello, sizeof kHello - 1);
      ::close(c);
      if (!ours) return util::err("the instance socket " + path_.string() + " belongs to another user");
      return false;
    }
    ::close(c);
    // Nobody answers: a socket file left by a run that ended is stale.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0) return util::err(sys_error("socket"));
    // bind() creates the socket file under the umask, so 077 keeps it to its owner. The umask is
    // process-wide, hence the immediate restore.
    mode_t old = ::umask(077);
    int b = ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (b != 0) {
      int e = errno;
      ::close(l);
      if (e == EADDRINUSE) continue;  // another launch won the race: hand over to it
      // sys_error() reads errno, which close() may have changed.
      errno = e;
      return util::err(sys_error("bind"));
    }
    if (::listen(l, 8) != 0) {
      ::close(l);
      return util::err(sys_error("listen"));
    }
    listen_fd_ = l;
    // Set before the thread starts, because serve() reads it without a lock.
    on_second_ = std::move(on_second);
    auto server = util::start_thread("instance socket", [this] { serve(); });
    if (!server.ok()) {
      ::close(l);
      listen_fd_ = -1;
      std::filesystem::remove(path_, ec);
      return std::move(server).take_error();
    }
    thread_ = std::move(*server);
    return true;
  }
  return util::err("the instance socket " + path_.string() + " is in use");
}

void UnixSocketInstance::serve() {
  while (!stopping_) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      ::close(c);
      return;
    }
    bool ours = same_user(c);
    char buf[64];
    // A silent client holds up the loop for two seconds at most.
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::read(c, buf, sizeof buf);
    ::close(c);
    // Whatever bytes arrive count as a launch; the text is not compared. The callback runs on this
    // thread, so later clients wait for it.
    if (ours && n > 0 && on_second_) on_second_();
  }
}

}  // namespace zephlin::platform

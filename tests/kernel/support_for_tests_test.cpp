// Shared helpers of the kernel tests (the test build compiles every *_test.cpp of this folder).
#include "kernel_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>

#include "kernel/net.hpp"

// The parent's environment, copied by run_program and Child ahead of the entries the caller adds.
extern char** environ;

namespace zephlin::kernel::testing {

std::string fixtures_dir() { return std::string(ZEPHLIN_SOURCE_DIR) + "/tests/kernel/fixtures"; }

// A file that cannot be opened reads as an empty string, so a missing fixture shows up only in
// what the caller does with the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// mkdtemp writes the unique name over the six X's in place, so the template has to be a writable
// array and not a string literal.
TempDir::TempDir() {
  char tmpl[] = "/tmp/zl-kernel-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

OJson golden(const std::string& name) {
  std::string text = read_file(fixtures_dir() + "/golden/" + name);
  // 10 is the length of the placeholder. Each pass searches from the start again, so the loop ends
  // only because the folder's own path does not contain the placeholder.
  for (size_t p; (p = text.find("@FIXTURES@")) != std::string::npos;) text.replace(p, 10, fixtures_dir());
  return OJson::parse(text);
}

// Returns an empty string for a config that both decodes and validates. A decode failure gives its
// error lines, each ended by a newline, then the message, and validation is not reached.
std::string check_json(const OJson& j) {
  auto c = decode_config(j, "test.json");
  if (auto* e = std::get_if<LoadError>(&c)) {
    std::string all;
    for (auto& l : e->error_lines) all += l + "\n";
    return all + e->message;
  }
  auto st = validate_config(std::get<Config>(c));
  return st ? "" : st.error();
}

// Runs a program to its end and collects both streams. argv must not be empty, and argv[0] is a
// path, since posix_spawn does not search PATH. If the pipes or the spawn fail, the result comes
// back as default-constructed.
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd) {
  RunResult r;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (auto& e : env) envs.push_back(e);
  // Pointers are taken only once envs is complete: a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now on either path. While they stayed open, the reads
  // below would never see end of file.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }
  // Both pipes are drained together, because a child blocked on a full stderr pipe would never
  // finish a stdout that was being read alone.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with nothing left to read can report POLLHUP without POLLIN, so both lead to
      // the read that returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream is ignored while the other one
        // goes on.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Starts a program in the background with stdin and stdout on /dev/null and only stderr captured.
// As in run_program, argv[0] is a path and env is added to the inherited environment.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int err[2];
  if (::pipe(err) != 0) return;
  int devnull = ::open("/dev/null", O_RDWR);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (auto& e : env) envs.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(err[1]);
  ::close(devnull);
  err_fd_ = err[0];
  // The thread drains stderr for as long as the pipe is open, so the child cannot stall on a full
  // pipe. It also runs after a failed spawn, where the closed write end makes the first read
  // return 0.
  reader_ = std::thread([this] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      // Locked only after the read has returned, so err() does not wait for a silent child.
      std::lock_guard<std::mutex> lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
  });
}

Child::~Child() {
  // A timeout of 0 still checks once, so a child that has already ended is reaped and not killed.
  if (pid_ > 0 && wait_exit(0) < 0) {
    ::kill(pid_, SIGKILL);
    wait_exit(5000);
  }
  // The join comes after the child's end, which closes its side of the pipe and lets the reader
  // stop. The descriptor is closed last because the reader uses it until then.
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

std::string Child::err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Child::wait_for_text(const std::string& text, int ms) {
  return eventually([&] { return err().find(text) != std::string::npos; }, ms);
}

// Gives the exit code, or -1 if the child has not ended in time or was never started. waitpid can
// reap a child only once, so the status is kept and later calls return it.
int Child::wait_exit(int ms) {
  if (exited_) return status_;
  if (pid_ <= 0) return -1;
  eventually([&] {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited_;
  }, ms);
  return exited_ ? status_ : -1;
}

void Child::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, hence the check of exited_.
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

LoopbackServer::LoopbackServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
  // Port 0 lets the system pick a free port, which comes back in port_.
  auto fd = listen_tcp("127.0.0.1", 0, &port_);
  listen_fd_ = fd->release();
  thread_ = std::thread([this] {
    while (!stop_) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) break;
      ++accepted_;
      // Each connection gets its own thread, which closes the socket once the handler returns, so
      // a handler must leave it open.
      workers_.emplace_back([this, c] {
        handler_(c);
        ::close(c);
      });
    }
  });
}

LoopbackServer::~LoopbackServer() {
  // The shutdown wakes the blocked accept. The accepting thread is joined before the workers, so
  // nothing adds to workers_ during the last loop. That loop waits for running handlers, so
  // clients should have hung up by then.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  for (auto& w : workers_) w.join();
}

void echo_handler(int fd) {
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!send_all(fd, std::string(buf, static_cast<size_t>(n)))) break;
  }
}

void http_handler(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is "/a" and the body "hello /a",
  // with a Content-Length of 8.
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (path == "/generate_204") {
    send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string body = "hello " + path;
  send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// A SOCKS5 proxy for one connection: method choice, optional login as u with password p, request,
// then relay.
std::function<void(int)> socks5_handler(bool auth) {
  return [auth](int fd) {
    unsigned char g[2];
    if (!read_exact(fd, g, 2)) return;
    // The second greeting byte counts the offered methods. They are read to clear the stream but
    // not compared with the method chosen.
    std::string m(g[1], '\0');
    if (!read_exact(fd, m.data(), m.size())) return;
    unsigned char method = auth ? 2 : 0;
    unsigned char rep[2] = {5, method};
    write_all(fd, rep, 2);
    if (auth) {
      unsigned char h[2];
      if (!read_exact(fd, h, 2)) return;
      std::string u(h[1], '\0');
      unsigned char pl;
      if (!read_exact(fd, u.data(), u.size()) || !read_exact(fd, &pl, 1)) return;
      std::string p(pl, '\0');
      if (!read_exact(fd, p.data(), p.size())) return;
      unsigned char ok[2] = {1, static_cast<unsigned char>(u == "u" && p == "p" ? 0 : 1)};
      write_all(fd, ok, 2);
      if (ok[1] != 0) return;
    }
    unsigned char req[4];
    if (!read_exact(fd, req, 4)) return;
    std::string host;
    // Type 1 is a four-byte IPv4 address and type 3 a name after a length byte. Other types end
    // the connection without a reply.
    if (req[3] == 1) {
      unsigned char a[4];
      read_exact(fd, a, 4);
      host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    } else if (req[3] == 3) {
      unsigned char l;
      read_exact(fd, &l, 1);
      host.assign(l, '\0');
      read_exact(fd, host.data(), l);
    } else {
      return;
    }
    unsigned char pb[2];
    read_exact(fd, pb, 2);
    // The port arrives high byte first: 31 and 144 give 7936 + 144 = 8080.
    uint16_t port = static_cast<uint16_t>((pb[0] << 8) | pb[1]);
    auto remote = dial_tcp(host, port, 2000);
    unsigned char r[10] = {5, static_cast<unsigned char>(remote ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    write_all(fd, r, sizeof r);
    if (!remote) return;
    std::atomic<uint64_t> a{0}, b{0};
    relay(fd, remote->get(), a, b, nullptr, nullptr);
  };
}

void http_connect_handler(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so that nothing after the blank line is taken here and lost to the
    // relay.
    if (::recv(fd, &c, 1, 0) != 1) return;
    head.push_back(c);
  }
  if (head.rfind("CONNECT ", 0) != 0) return;
  if (head.find("\r\nProxy-Authorization: Basic dTpw\r\n") == std::string::npos) {
    send_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    return;
  }
  // "CONNECT " is 8 characters long. "CONNECT h.test:443 HTTP/1.1" has its next space at 18, which
  // leaves "h.test:443", split at the last colon.
  std::string target = head.substr(8, head.find(' ', 8) - 8);
  size_t colon = target.rfind(':');
  auto remote = dial_tcp(target.substr(0, colon), static_cast<uint16_t>(std::stoi(target.substr(colon + 1))), 2000);
  if (!remote) {
    send_all(fd, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
    return;
  }
  send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
  std::atomic<uint64_t> a{0}, b{0};
  relay(fd, remote->get(), a, b, nullptr, nullptr);
}

// The caller owns the returned descriptor and must close it; -1 means the connection failed.
int connect_loopback(uint16_t port) {
  auto fd = dial_tcp("127.0.0.1", port, 2000);
  return fd ? fd->release() : -1;
}

bool send_all(int fd, const std::string& s) { return write_all(fd, s); }

// Makes a single recv, so it may return less than the peer sent. A closed connection and an error
// both give an empty string.
std::string recv_some(int fd, size_t max) {
  std::string buf(max, '\0');
  ssize_t n = ::recv(fd, buf.data(), max, 0);
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

std::string recv_until_close(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Checks about every 10 ms and once more after the deadline, so even 0 ms gives one check. pred
// may run many times and must allow that.
bool eventually(const std::function<bool()>& pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace zephlin::kernel::testing

#pragma once
// Helpers shared by the kernel tests: fixtures, temporary folders, loopback servers.
#include <atomic>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/config.hpp"

namespace zephlin::kernel::testing {

std::string fixtures_dir();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A fresh folder under /tmp, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A golden configuration with @FIXTURES@ replaced.
OJson golden(const std::string& name);

// Decodes and checks in-process; empty text on success, else the failure message.
std::string check_json(const OJson& j);

// Runs a program, waits, captures both streams.
struct RunResult {
  int exit_code = -1;
  std::string out, err;
};
RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& cwd = "");

// A child process whose standard error is collected as it arrives.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  pid_t pid() const { return pid_; }
  std::string err();
  // Waits until standard error holds `text`.
  bool wait_for_text(const std::string& text, int ms = 5000);
  // Waits for the exit; -1 when it does not come in time.
  int wait_exit(int ms = 5000);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
  int status_ = -1;
  bool exited_ = false;
};

// Accepts loopback connections on a port of its own and hands each to `handler` on a thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> handler);
  ~LoopbackServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> workers_;
  std::function<void(int)> handler_;
};

// Echoes every byte back.
void echo_handler(int fd);
// Answers one HTTP request with 200 and body "hello <path>", or 204 for /generate_204.
void http_handler(int fd);
// A SOCKS5 server (no authentication, or user "u"/"p" when `auth`) connecting to the target itself.
std::function<void(int)> socks5_handler(bool auth);

// An HTTP CONNECT proxy that wants "Proxy-Authorization: Basic" for u:p and dials the target itself.
void http_connect_handler(int fd);

// Opens a TCP connection to 127.0.0.1:port.
int connect_loopback(uint16_t port);
bool send_all(int fd, const std::string& s);
std::string recv_some(int fd, size_t max = 65536);
std::string recv_until_close(int fd);

// Polls `pred` every 10 ms for up to `ms`.
bool eventually(const std::function<bool()>& pred, int ms = 5000);

}  // namespace zephlin::kernel::testing

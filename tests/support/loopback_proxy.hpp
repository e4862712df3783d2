#pragma once
// A minimal forward proxy on 127.0.0.1 for tests: HTTP absolute-form requests, CONNECT tunnels and
// SOCKS5 CONNECT (names resolved by the proxy, as socks5h clients expect). It forwards only to loopback targets and answers 403 for any other host, so a test
// can never reach beyond this machine through it. Forwarded requests get "Via: 1.1 loopback-proxy".
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::test {

class LoopbackProxy {
 public:
  // answer_delay: each request waits that long before it is read, as a distant node would make it.
  explicit LoopbackProxy(std::chrono::milliseconds answer_delay = {});
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string socks_url() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }
  // Request targets as received: "http://127.0.0.1:8080/x", "CONNECT 127.0.0.1:8443" or
  // "SOCKS5 localhost:8080".
  std::vector<std::string> targets() const;

 private:
  void accept_loop();
  void serve(int client);
  void serve_socks5(int client);
  void track(int fd, bool add);

  std::chrono::milliseconds answer_delay_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<std::string> targets_;
};

}  // namespace zephlin::test

#pragma once
// Loopback servers that play a script to each client: a TCP one that hands every accepted
// connection to the test's function, and a UDP one that answers each datagram with what the test's
// function returns. Both run on a thread of their own and stop in the destructor.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::test {

class ScriptedTcpServer {
 public:
  // Called on the server's thread with the connection, which is closed when it returns.
  using Script = std::function<void(int fd)>;
  explicit ScriptedTcpServer(Script script);
  ~ScriptedTcpServer();
  ScriptedTcpServer(const ScriptedTcpServer&) = delete;
  ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;
  int port() const { return port_; }

  // Helpers for scripts: exactly n bytes ("" when the client went first), and all of bytes.
  static std::string read_exact(int fd, std::size_t n);
  // Whatever arrives in one read (up to 4096 bytes).
  static std::string read_some(int fd);
  static void write_all(int fd, const std::string& bytes);

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class ScriptedUdpServer {
 public:
  // Datagrams to send back for one received datagram, in order (none: stay silent).
  using Script = std::function<std::vector<std::string>(const std::string& query)>;
  explicit ScriptedUdpServer(Script script);
  ~ScriptedUdpServer();
  ScriptedUdpServer(const ScriptedUdpServer&) = delete;
  ScriptedUdpServer& operator=(const ScriptedUdpServer&) = delete;
  int port() const { return port_; }
  std::vector<std::string> queries() const;

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex m_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace zephlin::test

#pragma once
// A NetProbe that answers from tables: names resolve to what the test lists, and only the listed
// ports take connections.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/net_probe.hpp"

namespace zephlin::test {

class FakeNetProbe final : public platform::NetProbe {
 public:
  util::Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = names.find(host);
    if (it == names.end()) return util::err("Name or service not known");
    return it->second;
  }
  bool tcp_reachable(const std::string& address, std::uint16_t port, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> g(m_);
    connects.push_back(address + ":" + std::to_string(port));
    return open.contains(address + ":" + std::to_string(port));
  }
  // Streams and datagrams go to the real loopback servers of a test through `real`, when set.
  util::Result<std::unique_ptr<platform::ByteStream>> tcp_connect(const std::string& address, std::uint16_t port,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds io_timeout) override {
    if (!real) return util::err("Connection refused");
    return real->tcp_connect(address, port, connect_timeout, io_timeout);
  }
  util::Result<Datagram> udp_exchange(const std::string& address, std::uint16_t port, std::string_view datagram,
                                      std::size_t max_bytes, std::chrono::milliseconds timeout,
                                      const DatagramFilter& wanted) override {
    {
      std::lock_guard<std::mutex> g(m_);
      datagrams.push_back(address + ":" + std::to_string(port));
    }
    if (!replies.empty()) {
      // The scripted datagrams arrive in order; the first one wanted is the answer.
      for (const auto& d : replies)
        if (!wanted || wanted(d)) return d;
      return util::err("操作超时");
    }
    if (!real) return util::err("Network is unreachable");
    return real->udp_exchange(address, port, datagram, max_bytes, timeout, wanted);
  }
  util::Result<std::uint16_t> free_loopback_port() override {
    std::lock_guard<std::mutex> g(m_);
    if (free_ports.empty()) return util::err("Address already in use (os error 98)");
    std::uint16_t p = free_ports.front();
    free_ports.erase(free_ports.begin());
    return p;
  }
  ListenOutcome try_listen(std::uint16_t port) override {
    std::lock_guard<std::mutex> g(m_);
    return ListenOutcome{!taken_any.contains(port), !taken_loopback.contains(port)};
  }
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> datagrams;  // "address:port" of each udp_exchange
  std::vector<Datagram> replies;       // what every udp_exchange receives, when not empty
  platform::NetProbe* real = nullptr;
  std::set<std::string> open;  // "127.0.0.1:7890"
  std::vector<std::string> connects;  // "address:port" of each tcp_reachable, in order
  std::vector<std::uint16_t> free_ports;  // handed out in order
  std::set<std::uint16_t> taken_any;       // ports 0.0.0.0 refuses
  std::set<std::uint16_t> taken_loopback;  // ports 127.0.0.1 refuses

 private:
  std::mutex m_;
};

}  // namespace zephlin::test

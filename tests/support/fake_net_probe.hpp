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
    return open.contains(address + ":" + std::to_string(port));
  }
  std::map<std::string, std::vector<std::string>> names;
  std::set<std::string> open;  // "127.0.0.1:7890"

 private:
  std::mutex m_;
};

}  // namespace zephlin::test

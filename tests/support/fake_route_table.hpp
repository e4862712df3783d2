#pragma once
// A RouteTable answering what the test sets; by default every TUN device it is asked about is up and
// routed into, as a kernel that made it would leave it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/route_table.hpp"

namespace zephlin::test {

class FakeRouteTable final : public platform::RouteTable {
 public:
  platform::TunRouting tun_routing(const std::string& interface) override {
    std::lock_guard<std::mutex> g(m_);
    asked.push_back(interface);
    return routing;
  }
  int remove_tun_rules() override {
    std::lock_guard<std::mutex> g(m_);
    ++removals;
    return std::exchange(stale_rules, 0);
  }
  std::optional<std::string> default_interface() override {
    std::lock_guard<std::mutex> g(m_);
    return plain_interface;
  }
  bool hold(std::uint32_t kernel_mark) override {
    std::function<void()> seen;
    {
      std::lock_guard<std::mutex> g(m_);
      marks.push_back(kernel_mark);
      if (refuse_hold) return false;
      held = 4;
      seen = on_hold;
    }
    if (seen) seen();
    return true;
  }
  int release_hold() override {
    std::lock_guard<std::mutex> g(m_);
    ++releases;
    return std::exchange(held, 0);
  }
  int holds() override {
    std::lock_guard<std::mutex> g(m_);
    return held;
  }
  // The hold's rules in place (four when whole), the marks it was asked to let through, and how often
  // it was taken away.
  int held = 0;
  std::vector<std::uint32_t> marks;
  int releases = 0;
  bool refuse_hold = false;
  std::function<void()> on_hold;  // after a hold is put in place
  void set(platform::TunRouting r) {
    std::lock_guard<std::mutex> g(m_);
    routing = r;
  }
  // Rules a killed kernel left, for the next removal to take.
  int stale_rules = 0;
  int removals = 0;
  std::optional<std::string> plain_interface = std::string("eth0");
  std::vector<std::string> asked_names() {
    std::lock_guard<std::mutex> g(m_);
    return asked;
  }

 private:
  std::mutex m_;
  platform::TunRouting routing{true, true, true};
  std::vector<std::string> asked;
};

}  // namespace zephlin::test

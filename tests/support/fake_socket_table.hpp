/*
 * Answers socket queries from public fields the test fills in, so no real port, address or
 * firewall is consulted. The queries share one private mutex and return copies, so a caller's
 * result doesn't change when the fields do.
 */
#pragma once
// A SocketTable answering from what the test sets.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/socket_table.hpp"

namespace zephlin::test {

class FakeSocketTable final : public platform::SocketTable {
 public:
  // A port absent from listeners gives nullopt, meaning nobody listens there.
  std::optional<std::uint32_t> listening_pid(std::uint16_t port) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = listeners.find(port);
    if (it == listeners.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> local_addresses() override {
    std::lock_guard<std::mutex> g(m_);
    return addresses;
  }
  std::vector<platform::InterfaceAddress> interface_addresses() override {
    std::lock_guard<std::mutex> g(m_);
    return interfaces;
  }
  // The port is ignored: one answer serves them all, and an unset field answers nullopt.
  std::optional<bool> firewall_allows(std::uint16_t) override {
    std::lock_guard<std::mutex> g(m_);
    return firewall;
  }
  std::map<std::uint16_t, std::uint32_t> listeners;
  std::vector<std::string> addresses;
  std::vector<platform::InterfaceAddress> interfaces;
  std::optional<bool> firewall;

 private:
  std::mutex m_;
};

}  // namespace zephlin::test

#pragma once
// The exit-latency monitor: once a minute while the kernel runs, which node carries the traffic, a
// self-heal record when that exit changed between two nodes, and one TCP connect sample of the exit's
// server into the latency history.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/failure_note.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
}
namespace zephlin::platform {
class NetProbe;
}

namespace zephlin::background {

inline constexpr const char* kNoExit = "\u2014";

// The first group by name (GLOBAL left out) with a "now", and that member's "server:port" when the
// proxies list knows it.
std::pair<std::string, std::optional<std::string>> exit_from_proxies(const util::Json& proxies_doc);
// The target split at its last ":" into a probeable host and port (443 when the port does not
// read); none when the host is empty or holds other characters than letters, digits, "-._:".
std::optional<std::pair<std::string, std::uint16_t>> probe_target(const std::string& target);

class ExitLatencyMonitor {
 public:
  explicit ExitLatencyMonitor(AppState& state) : st_(state) {}
  void pass();
  std::uint32_t switches() const { return switches_; }

 private:
  AppState& st_;
  std::optional<std::string> previous_;
  std::uint32_t switches_ = 0;
  util::FailureNote save_failed_;
};

}  // namespace zephlin::background

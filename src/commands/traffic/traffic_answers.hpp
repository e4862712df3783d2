#pragma once
// The answers of the traffic commands; their field tables are in traffic_answers.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/rules/rules/rule_set_names.hpp"
#include "core/traffic/traffic/traffic_state.hpp"

namespace zephlin::commands::traffic {

// The answers of the live views.
struct TrafficReply {
  bool ok = true;
  bool running = false;
  std::uint64_t uploadTotal = 0;
  std::uint64_t downloadTotal = 0;
  std::uint64_t uploadSpeed = 0;
  std::uint64_t downloadSpeed = 0;
  bool hasData = false;
  std::optional<std::uint64_t> idleMs;  // since the sampler's last reading; null before one
  zephlin::traffic::TrafficChart chart;
  std::optional<std::string> error;
};
struct ConnectionsReply {
  bool ok = true;
  bool running = false;
  std::vector<rules::ConnectionRow> connections;
  std::uint64_t downloadTotal = 0;
  std::uint64_t uploadTotal = 0;
  std::optional<std::string> error;
};
// Group tag → the member it uses now. Members in key order, as the answer always had them.
struct ProxyGroups {
  std::optional<std::string> error;
  std::map<std::string, std::string> groups;
  bool ok = true;
  bool running = false;
};

}  // namespace zephlin::commands::traffic

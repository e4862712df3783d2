#pragma once
// The answers of the configuration repair and the route explanation; their field tables are in
// tool_answers.cpp.
#include <cstdint>
#include <string>
#include <vector>

namespace zephlin::commands::tools {

struct ConfigFixed {
  bool ok = true;
  std::string message;
  std::vector<std::string> fixed;  // one text per repair
};

// One step of a route explanation: its label, what was found and a detail.
struct TraceHop {
  std::string k;
  std::string v;
  std::string d;
};
struct TraceTiming {
  std::string name;
  std::uint64_t ms = 0;
};
struct RouteTrace {
  bool ok = true;
  std::string target;
  std::vector<TraceHop> hops;
  std::vector<TraceTiming> breakdown;
  bool connected = false;
};

}  // namespace zephlin::commands::tools

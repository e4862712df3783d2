#pragma once
// The path to an address as the system's traceroute reports it, one explanation row per hop.
#include <string>
#include <string_view>
#include <vector>

namespace zephlin::platform {
class ProcessRunner;
}

namespace zephlin::tools {

// One row of the route explanation.
struct TraceHop {
  std::string k;
  std::string v;
  std::string d;
  bool operator==(const TraceHop&) const = default;
};

// Rows from the tool's output: Linux "traceroute -n" and Windows "tracert -d" hop lines alike.
// Never empty: without a usable hop it is one row saying why.
std::vector<TraceHop> parse_trace(std::string_view stdout_text, std::string_view stderr_text);

// Runs "traceroute -n -m 15 -w 1" against an IP address (anything else is refused before a start).
std::vector<TraceHop> traceroute(platform::ProcessRunner& runner, const std::string& address);

}  // namespace zephlin::tools

#pragma once
// Tag references of a kernel configuration: every outbound, DNS server, rule set and inbound a value
// names must exist. The kernel's check does not resolve them; its start fails on the first it meets.
#include <string>
#include <vector>

#include "util/json.hpp"

namespace zephlin::config {

// One line per reference that names nothing, with the JSON path of the value, in document order.
std::vector<std::string> dangling_references(const util::Json& config);
// The lines joined for a message.
std::string joined_problems(const std::vector<std::string>& problems);

}  // namespace zephlin::config

#pragma once
// Which country or area a node's exit lies in, guessed from its flag emoji, name and server.
#include <span>
#include <string>
#include <string_view>

namespace zephlin {
struct ProxyNode;

namespace region {

inline constexpr std::string_view kOtherRegion = "其他";

struct RegionRow {
  std::string_view name;                      // what detection returns
  std::span<const std::string_view> keywords;  // lower case, in order of trial
};

// The rows in order of priority: the first row that matches wins.
std::span<const RegionRow> region_keyword_table();

// One of the table's region names, or "其他". Reads only the name and the server.
std::string detect_region(const ProxyNode& node);
std::string detect_region(std::string_view name, std::string_view server);
// The same as a row of region_keyword_table(); the table's size stands for "其他".
std::size_t detect_region_row(std::string_view name, std::string_view server);

}  // namespace region
}  // namespace zephlin

#pragma once
// Records kept in a map by id, listed for the user.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace zephlin {

// The records in key order.
template <class V>
std::vector<V> map_values(const std::map<std::string, V>& records) {
  std::vector<V> out;
  out.reserve(records.size());
  for (const auto& [key, record] : records) out.push_back(record);
  return out;
}

// By name in byte order; records with one name keep their order.
template <class V>
void stable_sort_by_name(std::vector<V>& records) {
  std::stable_sort(records.begin(), records.end(), [](const V& a, const V& b) { return a.name < b.name; });
}

}  // namespace zephlin

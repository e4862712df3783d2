#pragma once
// Text → position, for the per-node lookups of one generation. Keys are views: the texts must outlive
// the index.
#include <cstddef>
#include <string_view>
#include <unordered_map>

namespace zephlin::config {

class TextIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  void reserve(std::size_t n) { map_.reserve(n); }
  std::size_t size() const { return map_.size(); }

  // The value under the key, or npos.
  std::size_t find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? npos : it->second;
  }
  bool contains(std::string_view key) const { return map_.count(key) > 0; }

  // Adds the key; false (and nothing changed) when it is there already.
  bool insert(std::string_view key, std::size_t value) { return map_.emplace(key, value).second; }
  // Adds the key or replaces its value.
  void assign(std::string_view key, std::size_t value) { map_[key] = value; }

 private:
  std::unordered_map<std::string_view, std::size_t> map_;
};

}  // namespace zephlin::config

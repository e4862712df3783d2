#pragma once
// Strict reading of the kernel's JSON documents: every object refuses keys it does not know,
// and every error names the JSON path it happened at.
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zephlin::kernel {

using OJson = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Name of a JSON value's kind the way the kernel's decoder words it.
std::string json_kind(const OJson& v);

[[noreturn]] void fail_type(const std::string& path, const OJson& v, std::string_view go_type);

std::string join_path(const std::string& base, std::string_view key);
std::string index_path(const std::string& base, size_t i);

class ObjReader {
 public:
  ObjReader(const OJson& j, std::string path);

  const std::string& path() const { return path_; }
  std::string sub(std::string_view key) const { return join_path(path_, key); }

  // Present and not null; marks the key as known.
  const OJson* get(std::string_view key);
  bool has(std::string_view key) const;
  void skip(std::string_view key) { (void)get(key); }

  std::optional<std::string> str(std::string_view key);
  std::string str_or(std::string_view key, std::string def = {}) {
    auto v = str(key);
    return v ? *v : def;
  }
  bool boolean(std::string_view key);
  std::optional<int64_t> integer(std::string_view key, int64_t min, int64_t max, std::string_view go_type);
  std::optional<uint16_t> port(std::string_view key) {
    auto v = integer(key, 0, 65535, "uint16");
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  // A list of texts; a single text counts as a one-element list.
  std::vector<std::string> str_list(std::string_view key);
  std::vector<uint16_t> u16_list(std::string_view key);
  // Go-style duration text ("1m30s") or a number of seconds; result in milliseconds.
  std::optional<int64_t> duration_ms(std::string_view key);
  // The element list of an array (a single object counts as one element).
  std::vector<const OJson*> list(std::string_view key);

  // Refuses the first key that was not read.
  void finish() const;

 private:
  const OJson& j_;
  std::string path_;
  std::set<std::string, std::less<>> seen_;
};

// Go duration syntax plus "d" for days. Errors name the text.
std::optional<int64_t> parse_duration_ms(std::string_view text);

// 1-based row and column of a byte offset, for syntax errors.
std::pair<size_t, size_t> row_column(std::string_view text, size_t offset);

}  // namespace zephlin::kernel

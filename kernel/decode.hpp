#pragma once
// Strict reading of the kernel's JSON documents: every object refuses keys it does not know,
// and every error names the JSON path it happened at.
#include <cstdint>
#include <memory>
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
  // `normalized`: keep the keys read under their own spelling (see normalized()).
  ObjReader(const OJson& j, std::string path, bool normalized = false);

  const std::string& path() const { return path_; }
  std::string sub(std::string_view key) const { return join_path(path_, key); }

  // Present and not null; marks the key as known. Keys match case-insensitively when no exact
  // spelling is there (as the other kernel's decoder does), apart from "type" and "tag".
  const OJson* get(std::string_view key);
  bool has(std::string_view key) const;
  // Whether the key is there under some spelling, null included; marks it as known like get().
  bool present(std::string_view key);
  void skip(std::string_view key) { (void)get(key); }

  std::optional<std::string> str(std::string_view key);
  std::string str_or(std::string_view key, std::string def = {}) {
    auto v = str(key);
    return v ? std::move(*v) : std::move(def);
  }
  bool boolean(std::string_view key);
  std::optional<int64_t> integer(std::string_view key, int64_t min, int64_t max, std::string_view go_type);
  std::optional<uint16_t> port(std::string_view key) {
    auto v = integer(key, 0, 65535, "uint16");
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  // A list of texts; a single text counts as a one-element list.
  std::vector<std::string> str_list(std::string_view key);
  // A list of texts where only an array will do.
  std::vector<std::string> strict_str_list(std::string_view key);
  std::vector<uint16_t> u16_list(std::string_view key);
  // Go-style duration text ("1m30s") only; result in milliseconds.
  std::optional<int64_t> duration_ms(std::string_view key);
  // Duration text or a whole number of seconds (the inbounds' udp_timeout).
  std::optional<int64_t> duration_or_seconds_ms(std::string_view key);
  // The element list of an array (a single object counts as one element).
  std::vector<const OJson*> list(std::string_view key);

  // Refuses the first key that was not read.
  void finish() const;

  // The keys read so far under their own spelling, with their values.
  const OJson& normalized() const;
  // Replaces the kept form of a key (a nested object in its own normalized form).
  void keep(std::string_view key, OJson v);
  // The kept form, handed over without a copy; the reader keeps nothing after.
  std::shared_ptr<const OJson> take_normalized();

 private:
  const OJson* find(std::string_view key, bool mark);
  std::vector<std::string> texts_of(const OJson* v, std::string_view key) const;

  const OJson& j_;
  std::string path_;
  std::vector<bool> seen_;  // per member of j_, in its order: read under some spelling
  std::uint64_t lengths_ = 0;  // bit (size % 64) set for each member's key: most keys asked for are absent
  std::shared_ptr<OJson> normalized_;
};

// Go duration syntax plus "d" for days; nullopt when the text is not one. `error` (when given)
// gets the reason the way the other kernel words it.
std::optional<int64_t> parse_duration_ms(std::string_view text, std::string* error = nullptr);

// Go's boolean words ("1", "t", "T", "TRUE", "true", "True"; and their false forms).
std::optional<bool> parse_go_bool(std::string_view text);

// Every member whose value is {} or [] (or holds only such empties) removed, at any depth.
OJson without_empty_members(const OJson& j);
// Whether without_empty_members would remove anything below `j`.
bool has_empty_members(const OJson& j);

// Deepest nesting of arrays and objects in JSON text (comments and strings skipped), and the
// first number too big for a double; both found without building the value.
struct TextScan {
  int depth = 0;
  size_t deep_offset = 0;  // where the nesting first went past the limit
  bool too_deep = false;
  std::optional<std::pair<size_t, std::string>> overflow;  // offset and text of the number
};
TextScan scan_json_text(std::string_view text, int max_depth);
// The nesting limit shared with the program's own readers.
int max_json_depth();
// Why a JSON text must not be parsed (nested past the limit, a number past the double range),
// with its row and column; nullopt when it may.
std::optional<std::string> refuse_json_text(std::string_view text);

// The text parsed as the library's own parser does (comments allowed, the same errors thrown),
// with each object's members gathered first and placed once.
OJson parse_json_text(const std::string& text);
// 1-based row and column of a byte offset, for syntax errors.
std::pair<size_t, size_t> row_column(std::string_view text, size_t offset);

}  // namespace zephlin::kernel

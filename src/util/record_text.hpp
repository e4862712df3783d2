#pragma once
// JSON text made as it is written: the bytes util::dump_pretty (or dump_compact) gives for the same
// value (ill-formed UTF-8 replaced as the JSON library does it), without building the value first.
// The record writer (util/rec.hpp: rec::write_text) streams every record through this; a long list
// goes out in pieces through spill, so it never sits whole in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace zephlin::util::rec {

class TextOut {
 public:
  enum class Layout { pretty, compact };
  // Takes the text written so far (and empties it).
  using Spill = std::function<void(std::string&)>;
  explicit TextOut(std::string& out, Spill spill = {}, std::size_t spill_at = std::size_t{1} << 16,
                   Layout layout = Layout::pretty)
      : out_(out), spill_(std::move(spill)), spill_at_(spill_at), compact_(layout == Layout::compact) {}
  TextOut(std::string& out, Layout layout) : TextOut(out, {}, 0, layout) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::int64_t i);
  void unsigned_integer(std::uint64_t u);
  void real(double d);
  void string(std::string_view s);

  // An object: key() before each member's value.
  void begin_object() { open('{'); }
  void key(std::string_view k);
  // A record's own member name: plain ASCII, written without looking for escapes.
  void declared_key(std::string_view k);
  void end_object() { close('}'); }
  // An array: item() before each value.
  void begin_array() { open('['); }
  void item();
  void end_array() { close(']'); }

  // A whole value of either JSON kind.
  void json(const Json& j);
  void json(const OJson& j);
  // The value with some of its texts written otherwise: swap(text) gives the text to write in place
  // of that string of the value, or null for its own.
  using Swap = std::function<const std::string*(const Json& text)>;
  void json(const Json& j, const Swap& swap);

  // The deepest nesting of arrays and objects written.
  int deepest() const { return deepest_; }

 private:
  void open(char c);
  void close(char c);
  void next();
  void indent(std::size_t level) { out_.append(2 * level, ' '); }
  template <class J>
  void any(const J& j, const std::function<const std::string*(const J&)>* swap);

  std::string& out_;
  Spill spill_;
  std::size_t spill_at_;
  bool compact_;
  // Per open array or object: whether it has a member yet.
  std::vector<char> filled_;
  int deepest_ = 0;
};

}  // namespace zephlin::util::rec

/*
 * Turns JSON text into an ordered document and decodes its objects strictly, failing with
 * DecodeError messages that carry the path of the offending value. Text can first go through
 * refuse_json_text, which scans the raw bytes for nesting depth and overflowing numbers, and then
 * through parse_json_text, which builds the tree from parser events. An ObjReader then wraps one
 * object: its typed getters go through find, which marks the members they match, and finish
 * rejects whatever was left unmarked, so finish has to come after the last getter. When asked to,
 * the reader also collects a copy of what was read under the key spelling used by the calling
 * code.
 */
#include "kernel/decode.hpp"

#include <cerrno>
#include <cmath>
#include <optional>
#include <string_view>
#include <algorithm>
#include <cstdlib>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "util/record.hpp"

namespace zephlin::kernel {

// The default branch covers the signed, unsigned and floating representations alike, so messages
// say "number" for 5, -5 and 0.5.
std::string json_kind(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::null: return "null";
    case OJson::value_t::boolean: return "bool";
    case OJson::value_t::string: return "string";
    case OJson::value_t::array: return "array";
    case OJson::value_t::object: return "object";
    default: return "number";
  }
}

// Always throws, and callers rely on that: they go on to convert the value with no return after
// the call. With path "log.level" and the value 5 the text reads "log.level: json: cannot
// unmarshal number into Go value of type string"; an empty path, the document root, drops the
// prefix.
void fail_type(const std::string& path, const OJson& v, std::string_view go_type) {
  std::string text = "json: cannot unmarshal " + json_kind(v) + " into Go value of type " + std::string(go_type);
  throw DecodeError(path.empty() ? text : path + ": " + text);
}

// An empty base yields the bare key, so top-level members carry no leading dot. Together with
// index_path this gives paths such as "route.rules[2]".
std::string join_path(const std::string& base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return base + "." + std::string(key);
}

std::string index_path(const std::string& base, size_t i) { return base + "[" + std::to_string(i) + "]"; }

// Throws for anything but an object, so the other methods can iterate j_ without checking its
// kind. Without normalized no copy is kept, and get and keep then skip the recording.
ObjReader::ObjReader(const OJson& j, std::string path, bool normalized) : j_(j), path_(std::move(path)) {
  if (!j_.is_object()) fail_type(path_, j_, "object");
  // One flag per member, by position in j_; find and finish walk the object in the same order to
  // keep the flags aligned.
  seen_.assign(j_.size(), false);
  // A 64-bit summary of the key lengths present, letting find reject most absent keys without a
  // walk. Lengths 3 and 67 share bit 3, so a set bit only means "maybe", while a clear bit is
  // certain.
  for (auto m = j_.begin(); m != j_.end(); ++m) lengths_ |= std::uint64_t{1} << (m.key().size() % 64);
  if (normalized) {
    normalized_ = std::make_shared<OJson>(OJson::object());
    // Grown once: growing it member by member copies every key already in it.
    normalized_->get_ref<OJson::object_t&>().reserve(j_.size());
  }
}

// The shared empty object stands in both when nothing was to be kept and after take_normalized has
// moved the copy out.
const OJson& ObjReader::normalized() const {
  static const OJson empty = OJson::object();
  return normalized_ ? *normalized_ : empty;
}

namespace {

// Folds ASCII letters only; other bytes, including those of multi-byte UTF-8 characters, must be
// equal. Since folding never changes the length, the length filter in find stays valid.
bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// These two keys are not matched case-insensitively: "Type" does not satisfy a lookup of "type",
// stays unmarked and makes finish report an unknown field.
bool exact_only(std::string_view key) { return key == "type" || key == "tag"; }

}  // namespace

// Returns a pointer into j_, or null when no member matches. With mark false the flags stay as
// they are, which is what lets has probe a key without counting it as read.
const OJson* ObjReader::find(std::string_view key, bool mark) {
  // One pass: the exact spelling wins, else the last that folds to the key; every spelling of it
  // counts as read.
  // Folding keeps the length: no member of this length, no match.
  if (!(lengths_ & (std::uint64_t{1} << (key.size() % 64)))) return nullptr;
  const OJson* exact = nullptr;
  const OJson* folded = nullptr;
  const bool fold = !exact_only(key);
  std::size_t i = 0;
  for (auto m = j_.begin(); m != j_.end(); ++m, ++i) {
    const std::string& k = m.key();
    if (k == key) {
      exact = &m.value();
    } else if (fold && same_folded(k, key)) {
      folded = &m.value();
    } else {
      continue;
    }
    // Marks before the winner is known, so with both "Server" and "server" present the losing
    // spelling is not reported by finish.
    if (mark) seen_[i] = true;
  }
  return exact ? exact : folded;
}

// Unlike get and has, this is true for a member whose value is null, and it counts the member as
// read.
bool ObjReader::present(std::string_view key) { return find(key, true) != nullptr; }

// A null member is marked as read but handled as absent, so the typed getters give their
// missing-value result for it. A non-null value is recorded under the requested key, not the
// spelling found in the document.
const OJson* ObjReader::get(std::string_view key) {
  const OJson* v = find(key, true);
  if (!v || v->is_null()) return nullptr;
  if (normalized_) (*normalized_)[std::string(key)] = *v;
  return v;
}

// Hands the collected object over and leaves normalized_ empty, so values read or kept afterwards
// are no longer recorded. Call it once the reads that should appear in the copy are done.
std::shared_ptr<const OJson> ObjReader::take_normalized() {
  if (!normalized_) return std::make_shared<const OJson>(OJson::object());
  return std::move(normalized_);
}

// Writes into the kept copy without touching j_ or the read flags, replacing an earlier value that
// get recorded under the same key.
void ObjReader::keep(std::string_view key, OJson v) {
  if (normalized_) (*normalized_)[std::string(key)] = std::move(v);
}

bool ObjReader::has(std::string_view key) const {
  // The cast is harmless to constness in effect, because find changes state only when mark is
  // true.
  const OJson* v = const_cast<ObjReader*>(this)->find(key, false);
  return v && !v->is_null();
}

std::optional<std::string> ObjReader::str(std::string_view key) {
  const OJson* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail_type(sub(key), *v, "string");
  return v->get<std::string>();
}

// Missing, null and false all give false; a caller that must tell them apart needs has or present.
bool ObjReader::boolean(std::string_view key) {
  const OJson* v = get(key);
  if (!v) return false;
  if (!v->is_boolean()) fail_type(sub(key), *v, "bool");
  return v->get<bool>();
}

// Both bounds are inclusive, and a value outside them is reported as a type mismatch against
// go_type. A number written as 1.0 is refused too, being stored as floating point.
std::optional<int64_t> ObjReader::integer(std::string_view key, int64_t min, int64_t max, std::string_view go_type) {
  const OJson* v = get(key);
  if (!v) return std::nullopt;
  int64_t n = 0;
  if (v->is_number_integer()) {
    // Without this test an unsigned value above INT64_MAX would turn negative in the conversion
    // below and could pass the range check.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) fail_type(sub(key), *v, go_type);
    n = v->get<int64_t>();
  } else {
    fail_type(sub(key), *v, go_type);
  }
  if (n < min || n > max) fail_type(sub(key), *v, go_type);
  return n;
}

// Accepts a single string as a one-element list: "a" and ["a"] give the same result. A missing or
// null member gives an empty list.
std::vector<std::string> ObjReader::str_list(std::string_view key) { return texts_of(get(key), key); }

std::vector<std::string> ObjReader::texts_of(const OJson* v, std::string_view key) const {
  std::vector<std::string> out;
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) fail_type(sub(key), *v, "[]string");
  out.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const OJson& e = (*v)[i];
    // A null inside the array is an error, although a null in place of the whole list counts as
    // absent.
    if (!e.is_string()) fail_type(index_path(sub(key), i), e, "string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<uint16_t> ObjReader::u16_list(std::string_view key) {
  std::vector<uint16_t> out;
  const OJson* v = get(key);
  if (!v) return out;
  auto one = [&](const OJson& e, const std::string& p) {
    // Accepts 0 to 65535 inclusive; the check must precede the narrowing cast, which would
    // otherwise turn 65536 into 0.
    if (!e.is_number_integer() || e.get<int64_t>() < 0 || e.get<int64_t>() > 65535) fail_type(p, e, "uint16");
    out.push_back(static_cast<uint16_t>(e.get<int64_t>()));
  };
  if (v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) one((*v)[i], index_path(sub(key), i));
  } else {
    one(*v, sub(key));
  }
  return out;
}

std::vector<std::string> ObjReader::strict_str_list(std::string_view key) {
  // Read once: a second look would copy a long member list into the kept form again.
  const OJson* v = get(key);
  // Refuses the bare string that texts_of alone would accept as a one-element list.
  if (v && !v->is_array()) fail_type(sub(key), *v, "[]string");
  return texts_of(v, key);
}

std::optional<int64_t> ObjReader::duration_ms(std::string_view key) {
  const OJson* v = get(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail_type(sub(key), *v, "string");
  std::string why;
  auto ms = parse_duration_ms(v->get<std::string>(), &why);
  if (!ms) throw DecodeError(sub(key) + ": " + why);
  return ms;
}

// A number counts as whole seconds, so 5 gives 5000, and 1.5 is refused. Anything else falls
// through to duration_ms, where "1.5s" gives 1500 and a missing or null member gives no value.
std::optional<int64_t> ObjReader::duration_or_seconds_ms(std::string_view key) {
  const OJson* v = get(key);
  if (v && v->is_number()) {
    if (!v->is_number_integer()) fail_type(sub(key), *v, "int64");
    return v->get<int64_t>() * 1000;
  }
  return duration_ms(key);
}

// A single object is treated as a list of one. The pointers refer to elements inside j_, not
// copies, and array elements are not checked for being objects here; that is left to whoever
// decodes them.
std::vector<const OJson*> ObjReader::list(std::string_view key) {
  std::vector<const OJson*> out;
  const OJson* v = get(key);
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v) out.push_back(&e);
  } else if (v->is_object()) {
    out.push_back(v);
  } else {
    fail_type(sub(key), *v, "[]object");
  }
  return out;
}

// Throws for the first unread member in document order, quoting the key as the document spells it.
void ObjReader::finish() const {
  std::size_t i = 0;
  for (auto it = j_.begin(); it != j_.end(); ++it, ++i) {
    if (!seen_[i]) throw DecodeError(sub(it.key()) + ": json: unknown field \"" + it.key() + "\"");
  }
}

// Sums value-and-unit pairs in nanoseconds and truncates to whole milliseconds: "1h30m" is 3600e9
// + 30 * 60e9 ns, giving 5400000, while "1500us" gives 1. On failure it returns no value and fills
// error when that pointer is set.
std::optional<int64_t> parse_duration_ms(std::string_view text, std::string* error) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+ with the units ns us µs μs ms s m h d.
  auto quoted = [](std::string_view t) { return "\"" + std::string(t) + "\""; };
  auto invalid = [&]() -> std::optional<int64_t> {
    if (error) *error = "time: invalid duration " + quoted(text);
    return std::nullopt;
  };
  std::string_view s = text;
  bool neg = false;
  // A sign is allowed once, at the front, and applies to the whole sum: "-1m30s" gives -90000.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; "5" ends in the missing-unit error.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  constexpr double kMaxNs = 9223372036854775807.0;
  double total_ns = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return invalid();
    double whole = 0, frac = 0, scale = 1;
    size_t i = 0;
    for (; i < s.size() && digit(s[i]); ++i) {
      whole = whole * 10 + (s[i] - '0');
      // Checked at each digit so that a very long digit run stops early instead of growing without
      // bound.
      if (whole > kMaxNs) return invalid();
    }
    bool pre = i > 0, post = false;
    s.remove_prefix(i);
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      for (; k < s.size() && digit(s[k]); ++k) {
        scale *= 10;
        frac = frac * 10 + (s[k] - '0');
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    // At least one digit is needed on either side of the point: ".5s" and "1.s" pass, ".s" does
    // not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || digit(s[u]))) ++u;
    if (u == 0) {
      if (error) *error = "time: missing unit in duration " + quoted(text);
      return std::nullopt;
    }
    // The unit runs up to the next digit or point, so a stray character becomes part of it: "1h
    // 30m" fails on the unknown unit "h ".
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double mul = 0;
    if (unit == "ns") mul = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mul = 1e3;
    else if (unit == "ms") mul = 1e6;
    else if (unit == "s") mul = 1e9;
    else if (unit == "m") mul = 60e9;
    else if (unit == "h") mul = 3600e9;
    else if (unit == "d") mul = 86400e9;
    else {
      if (error) *error = "time: unknown unit " + quoted(unit) + " in duration " + quoted(text);
      return std::nullopt;
    }
    // For "1.25s" whole is 1, frac is 25 and scale is 100, adding 1.25e9 ns.
    total_ns += (whole + frac / scale) * mul;
    if (total_ns > kMaxNs) return invalid();
  }
  int64_t ms = static_cast<int64_t>(total_ns / 1e6);
  return neg ? -ms : ms;
}

// Only these exact spellings count; "tRUE" or "yes" gives no value, which keeps unrecognised text
// distinct from false.
std::optional<bool> parse_go_bool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return std::nullopt;
}

namespace {

bool empty_container(const OJson& v) { return (v.is_object() || v.is_array()) && v.empty(); }

}  // namespace

// Children are cleaned before they are tested, so a container that becomes empty is dropped as
// well: {"a":{"b":[]}} turns into {}. The outermost value is kept even when empty, and empty
// strings and nulls are untouched.
OJson without_empty_members(const OJson& j) {
  if (j.is_object()) {
    OJson out = OJson::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      OJson v = without_empty_members(it.value());
      if (!empty_container(v)) out[it.key()] = std::move(v);
    }
    return out;
  }
  if (j.is_array()) {
    OJson out = OJson::array();
    for (const auto& e : j) {
      OJson v = without_empty_members(e);
      if (!empty_container(v)) out.push_back(std::move(v));
    }
    return out;
  }
  return j;
}

// True exactly when without_empty_members would remove something, found without copying the
// document. An empty root does not count.
bool has_empty_members(const OJson& j) {
  if (!j.is_object() && !j.is_array()) return false;
  for (const auto& v : j)
    if (empty_container(v) || has_empty_members(v)) return true;
  return false;
}

// Walks raw text rather than a parsed tree, so its findings keep byte offsets. Strings and
// comments are skipped whole, so brackets or digits in them are not counted. It does not validate:
// bracket kinds are not matched, and malformed text is left to the parser.
TextScan scan_json_text(std::string_view t, int max_depth) {
  TextScan r;
  int depth = 0;
  size_t i = 0, n = t.size();
  while (i < n) {
    char c = t[i];
    if (c == '"') {
      // An escape skips the byte after it, so \" does not end the string. Unterminated text may
      // push i beyond n, which the outer loop condition handles.
      for (++i; i < n && t[i] != '"'; ++i)
        if (t[i] == '\\') ++i;
      ++i;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '/') {
      while (i < n && t[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && t[i + 1] == '*') {
      size_t end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else if (c == '[' || c == '{') {
      ++depth;
      if (depth > r.depth) r.depth = depth;
      if (depth > max_depth && !r.too_deep) {
        r.too_deep = true;
        r.deep_offset = i;
        // Stops at the first bracket past the limit, so an overflowing number later in the text
        // goes unreported.
        return r;
      }
      ++i;
    } else if (c == ']' || c == '}') {
      // A surplus closing bracket must not take the depth below zero, or later nesting would be
      // undercounted.
      if (depth > 0) --depth;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t b = i;
      while (i < n && (t[i] == '-' || t[i] == '+' || t[i] == '.' || t[i] == 'e' || t[i] == 'E' || (t[i] >= '0' && t[i] <= '9')))
        ++i;
      if (!r.overflow) {
        // strtod needs a terminated string, which a view into the text is not.
        std::string num(t.substr(b, i - b));
        errno = 0;
        double d = std::strtod(num.c_str(), nullptr);
        // ERANGE can also signal underflow, so the infinity test matters: 1e400 is recorded,
        // 1e-400 is not. Only the first overflow is kept.
        if (errno == ERANGE && std::isinf(d)) r.overflow = std::make_pair(b, num);
      }
    } else {
      ++i;
    }
  }
  return r;
}

int max_json_depth() { return util::rec::kMaxDepth; }

// Returns the message for a refusal, or nothing when neither limit is hit. parse_json_text does
// not call it, so a caller wanting these positions has to run it on the same text beforehand.
std::optional<std::string> refuse_json_text(std::string_view text) {
  TextScan scan = scan_json_text(text, max_json_depth());
  auto at = [&](size_t offset) {
    auto [row, col] = row_column(text, offset);
    return ": row " + std::to_string(row) + ", column " + std::to_string(col);
  };
  if (scan.too_deep) return "exceeded max depth of " + std::to_string(max_json_depth()) + at(scan.deep_offset);
  if (scan.overflow)
    return "json: cannot unmarshal number " + scan.overflow->second + " into Go value of type float64" + at(scan.overflow->first);
  return std::nullopt;
}

// Both results start at 1, and columns count bytes, not characters. In "ab\nc" offset 3 gives row
// 2, column 1; an offset past the end gives the position just after the text.
std::pair<size_t, size_t> row_column(std::string_view text, size_t offset) {
  size_t row = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++row;
      col = 1;
    } else {
      ++col;
    }
  }
  return {row, col};
}

namespace {

using Frame_members = std::vector<std::pair<std::string, OJson>>;

// Builds the document bottom-up. The library's own builder inserts each member into its object as
// it comes, so an object's storage grows (and copies its keys) several times; here the members of
// each open container wait in a reused list and the container is made once, at its exact size.
class DocumentBuilder {
 public:
  using string_t = OJson::string_t;

  bool null() { return put(OJson(nullptr)); }
  bool boolean(bool v) { return put(OJson(v)); }
  bool number_integer(OJson::number_integer_t v) { return put(OJson(v)); }
  bool number_unsigned(OJson::number_unsigned_t v) { return put(OJson(v)); }
  // Only the numeric value is kept; the number's original spelling is dropped.
  bool number_float(OJson::number_float_t v, const string_t&) { return put(OJson(v)); }
  bool string(string_t& v) { return put(OJson(std::move(v))); }
  bool binary(OJson::binary_t& v) { return put(OJson::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  // The key waits in the open frame until put receives its value. A nested container has a frame
  // of its own, so the waiting key survives until that container closes.
  bool key(string_t& k) {
    frames_[depth_ - 1].key = std::move(k);
    return true;
  }
  bool end_object() {
    // The depth drops before put runs, so the finished object lands in its parent, or becomes the
    // root. The frame itself stays in frames_ for reuse.
    Frame& f = frames_[--depth_];
    OJson obj = OJson::object();
    auto& members = obj.get_ref<OJson::object_t&>();
    members.reserve(f.members.size());
    // The ordered map is itself a vector of pairs, and this view of it allows plain appending.
    auto& slots = static_cast<std::vector<std::pair<const std::string, OJson>>&>(members);
    for (auto& [k, v] : f.members) {
      // A repeated key keeps its first place and takes the last value, as the library's parser does.
      // (A binding is named again for the lambda: clang 14 cannot capture one.)
      const std::string& key = k;
      auto same = std::find_if(slots.begin(), slots.end(), [&](const auto& m) { return m.first == key; });
      // For {"a":1,"b":2,"a":3} the result is a = 3 followed by b = 2.
      if (same != slots.end() && f.repeats) same->second = std::move(v);
      else slots.emplace_back(std::move(k), std::move(v));
    }
    // Clearing keeps the vector's capacity, which the next container at this depth reuses.
    f.members.clear();
    return put(std::move(obj));
  }
  bool end_array() {
    Frame& f = frames_[--depth_];
    OJson arr = OJson::array();
    auto& elems = arr.get_ref<OJson::array_t&>();
    elems.reserve(f.elems.size());
    for (auto& e : f.elems) elems.push_back(std::move(e));
    f.elems.clear();
    return put(std::move(arr));
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // Parser errors leave as exceptions, so parse_json_text never returns a partly built document.
    throw ex;
  }

  OJson take() { return std::move(root_); }

 private:
  struct Frame {
    bool object = false;
    bool repeats = false;  // a key came twice: placing the members looks for it
    std::unordered_set<std::string> keys;  // only for large objects, to find repeats
    std::string key;
    std::vector<std::pair<std::string, OJson>> members;
    std::vector<OJson> elems;
  };

  bool open(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.repeats = false;
    // Keys left from an earlier object at this depth would be taken for repeats in the new one.
    if (!f.keys.empty()) f.keys = std::unordered_set<std::string>();
    return true;
  }

  bool put(OJson v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = frames_[depth_ - 1];
    if (!f.object) {
      f.elems.push_back(std::move(v));
      return true;
    }
    if (!f.repeats) {
      // Small objects are compared member by member. When a seventeenth member arrives the set is
      // filled with the sixteen already stored, and later keys go through it. Once a repeat is
      // known, checking stops.
      constexpr std::size_t kScan = 16;
      if (f.members.size() < kScan) {
        for (const auto& m : f.members)
          if (m.first == f.key) f.repeats = true;
      } else {
        if (f.keys.empty())
          for (const auto& m : f.members) f.keys.insert(m.first);
        if (!f.keys.insert(f.key).second) f.repeats = true;
      }
    }
    f.members.emplace_back(std::move(f.key), std::move(v));
    return true;
  }

  std::vector<Frame> frames_;  // kept between containers of the same depth, with their storage
  std::size_t depth_ = 0;
  OJson root_;
};

}  // namespace

// The two flags make the parser reject trailing content after the document and skip comments, in
// line with what scan_json_text skips.
OJson parse_json_text(const std::string& text) {
  DocumentBuilder b;
  OJson::sax_parse(text, &b, OJson::input_format_t::json, true, true);
  return b.take();
}

}  // namespace zephlin::kernel

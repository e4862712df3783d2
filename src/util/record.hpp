#pragma once
// One reader and one writer for every record of the program.
//
// A record is a plain struct plus one field table (key, member, presence). The reader takes a record
// from JSON text (members in document order, repeated keys refused, positions in messages, depth limit)
// or from a parsed value (members in byte order), in object form or in array form (values in declared
// order), with the exact messages the stored files and command arguments rely on.
// The writer produces the record's members in declared order, as a value or straight as pretty text
// (the same bytes as that value given to dump_pretty).
//
// Include this header only in .cpp files: it pulls in the full JSON library. The definitions behind
// util/rec.hpp are in util/record_define.hpp, for the files that make a record's API available.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_limits.hpp"
#include "util/json_text.hpp"
#include "util/json_value.hpp"
#include "util/rec.hpp"
#include "util/record_text.hpp"
#include "util/result.hpp"

namespace zephlin::util::rec {

// Thrown inside the reader for the first fault met; turned into an error text at the top.
struct Failure {
  std::string message;
  std::optional<std::size_t> offset;
};

[[noreturn]] inline void fail(std::string message, std::optional<std::size_t> offset = std::nullopt) {
  throw Failure{std::move(message), offset};
}

// Both sources count levels from the value read, so a list of records accepted from a parsed value
// is readable again as the text of a stored file.
constexpr int kMaxDepth = kMaxNesting;

// A read-only view of one value from either source.
class View {
 public:
  using Kind = jsontext::Node::Kind;

  static View of(const Json& j) { return View(&j, nullptr, 0); }
  static View of(const jsontext::Node& n, int level) { return View(nullptr, &n, level); }

  bool from_text() const { return n_ != nullptr; }
  int level() const { return level_; }
  std::optional<std::size_t> offset() const {
    if (n_) return n_->offset;
    return std::nullopt;
  }
  std::optional<std::size_t> end_offset() const {
    if (n_) return n_->end_offset ? n_->end_offset : n_->offset;
    return std::nullopt;
  }

  Kind kind() const {
    if (n_) return n_->kind;
    switch (j_->type()) {
      case Json::value_t::null: return Kind::Null;
      case Json::value_t::boolean: return Kind::Bool;
      case Json::value_t::number_integer: return j_->get<std::int64_t>() < 0 ? Kind::Int : Kind::UInt;
      case Json::value_t::number_unsigned: return Kind::UInt;
      case Json::value_t::number_float: return Kind::Float;
      case Json::value_t::string: return Kind::String;
      case Json::value_t::array: return Kind::Array;
      case Json::value_t::object: return Kind::Object;
      default: return Kind::Null;
    }
  }
  bool is_null() const { return kind() == Kind::Null; }
  bool boolean() const { return n_ ? n_->b : j_->get<bool>(); }
  std::int64_t i64() const { return n_ ? n_->i : j_->get<std::int64_t>(); }
  std::uint64_t u64() const { return n_ ? n_->u : j_->get<std::uint64_t>(); }
  double f64() const {
    if (n_) {
      if (n_->kind == Kind::Int) return static_cast<double>(n_->i);
      if (n_->kind == Kind::UInt) return static_cast<double>(n_->u);
      return n_->f;
    }
    return j_->get<double>();
  }
  const std::string& str() const { return n_ ? n_->s : j_->get_ref<const std::string&>(); }

  std::size_t size() const {
    if (n_) return n_->kind == Kind::Array ? n_->items.size() : n_->members.size();
    return j_->size();
  }
  View item(std::size_t i) const {
    if (n_) return View(nullptr, &n_->items[i], level_ + 1);
    return View(&(*j_)[i], nullptr, level_ + 1);
  }
  // Members in document order (text) or ascending byte order (value).
  template <class F>
  void for_each_member(F&& f) const {
    if (n_) {
      for (const auto& [k, v] : n_->members) f(std::string_view(k), View(nullptr, &v, level_ + 1));
    } else {
      for (auto it = j_->begin(); it != j_->end(); ++it)
        f(std::string_view(it.key()), View(&it.value(), nullptr, level_ + 1));
    }
  }
  // The value as a JSON value, counting toward the depth limit; a parsed value is measured without
  // recursion before it is copied (the copy recurses).
  Json to_json() const {
    if (n_) {
      if (level_ + jsontext::depth(*n_) > kMaxDepth) fail(std::string(kTooDeep), n_->offset);
      return jsontext::to_json(*n_);
    }
    if (level_ + json_depth(*j_, kMaxDepth - level_ + 1) > kMaxDepth) fail(std::string(kTooDeep));
    return *j_;
  }
  // Entering an array or object counts one level.
  void enter() const {
    if (level_ + 1 > kMaxDepth) fail(std::string(kTooDeep), offset());
  }

 private:
  View(const Json* j, const jsontext::Node* n, int level) : j_(j), n_(n), level_(level) {}
  const Json* j_;
  const jsontext::Node* n_;
  int level_;
};

std::string format_float(double f);
// How a message names a value that did not fit: null, boolean `true`, integer `5`, string "x", map ...
std::string describe(const View& v);

[[noreturn]] inline void fail_type(const View& v, std::string_view expected) {
  fail("invalid type: " + describe(v) + ", expected " + std::string(expected), v.offset());
}
[[noreturn]] inline void fail_value(const View& v, std::string_view expected) {
  fail("invalid value: " + describe(v) + ", expected " + std::string(expected), v.offset());
}

// ---- field tables ----

enum class Presence {
  required,         // must be present and not null
  optional,         // std::optional member; missing or null is absent
  defaulted,        // missing keeps the struct's default; null is read like any value
  defaulted_null,   // missing or null keeps the struct's default
  positional,       // std::optional member; missing or null is absent in an object, but an array
                    // form must reach its position (null allowed)
};

template <class T>
struct Field {
  std::string_view key;
  Presence presence;
  bool write_null_when_absent = false;
  std::function<void(T&, const View&)> read;
  // Writes the member under key, or nothing when it is absent.
  std::function<void(const T&, OJson&, std::string_view)> write;
  // The same as text; a field without it is written through `write`.
  std::function<void(const T&, TextOut&, std::string_view)> write_text = {};
  // The member's TypeScript type; a field without it is any JSON value.
  std::string (*ts)(TsTypes&) = nullptr;
};

template <class T>
struct Table {
  std::string_view name;  // "ProxyNode": messages say "struct ProxyNode"
  std::vector<Field<T>> fields;
  bool deny_unknown = false;

  std::optional<std::size_t> find(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key == key) return i;
    return std::nullopt;
  }
};

template <class T, class = void>
struct Codec;

// A type is a record when record_table(const T*) finds its table.
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(record_table(static_cast<const T*>(nullptr)))>> : std::true_type {};

template <class T>
const Table<T>& table_of() {
  return record_table(static_cast<const T*>(nullptr));
}

// "T[]", in brackets when T is a union.
inline std::string ts_list(const std::string& item) {
  return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
}
// A member key as a TypeScript property name: quoted unless it is an identifier.
inline std::string ts_key(std::string_view key) {
  bool plain = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$')) plain = false;
  return plain ? std::string(key) : "\"" + std::string(key) + "\"";
}

// ---- scalar codecs ----

template <>
struct Codec<std::string> {
  static std::string expected() { return "a string"; }
  static std::string ts(TsTypes&) { return "string"; }
  // Copied out of a text tree, not taken: a buffer taken from the tree lies among the tree's own, and
  // records that kept those would pin a hole of freed tree between each two of them that the heap can
  // never give back (about 50 MB over a list of 25,000 nodes).
  static std::string read(const View& v) {
    if (v.kind() != View::Kind::String) fail_type(v, expected());
    return v.str();
  }
  static OJson write(const std::string& s) { return OJson(s); }
  static void write_text(const std::string& s, TextOut& p) { p.string(s); }
};

template <>
struct Codec<bool> {
  static std::string expected() { return "a boolean"; }
  static std::string ts(TsTypes&) { return "boolean"; }
  static bool read(const View& v) {
    if (v.kind() != View::Kind::Bool) fail_type(v, expected());
    return v.boolean();
  }
  static OJson write(bool b) { return OJson(b); }
  static void write_text(bool b, TextOut& p) { p.boolean(b); }
};

template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string expected() { return int_name<I>(); }
  static std::string ts(TsTypes&) { return "number"; }
  static I read(const View& v) {
    auto k = v.kind();
    if (k == View::Kind::UInt) {
      std::uint64_t u = v.u64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) fail_value(v, expected());
      return static_cast<I>(u);
    }
    if (k == View::Kind::Int) {
      std::int64_t i = v.i64();
      if constexpr (std::is_unsigned_v<I>) {
        fail_value(v, expected());
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) fail_value(v, expected());
        return static_cast<I>(i);
      }
    }
    fail_type(v, expected());
  }
  static OJson write(I i) { return OJson(i); }
  static void write_text(I i, TextOut& p) {
    if constexpr (std::is_unsigned_v<I>) p.unsigned_integer(i);
    else p.integer(i);
  }
};

template <>
struct Codec<double> {
  static std::string expected() { return "f64"; }
  static std::string ts(TsTypes&) { return "number"; }
  static double read(const View& v) {
    auto k = v.kind();
    if (k == View::Kind::UInt || k == View::Kind::Int || k == View::Kind::Float) return v.f64();
    fail_type(v, expected());
  }
  static OJson write(double d) { return OJson(d); }
  static void write_text(double d, TextOut& p) { p.real(d); }
};

template <>
struct Codec<JsonValue> {
  static std::string expected() { return "any valid JSON value"; }
  static std::string ts(TsTypes&) { return "JsonValue"; }
  static JsonValue read(const View& v) { return JsonValue(v.to_json()); }
  static OJson write(const JsonValue& j) { return to_ordered(j.get()); }
  static void write_text(const JsonValue& j, TextOut& p) { j.write(p); }  // a recipe's value unbuilt
};

template <class M>
struct Codec<std::optional<M>> {
  static std::string expected() { return "option"; }
  static std::string ts(TsTypes& out) { return Codec<M>::ts(out) + " | null"; }
  static std::optional<M> read(const View& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<M>::read(v);
  }
  static OJson write(const std::optional<M>& m) { return m ? Codec<M>::write(*m) : OJson(); }
  static void write_text(const std::optional<M>& m, TextOut& p) {
    if (m) Codec<M>::write_text(*m, p);
    else p.null();
  }
};

template <class M>
struct Codec<std::vector<M>> {
  static std::string expected() { return "a sequence"; }
  static std::string ts(TsTypes& out) { return ts_list(Codec<M>::ts(out)); }
  static std::vector<M> read(const View& v) {
    if (v.kind() != View::Kind::Array) fail_type(v, expected());
    v.enter();
    std::vector<M> out;
    std::size_t n = v.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Codec<M>::read(v.item(i)));
    return out;
  }
  static OJson write(const std::vector<M>& xs) {
    OJson a = OJson::array();
    for (const auto& x : xs) a.push_back(Codec<M>::write(x));
    return a;
  }
  static void write_text(const std::vector<M>& xs, TextOut& p) {
    p.begin_array();
    for (const auto& x : xs) {
      p.item();
      Codec<M>::write_text(x, p);
    }
    p.end_array();
  }
};

// Maps keep their keys sorted; a key repeated in text keeps its last value.
template <class M>
struct Codec<std::map<std::string, M>> {
  static std::string expected() { return "a map"; }
  static std::string ts(TsTypes& out) { return "Record<string, " + Codec<M>::ts(out) + ">"; }
  static std::map<std::string, M> read(const View& v) {
    if (v.kind() != View::Kind::Object) fail_type(v, expected());
    v.enter();
    std::map<std::string, M> out;
    v.for_each_member([&](std::string_view k, const View& m) { out[std::string(k)] = Codec<M>::read(m); });
    return out;
  }
  static OJson write(const std::map<std::string, M>& m) {
    OJson o = OJson::object();
    for (const auto& [k, x] : m) o[k] = Codec<M>::write(x);
    return o;
  }
  static void write_text(const std::map<std::string, M>& m, TextOut& p) {
    p.begin_object();
    for (const auto& [k, x] : m) {
      p.key(k);
      Codec<M>::write_text(x, p);
    }
    p.end_object();
  }
};

// String enums: enum_variants(const E*) returns the (text, value) pairs.
template <class E, class = void>
struct is_string_enum : std::false_type {};
template <class E>
struct is_string_enum<E, std::void_t<decltype(enum_variants(static_cast<const E*>(nullptr)))>> : std::true_type {};

std::string one_of(const std::vector<std::string_view>& names);

template <class E>
struct Codec<E, std::enable_if_t<is_string_enum<E>::value>> {
  static std::string expected() { return "variant identifier"; }
  static std::string ts(TsTypes&) {
    std::string out;
    for (const auto& [name, value] : enum_variants(static_cast<const E*>(nullptr)))
      out += (out.empty() ? "\"" : " | \"") + std::string(name) + "\"";
    return out;
  }
  static E read(const View& v) {
    if (v.kind() != View::Kind::String) fail_type(v, expected());
    std::vector<std::string_view> names;
    for (const auto& [name, value] : enum_variants(static_cast<const E*>(nullptr))) {
      if (v.str() == name) return value;
      names.push_back(name);
    }
    fail("unknown variant `" + v.str() + "`, " + one_of(names), v.offset());
  }
  static OJson write(E e) {
    for (const auto& [name, value] : enum_variants(static_cast<const E*>(nullptr)))
      if (value == e) return OJson(std::string(name));
    return OJson();
  }
  static void write_text(E e, TextOut& p) {
    for (const auto& [name, value] : enum_variants(static_cast<const E*>(nullptr)))
      if (value == e) return p.string(name);
    p.null();
  }
};

// ---- records ----

// Which fields an object gave; no allocation for the usual record sizes.
class Seen {
 public:
  explicit Seen(std::size_t n) {
    if (n > 64) more_.assign(n, 0);
  }
  bool test(std::size_t i) const { return more_.empty() ? (bits_ >> i) & 1u : more_[i] != 0; }
  void set(std::size_t i) {
    if (more_.empty()) bits_ |= std::uint64_t{1} << i;
    else more_[i] = 1;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<char> more_;
};

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  static std::string expected() { return "struct " + std::string(table_of<T>().name); }
  static std::string ts(TsTypes& out) {
    const Table<T>& t = table_of<T>();
    if (auto known = out.names.find(&t); known != out.names.end()) return known->second;
    std::string name(t.name);
    for (int n = 2; out.records.count(name); ++n) name = std::string(t.name) + std::to_string(n);
    // Named before its members are spelt, so that a record holding itself ends here.
    out.names[&t] = name;
    out.records[name];
    std::string body = "{\n";
    for (const auto& f : t.fields) {
      bool absent_ok = f.presence != Presence::required;
      bool null_ok = f.presence == Presence::optional || f.presence == Presence::positional ||
                     f.presence == Presence::defaulted_null;
      std::string type = f.ts ? f.ts(out) : "JsonValue";
      if (null_ok && !type.ends_with(" | null")) type += " | null";
      body += "  " + ts_key(f.key) + (absent_ok ? "?: " : ": ") + type + ";\n";
    }
    out.records[name] = body + "}";
    return name;
  }

  static T read(const View& v) {
    const Table<T>& t = table_of<T>();
    T out{};
    auto k = v.kind();
    if (k == View::Kind::Object) {
      v.enter();
      Seen seen(t.fields.size());
      v.for_each_member([&](std::string_view key, const View& m) {
        auto idx = t.find(key);
        if (!idx) {
          if (t.deny_unknown) {
            std::vector<std::string_view> names;
            for (const auto& f : t.fields) names.push_back(f.key);
            fail("unknown field `" + std::string(key) + "`, " + (names.empty() ? "there are no fields" : one_of(names)),
                 m.offset());
          }
          return;
        }
        if (seen.test(*idx)) fail("duplicate field `" + std::string(key) + "`", m.offset());
        seen.set(*idx);
        read_field(t.fields[*idx], out, m);
      });
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        if (!seen.test(i) && t.fields[i].presence == Presence::required)
          fail("missing field `" + std::string(t.fields[i].key) + "`", v.end_offset());
      }
      return out;
    }
    if (k == View::Kind::Array) {
      v.enter();
      std::size_t n = v.size(), nf = t.fields.size();
      for (std::size_t i = 0; i < n && i < nf; ++i) read_field(t.fields[i], out, v.item(i));
      for (std::size_t i = n; i < nf; ++i) {
        // The number is the position of the first required value that is missing.
        if (t.fields[i].presence == Presence::required || t.fields[i].presence == Presence::positional)
          fail("invalid length " + std::to_string(i) + ", expected " + expected() + " with " + std::to_string(nf) +
                   (nf == 1 ? " element" : " elements"),
               v.end_offset());
      }
      if (n > nf) {
        if (v.from_text()) fail("trailing characters", v.item(nf).offset());
        fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
      }
      return out;
    }
    fail_type(v, expected());
  }

  static OJson write(const T& r) {
    const Table<T>& t = table_of<T>();
    OJson o = OJson::object();
    for (const auto& f : t.fields) f.write(r, o, f.key);
    return o;
  }

  // over(key, p) may write a member of its own in place of the record's (key and value; true when it
  // did), so a writer can lay a few values over a record without copying it.
  static void write_text(const T& r, TextOut& p, const Overlay& over = {}) {
    const Table<T>& t = table_of<T>();
    p.begin_object();
    for (const auto& f : t.fields) {
      if (over && over(f.key, p)) continue;
      if (f.write_text) {
        f.write_text(r, p, f.key);
      } else {
        OJson o = OJson::object();
        f.write(r, o, f.key);
        for (auto it = o.begin(); it != o.end(); ++it) {
          p.key(it.key());
          p.json(it.value());
        }
      }
    }
    p.end_object();
  }

 private:
  static void read_field(const Field<T>& f, T& out, const View& m) {
    if (m.is_null() && (f.presence == Presence::optional || f.presence == Presence::defaulted_null ||
                        f.presence == Presence::positional))
      return;
    f.read(out, m);
  }
};

// ---- field constructors ----

template <class T, class M>
Field<T> required(std::string_view key, M T::*member) {
  return Field<T>{key, Presence::required, false,
                  [member](T& r, const View& v) { r.*member = Codec<M>::read(v); },
                  [member](const T& r, OJson& o, std::string_view k) { o[std::string(k)] = Codec<M>::write(r.*member); },
                  [member](const T& r, TextOut& p, std::string_view k) {
                    p.declared_key(k);
                    Codec<M>::write_text(r.*member, p);
                  },
                  [](TsTypes& out) { return Codec<M>::ts(out); }};
}

// An optional member; absent members are left out when written, or written as null.
template <class T, class M>
Field<T> optional(std::string_view key, std::optional<M> T::*member, bool write_null = false) {
  return Field<T>{key, Presence::optional, write_null,
                  [member](T& r, const View& v) { r.*member = Codec<M>::read(v); },
                  [member, write_null](const T& r, OJson& o, std::string_view k) {
                    if (r.*member) o[std::string(k)] = Codec<M>::write(*(r.*member));
                    else if (write_null) o[std::string(k)] = nullptr;
                  },
                  [member, write_null](const T& r, TextOut& p, std::string_view k) {
                    if (r.*member) {
                      p.declared_key(k);
                      Codec<M>::write_text(*(r.*member), p);
                    } else if (write_null) {
                      p.declared_key(k);
                      p.null();
                    }
                  },
                  [](TsTypes& out) { return Codec<M>::ts(out); }};
}

// Optional in the object form, but holding its place in the array form.
template <class T, class M>
Field<T> positional(std::string_view key, std::optional<M> T::*member, bool write_null = false) {
  Field<T> f = optional(key, member, write_null);
  f.presence = Presence::positional;
  return f;
}

template <class T, class M>
Field<T> defaulted(std::string_view key, M T::*member) {
  Field<T> f = required(key, member);
  f.presence = Presence::defaulted;
  return f;
}

template <class T, class M>
Field<T> defaulted_null(std::string_view key, M T::*member) {
  Field<T> f = required(key, member);
  f.presence = Presence::defaulted_null;
  return f;
}

// A flag that is written only when set; missing or null reads as unset.
template <class T>
Field<T> flag(std::string_view key, bool T::*member) {
  Field<T> f = defaulted_null(key, member);
  f.write = [member](const T& r, OJson& o, std::string_view k) {
    if (r.*member) o[std::string(k)] = true;
  };
  f.write_text = {};
  return f;
}

// A platform-sized count: a non-negative integer, its messages saying "usize".
template <class T>
Field<T> optional_usize(std::string_view key, std::optional<std::uint64_t> T::*member) {
  Field<T> f = optional(key, member);
  f.read = [member](T& r, const View& v) {
    if (v.kind() == View::Kind::UInt) {
      r.*member = v.u64();
      return;
    }
    if (v.kind() == View::Kind::Int) fail_value(v, "usize");
    fail_type(v, "usize");
  };
  return f;
}

// An optional JSON value that must be of one kind (an object, an array) when present.
template <class T>
Field<T> optional_json_of_kind(std::string_view key, std::optional<JsonValue> T::*member, View::Kind kind,
                               const char* expected) {
  Field<T> f = optional(key, member);
  f.read = [member, kind, expected](T& r, const View& v) {
    if (v.kind() != kind) fail_type(v, expected);
    r.*member = JsonValue(v.to_json());
  };
  return f;
}

// The fields of the record held in `member`, as fields of the outer record: a record whose members
// are another's (less the keys named in `skip`) followed by its own.
template <class Outer, class Inner>
std::vector<Field<Outer>> embedded(Inner Outer::*member, std::initializer_list<std::string_view> skip = {}) {
  std::vector<Field<Outer>> out;
  for (const Field<Inner>& f : table_of<Inner>().fields) {
    if (std::find(skip.begin(), skip.end(), f.key) != skip.end()) continue;
    Field<Outer> g{f.key, f.presence, f.write_null_when_absent};
    g.read = [read = f.read, member](Outer& r, const View& v) { read(r.*member, v); };
    g.write = [write = f.write, member](const Outer& r, OJson& o, std::string_view k) { write(r.*member, o, k); };
    if (f.write_text)
      g.write_text = [write = f.write_text, member](const Outer& r, TextOut& p, std::string_view k) {
        write(r.*member, p, k);
      };
    g.ts = f.ts;
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace zephlin::util::rec

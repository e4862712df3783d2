#pragma once
// The command table: each IPC command with its arguments (taken by the table, so bodies never parse
// their own), its execution mode and its handler. Command areas add their commands here.
//
// Include only in .cpp files. Arguments are read through the record API: each kind an argument takes
// is made available once (ZEPHLIN_RECORD in its record's .cpp, the plain kinds in util/record.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/state/services/app_handle.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/rec.hpp"
#include "util/record_text.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
}

namespace zephlin::commands {

// What a command answers: a JSON value, or an error text.
using Answer = util::Result<util::OJson>;
// An answer a command wrote as compact JSON text itself: a long one (tens of thousands of nodes) goes
// out without a tree built for it first.
struct AnswerText {
  std::string json;
};
// An AnswerText whose JSON has the shape of the record T: the listing declares T as the answer.
template <class T>
struct AnswerTextOf : AnswerText {};
// A record answer the table writes as compact text straight from the record: one that holds a whole
// document (tens of thousands of outbounds) is never copied into a tree first.
template <class T>
struct TextRecord {
  T record;
};

// "<what>不存在: <id>", the id cut to a readable length.
std::string not_found(std::string_view what, std::string_view id);
// Errors of one operation as one text ("a; b"), or nothing when there were none.
std::optional<std::string> joined_errors(const std::vector<std::string>& errors);

struct Payload {
  bool raw_bytes = false;  // the shell delivered a byte body
  util::Json value;        // normally an object of named arguments
};

struct Context {
  AppState* state = nullptr;  // null until the application state is managed
  AppHandle* app = nullptr;
};

enum class Mode { inline_call, task, blocking };

// Thrown while taking arguments; carries the full answer text.
struct ArgError {
  std::string message;
};

namespace arg {

struct State {};
struct App {};

// A named argument of kind T: std::string, bool, std::uint16_t (port), std::uint64_t (a count), util::Json (any value, null
// taken as null), std::vector<std::string>, a record or a list of records; std::optional<T> for the
// optional kinds (absent or null give none).
template <class T>
struct Named {
  std::string key;
};

inline State state() { return {}; }
inline App app() { return {}; }
template <class T>
Named<T> named(std::string key) {
  return Named<T>{std::move(key)};
}

}  // namespace arg

namespace detail {

inline std::string invalid_args(const std::string& key, const std::string& cmd, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + reason;
}

inline AppState& take(const arg::State&, Context& c, const Payload&, const std::string& cmd) {
  if (!c.state)
    throw ArgError{"state not managed for field `state` on command `" + cmd +
                   "`. You must call `.manage()` before using this command"};
  return *c.state;
}
inline AppHandle& take(const arg::App&, Context& c, const Payload&, const std::string&) { return *c.app; }

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
T take(const arg::Named<T>& a, Context&, const Payload& p, const std::string& cmd) {
  if (p.raw_bytes)
    throw ArgError{invalid_args(a.key, cmd,
                                "command " + cmd + " expected a value for key " + a.key +
                                    " but the IPC call used a bytes payload")};
  const util::Json* v = nullptr;
  if (p.value.is_object()) {
    auto it = p.value.find(a.key);
    if (it != p.value.end()) v = &*it;
  }
  if (!v) {
    if constexpr (is_optional<T>::value) {
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, util::Json>) {
      throw ArgError{invalid_args(a.key, cmd, "command " + cmd + " missing required key " + a.key)};
    } else {
      throw ArgError{invalid_args(a.key, cmd, "command " + cmd + " missing required key " + a.key)};
    }
  }
  if constexpr (std::is_same_v<T, util::Json>) {
    return *v;
  } else if constexpr (std::is_same_v<T, std::optional<util::Json>>) {
    if (v->is_null()) return std::nullopt;
    return *v;
  } else {
    auto r = util::rec::read_value<T>(*v);
    if (!r.ok()) throw ArgError{invalid_args(a.key, cmd, r.error())};
    return std::move(r).value();
  }
}

// The kind of a named argument as the command listing shows it; a record is "object" with its keys.
template <class T>
struct kind_of {
  static std::string name() {
    std::string keys;
    for (const auto& k : util::rec::member_keys<T>()) keys += (keys.empty() ? "" : " ") + k;
    return "object {" + keys + "}";
  }
  static std::string ts(util::rec::TsTypes& out) { return util::rec::ts_type<T>(out); }
};
template <>
struct kind_of<std::string> {
  static std::string name() { return "text"; }
  static std::string ts(util::rec::TsTypes&) { return "string"; }
};
template <>
struct kind_of<bool> {
  static std::string name() { return "boolean"; }
  static std::string ts(util::rec::TsTypes&) { return "boolean"; }
};
template <>
struct kind_of<std::uint16_t> {
  static std::string name() { return "port"; }
  static std::string ts(util::rec::TsTypes&) { return "number"; }
};
template <>
struct kind_of<std::uint64_t> {
  static std::string name() { return "count"; }
  static std::string ts(util::rec::TsTypes&) { return "number"; }
};
template <>
struct kind_of<util::Json> {
  static std::string name() { return "any"; }
  static std::string ts(util::rec::TsTypes&) { return "JsonValue"; }
};
template <>
struct kind_of<util::JsonValue> {
  static std::string name() { return "any"; }
  static std::string ts(util::rec::TsTypes&) { return "JsonValue"; }
};
template <class T>
struct kind_of<std::vector<T>> {
  static std::string name() { return "list of " + kind_of<T>::name(); }
  static std::string ts(util::rec::TsTypes& out) {
    std::string item = kind_of<T>::ts(out);
    return item.find(' ') == std::string::npos ? item + "[]" : "(" + item + ")[]";
  }
};
template <class T>
struct kind_of<std::optional<T>> {
  static std::string name() { return kind_of<T>::name(); }
  static std::string ts(util::rec::TsTypes& out) { return kind_of<T>::ts(out) + " | null"; }
};

// The record kind of a handler that answers util::Result<T> (T a record or a list of records).
template <class R>
struct answered_record {
  using type = void;
};
template <class T>
struct answered_record<util::Result<T>> {
  using type = T;
};
template <>
struct answered_record<Answer> {
  using type = void;
};
template <>
struct answered_record<util::Result<AnswerText>> {
  using type = void;
};

// The declared record of a handler that answers util::Result<AnswerTextOf<T>>.
template <class R>
struct text_of {
  using type = void;
};
template <class T>
struct text_of<util::Result<AnswerTextOf<T>>> {
  using type = T;
};

template <class R>
struct text_record : std::false_type {};
template <class T>
struct text_record<util::Result<TextRecord<T>>> : std::true_type {
  using type = T;
};

template <class A>
struct taken {
  using type = decltype(take(std::declval<const A&>(), std::declval<Context&>(), std::declval<const Payload&>(),
                             std::declval<const std::string&>()));
};

}  // namespace detail

class CommandTable {
 public:
  using Handler = std::function<Answer(Context&, const Payload&, const std::string& cmd)>;
  using TextHandler = std::function<util::Result<AnswerText>(Context&, const Payload&, const std::string& cmd)>;
  // A named argument as the command reads it.
  struct ArgInfo {
    std::string key;
    std::string kind;
    bool optional = false;
    // Its TypeScript type (records it names go into the TsTypes handed in).
    std::string (*ts)(util::rec::TsTypes&) = nullptr;
  };
  struct Entry {
    std::string name;
    Mode mode = Mode::inline_call;
    std::vector<ArgInfo> args;
    // For blocking commands: the prefix of the answer when the blocking stage fails.
    std::string failure_prefix;
    Handler handler;
    // Set instead of handler for a command that answers AnswerText.
    TextHandler text_handler;
    // The TypeScript type of the answer, for a handler that answers a record; else the answer is
    // JSON of no declared shape.
    std::string (*answer_ts)(util::rec::TsTypes&) = nullptr;
  };

  // fn receives the taken arguments in order: AppState& for arg::state(), AppHandle& for arg::app(),
  // the value for each named argument. It returns an Answer, a util::Result<AnswerText>, a
  // util::Result<T> of a record (or a plain kind) or a util::Status (answered as null).
  template <class F, class... Args>
  void add(std::string name, Mode mode, F fn, Args... args) {
    add_entry(std::move(name), mode, "", std::move(fn), std::move(args)...);
  }
  template <class F, class... Args>
  void add_blocking(std::string name, std::string failure_prefix, F fn, Args... args) {
    add_entry(std::move(name), Mode::blocking, std::move(failure_prefix), std::move(fn), std::move(args)...);
  }

  const Entry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  // Every command with its named arguments and mode, by name: {"name", "mode", "args": [{"key",
  // "kind", "optional"}]}.
  util::OJson describe() const;
  // What the page's generated command types are made from: {"commands": [{"name", "args": [{"key",
  // "optional", "type"}], "answer": type or null}], "records": {name: TypeScript interface body}}.
  util::OJson types() const;

 private:
  template <class F, class... Args>
  void add_entry(std::string name, Mode mode, std::string prefix, F fn, Args... args) {
    std::vector<ArgInfo> described;
    (describe_arg(described, args), ...);
    auto wants = std::make_tuple(std::move(args)...);
    Entry e;
    e.args = std::move(described);
    e.name = name;
    e.mode = mode;
    e.failure_prefix = std::move(prefix);
    auto call = [fn = std::move(fn), wants = std::move(wants)](Context& c, const Payload& p, const std::string& cmd) {
      return std::apply(
          [&](const auto&... want) {
            // Braced init keeps the arguments taken in declared order.
            std::tuple<typename detail::taken<std::decay_t<decltype(want)>>::type...> values{
                detail::take(want, c, p, cmd)...};
            return std::apply(fn, std::move(values));
          },
          wants);
    };
    using R = decltype(call(std::declval<Context&>(), std::declval<const Payload&>(), std::declval<const std::string&>()));
    using Record = typename detail::answered_record<R>::type;
    using TextOf = typename detail::text_of<R>::type;
    if constexpr (std::is_same_v<R, util::Result<AnswerText>>) {
      e.text_handler = std::move(call);
    } else if constexpr (!std::is_void_v<TextOf>) {
      // Written as text by the command; its shape is declared all the same.
      e.answer_ts = &detail::kind_of<TextOf>::ts;
      e.text_handler = [call = std::move(call)](Context& c, const Payload& p,
                                                const std::string& cmd) -> util::Result<AnswerText> {
        auto r = call(c, p, cmd);
        if (!r.ok()) return std::move(r).take_error();
        return AnswerText{std::move(r->json)};
      };
    } else if constexpr (detail::text_record<R>::value) {
      using T = typename detail::text_record<R>::type;
      e.answer_ts = &detail::kind_of<T>::ts;
      e.text_handler = [call = std::move(call)](Context& c, const Payload& p,
                                                const std::string& cmd) -> util::Result<AnswerText> {
        auto r = call(c, p, cmd);
        if (!r.ok()) return std::move(r).take_error();
        AnswerText out;
        util::rec::TextOut text(out.json, util::rec::TextOut::Layout::compact);
        util::rec::write_text(r->record, text);
        return out;
      };
    } else if constexpr (std::is_same_v<R, util::Status>) {
      // A command that only succeeds or fails answers null.
      e.answer_ts = [](util::rec::TsTypes&) { return std::string("null"); };
      e.handler = [call = std::move(call)](Context& c, const Payload& p, const std::string& cmd) -> Answer {
        auto s = call(c, p, cmd);
        if (!s.ok()) return s.take_error();
        return util::OJson();
      };
    } else if constexpr (!std::is_void_v<Record>) {
      // A record answer is written by the table, and its shape is part of the listing.
      e.answer_ts = &detail::kind_of<Record>::ts;
      e.handler = [call = std::move(call)](Context& c, const Payload& p, const std::string& cmd) -> Answer {
        auto r = call(c, p, cmd);
        if (!r.ok()) return std::move(r).take_error();
        return util::rec::write(*r);
      };
    } else
      e.handler = [call = std::move(call)](Context& c, const Payload& p, const std::string& cmd) -> Answer {
        return call(c, p, cmd);
      };
    insert(std::move(e));
  }
  void insert(Entry e);
  static void describe_arg(std::vector<ArgInfo>&, const arg::State&) {}
  static void describe_arg(std::vector<ArgInfo>&, const arg::App&) {}
  template <class T>
  static void describe_arg(std::vector<ArgInfo>& out, const arg::Named<T>& a) {
    out.push_back(ArgInfo{a.key, detail::kind_of<T>::name(), detail::is_optional<T>::value, &detail::kind_of<T>::ts});
  }

  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zephlin::commands

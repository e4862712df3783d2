/*
 * Keeps commands in a map by name and renders that map as two JSON listings: one with argument
 * kinds and execution modes, one with TypeScript types. Both listings walk the sorted names, so
 * their order does not depend on the hash map. Each fills plain structs local to this file, which
 * the record API then writes through the field tables below.
 */
#include "commands/table/command_table.hpp"
#include "commands/table/common_answers.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "util/record_define.hpp"

namespace zephlin::commands {

std::optional<std::string> joined_errors(const std::vector<std::string>& errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  // The separator depends on the text gathered so far: "a" and "b" give "a; b", while an empty
  // first error adds no leading separator.
  for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
  return text;
}

std::string not_found(std::string_view what, std::string_view id) {
  std::string s(what);
  s += "不存在: ";
  // The limit counts bytes, not characters; an id of 64 bytes or fewer is kept whole.
  s += id.substr(0, 64);
  return s;
}

void CommandTable::insert(Entry e) {
  // The name is copied first because e is handed over as an rvalue in the same call, while the
  // exception text still needs it. On a duplicate the entry registered first stays in the map.
  std::string name = e.name;
  if (!entries_.emplace(name, std::move(e)).second) throw std::logic_error("command registered twice: " + name);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  // The map is keyed by std::string, so the view is copied for the lookup. The returned pointer
  // survives later inserts, since an unordered_map does not move its elements when it rehashes.
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The table's own listings, as zephlin-invoke prints them.
struct ArgListing {
  std::string key;
  std::string kind;
  bool optional = false;
};
struct CommandListing {
  std::string name;
  std::string mode;
  std::vector<ArgListing> args;
};
struct ArgType {
  std::string key;
  bool optional = false;
  std::string type;
};
struct CommandType {
  std::string name;
  std::vector<ArgType> args;
  std::optional<std::string> answer;  // null: the handler answers no record
};
struct CommandTypes {
  std::vector<CommandType> commands;
  std::map<std::string, std::string> records;
};

namespace r = util::rec;
const r::Table<ArgListing>& record_table(const ArgListing*) {
  using R = ArgListing;
  static const r::Table<R> t{
      "ArgListing", {r::required("key", &R::key), r::required("kind", &R::kind), r::required("optional", &R::optional)}};
  return t;
}
const r::Table<CommandListing>& record_table(const CommandListing*) {
  using R = CommandListing;
  static const r::Table<R> t{
      "CommandListing", {r::required("name", &R::name), r::required("mode", &R::mode), r::required("args", &R::args)}};
  return t;
}
const r::Table<ArgType>& record_table(const ArgType*) {
  using R = ArgType;
  static const r::Table<R> t{
      "ArgType", {r::required("key", &R::key), r::required("optional", &R::optional), r::required("type", &R::type)}};
  return t;
}
const r::Table<CommandType>& record_table(const CommandType*) {
  using R = CommandType;
  static const r::Table<R> t{"CommandType", {r::required("name", &R::name), r::required("args", &R::args),
                                             r::optional("answer", &R::answer, true)}};
  return t;
}
const r::Table<CommandTypes>& record_table(const CommandTypes*) {
  using R = CommandTypes;
  static const r::Table<R> t{"CommandTypes",
                             {r::required("commands", &R::commands), r::required("records", &R::records)}};
  return t;
}

}  // namespace

util::OJson CommandTable::describe() const {
  std::vector<CommandListing> out;
  for (const auto& name : names()) {
    const Entry& e = entries_.at(name);
    CommandListing c{name, e.mode == Mode::inline_call ? "inline" : e.mode == Mode::task ? "task" : "blocking", {}};
    for (const auto& a : e.args) c.args.push_back(ArgListing{a.key, a.kind, a.optional});
    out.push_back(std::move(c));
  }
  return util::rec::write(out);
}

util::OJson CommandTable::types() const {
  // One collector is shared by all commands, so the records named by any argument or answer end up
  // in a single map.
  util::rec::TsTypes records;
  CommandTypes out;
  for (const auto& name : names()) {
    const Entry& e = entries_.at(name);
    CommandType c{name, {}, std::nullopt};
    for (const auto& a : e.args) c.args.push_back(ArgType{a.key, a.optional, a.ts(records)});
    // Without answer_ts the answer stays nullopt, which marks a command whose answer has no
    // declared shape.
    if (e.answer_ts) c.answer = e.answer_ts(records);
    out.commands.push_back(std::move(c));
  }
  // Moved out only after the loop, because each ts call may still add records.
  out.records = std::move(records.records);
  return util::rec::write(out);
}

}  // namespace zephlin::commands

#include "commands/table/command_table.hpp"
#include "commands/table/common_answers.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace zephlin::commands {

std::optional<std::string> joined_errors(const std::vector<std::string>& errors) {
  if (errors.empty()) return std::nullopt;
  std::string text;
  for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
  return text;
}

std::string not_found(std::string_view what, std::string_view id) {
  std::string s(what);
  s += "不存在: ";
  s += id.substr(0, 64);
  return s;
}

void CommandTable::insert(Entry e) {
  std::string name = e.name;
  if (!entries_.emplace(name, std::move(e)).second) throw std::logic_error("command registered twice: " + name);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

util::OJson CommandTable::describe() const {
  util::OJson out = util::OJson::array();
  for (const auto& name : names()) {
    const Entry& e = entries_.at(name);
    util::OJson c = util::OJson::object();
    c["name"] = name;
    c["mode"] = e.mode == Mode::inline_call ? "inline" : e.mode == Mode::task ? "task" : "blocking";
    util::OJson args = util::OJson::array();
    for (const auto& a : e.args) {
      util::OJson one = util::OJson::object();
      one["key"] = a.key;
      one["kind"] = a.kind;
      one["optional"] = a.optional;
      args.push_back(std::move(one));
    }
    c["args"] = std::move(args);
    out.push_back(std::move(c));
  }
  return out;
}

util::OJson CommandTable::types() const {
  util::rec::TsTypes records;
  util::OJson commands = util::OJson::array();
  for (const auto& name : names()) {
    util::OJson args = util::OJson::array();
    for (const auto& a : entries_.at(name).args) {
      util::OJson one = util::OJson::object();
      one["key"] = a.key;
      one["optional"] = a.optional;
      one["type"] = a.ts(records);
      args.push_back(std::move(one));
    }
    util::OJson c = util::OJson::object();
    c["name"] = name;
    c["args"] = std::move(args);
    auto answer = entries_.at(name).answer_ts;
    c["answer"] = answer ? util::OJson(answer(records)) : util::OJson(nullptr);
    commands.push_back(std::move(c));
  }
  util::OJson out = util::OJson::object();
  out["commands"] = std::move(commands);
  util::OJson bodies = util::OJson::object();
  for (const auto& [name, body] : records.records) bodies[name] = body;
  out["records"] = std::move(bodies);
  return out;
}

}  // namespace zephlin::commands

/*
 * Turns a JSON route rule into the row shown for it: label, value text, category, outbound name
 * and hit count. describe_rule takes the label from the first row of kListRows that applies, and
 * value_from supplies the text. For the hit count, rule_condition_set flattens the rule into
 * "key=value" strings, from which the lookup key is made. The name and hit tables come from the
 * caller, and nothing is kept between calls.
 */
#include "core/rules/rules/rule_description.hpp"

#include <nlohmann/json.hpp>

#include "util/json_member.hpp"

namespace zephlin {

// A string is returned as it is and an array is joined with ", ". Any other kind, a bare number
// included, gives the dash.
std::string rule_description_dash(const util::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      out += util::text_or(e, "?");
    }
    return out;
  }
  return "—";
}

}  // namespace zephlin

namespace zephlin::rules {
namespace {

// The order of the rows below is a precedence: a rule with both domain and port is labelled by its
// domain. A null label marks a row whose label describe_rule picks itself.
struct Row {
  const char* key;
  const char* label;
};

// Rows whose label and value tests are "the key holds an array".
const Row kListRows[] = {
    {"domain", "域名"},          {"domain_suffix", "域名后缀"},  {"domain_keyword", "域名关键词"},
    {"domain_regex", "域名正则"}, {"ip_cidr", "IP 段"},          {"rule_set", nullptr},
    {"inbound", "入站标签"},      {"network", nullptr},          {"port", "端口"},
    {"port_range", "端口范围"},   {"source_ip_cidr", "源 IP/网段"}, {"source_port", "源端口"},
    {"protocol", "协议"},         {"process_name", "进程名"},     {"process_path", "进程路径"},
    {"package_name", "Android App"},
};

// The members that count towards the hit key. The list is wider than the label rows: a rule with
// only ip_is_private has a condition here but is labelled "其它".
const char* const kConditionKeys[] = {
    "domain",      "domain_suffix",  "domain_keyword", "domain_regex", "ip_cidr",       "rule_set", "inbound",
    "network",     "port",           "port_range",     "source_ip_cidr", "source_port", "source_port_range",
    "protocol",    "process_name",   "process_path",   "package_name", "client_type",   "ip_is_private",
};

// The pointer leads into the object passed in, so it is valid only while that object lives
// unchanged. Null covers both a missing key and a value that is not an object.
const util::Json* member(const util::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// A tag without an entry in the name table is shown as the tag itself.
std::string rule_set_names_text(const util::Json& list, const NameTable& names) {
  std::string out;
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ", ";
    first = false;
    if (!e.is_string()) continue;
    const auto& tag = e.get_ref<const std::string&>();
    auto it = names.find(tag);
    out += it == names.end() ? tag : it->second;
  }
  return out;
}

// Both members must be there with the right kind, so callers may read the size of "rules" without
// checking again.
bool is_logical(const util::Json& rule) {
  const auto* mode = member(rule, "mode");
  const auto* subs = member(rule, "rules");
  return mode && mode->is_string() && subs && subs->is_array();
}

// The value text of the first row from `from` on whose value test holds.
std::optional<std::string> value_from(const util::Json& rule, std::size_t from, const NameTable& rs_names) {
  // Starting at a given row lets describe_rule skip a network member that is not a string and take
  // its text from a later row.
  for (std::size_t i = from; i < std::size(kListRows); ++i) {
    const Row& row = kListRows[i];
    const auto* v = member(rule, row.key);
    if (std::string_view(row.key) == "network") {
      if (v && v->is_string()) {
        std::string text = v->get<std::string>();
        if (const auto* port = member(rule, "port")) text += ":" + rule_description_dash(*port);
        return text;
      }
      continue;
    }
    if (!v || !v->is_array()) continue;
    if (std::string_view(row.key) == "rule_set") return rule_set_names_text(*v, rs_names);
    return rule_description_dash(*v);
  }
  if (is_logical(rule)) return std::to_string(member(rule, "rules")->size()) + " 条子条件";
  return std::nullopt;
}

}  // namespace

// Null, arrays and objects give nothing, so they add no entry to the condition set.
std::optional<std::string> condition_value_text(const util::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

void rule_condition_set(const util::Json& rule, std::set<std::string>& set) {
  if (!rule.is_object()) return;
  // A "mode" member marks a group: only its sub-rules are read, at any depth, and all end up in
  // one flat set. Nesting, order, repeats and the mode itself are therefore lost from the set.
  if (rule.contains("mode")) {
    if (const auto* subs = member(rule, "rules"); subs && subs->is_array())
      for (const auto& sub : *subs) rule_condition_set(sub, set);
    return;
  }
  for (const char* key : kConditionKeys) {
    const auto* v = member(rule, key);
    if (!v) continue;
    auto add = [&](const util::Json& one) {
      if (auto t = condition_value_text(one)) set.insert(std::string(key) + "=" + *t);
    };
    // A bare value and an array of one give the same entry: 443 and [443] under port both become
    // "port=443".
    if (v->is_array()) {
      for (const auto& e : *v) add(e);
    } else {
      add(*v);
    }
  }
}

util::Json describe_rule(const util::Json& rule, std::uint64_t index, const NameTable& rule_set_names,
                         const NameTable& group_names, const HitTable& hits) {
  // Starts from a copy so that the rule's other members stay in the row. The members assigned at
  // the end replace those of the same name.
  util::Json d = rule.is_object() ? rule : util::Json::object();

  std::string label = "其它";
  std::string pattern = "—";
  bool found = false;
  for (std::size_t i = 0; i < std::size(kListRows) && !found; ++i) {
    const Row& row = kListRows[i];
    const auto* v = member(rule, row.key);
    if (std::string_view(row.key) == "network") {
      if (!v) continue;
      // Present in any form names the row; only a string gives its value text.
      label = "网络端口";
      pattern = value_from(rule, v->is_string() ? i : i + 1, rule_set_names).value_or("—");
      found = true;
      continue;
    }
    if (!v || !v->is_array()) continue;
    // An empty rule_set array still ends the search, but under the general label.
    label = row.label ? row.label : (v->empty() ? "其它" : "规则集");
    pattern = value_from(rule, i, rule_set_names).value_or("—");
    found = true;
  }
  if (!found && is_logical(rule)) {
    label = "组合";
    pattern = std::to_string(member(rule, "rules")->size()) + " 条子条件";
  }

  const auto* source = member(rule, "source");
  const auto* outbound = member(rule, "outbound");
  std::string category = "proxy";
  std::optional<std::string> outbound_name;
  if (outbound && outbound->is_string()) {
    // The category is decided by the tag and not by the display name. A rule with another tag, or
    // with no outbound string, stays "proxy".
    const auto& tag = outbound->get_ref<const std::string&>();
    if (tag == "block") category = "block";
    if (tag == "direct") category = "direct";
    auto it = group_names.find(tag);
    outbound_name = it == group_names.end() ? tag : it->second;
  }

  std::set<std::string> conditions;
  rule_condition_set(rule, conditions);
  // The set is moved into the key and must not be read afterwards. A rule without an entry in the
  // table counts 0 hits.
  auto hit = hits.find(route_rule_hit_key(rule, std::move(conditions)));

  d["index"] = index;
  d["type"] = label;
  d["pattern"] = pattern;
  d["source"] = util::text_or(source, "其它");
  d["action"] = category;
  d["hits"] = hit == hits.end() ? 0 : hit->second;
  // The display name replaces the tag in the row only. The category and the hit key were taken
  // from the untouched rule.
  if (outbound_name) d["outbound"] = *outbound_name;
  return d;
}

}  // namespace zephlin::rules

/*
 * Builds JSON route rules from two sources: stored user rules and comma-separated rule lines. For
 * stored rules, user_rule_group filters them and picks the target, user_route_rule swaps rule-set
 * names for tags, and rule_to_route_rule places the conditions through condition_to_field.
 * Imported lines enter at convert_imported_rules, which hands AND lines to and_rule. rule_problem
 * judges a rule by the same condition table that the conversion uses, so both must change
 * together. Nothing is kept between calls but constant tables, and an empty optional from a
 * conversion means there is no rule to add.
 */
#include "core/rules/rules/route_rules.hpp"

#include <nlohmann/json.hpp>

#include "core/rules/rule_store/user_rule.hpp"
#include "util/text/ascii.hpp"
#include "util/text/unicode.hpp"
#include "util/validate.hpp"

namespace zephlin::rules {
namespace {

using util::Json;
namespace text = util::text;

// How the value text becomes JSON: list gives an array of one string, port an array of one number,
// flag the boolean true, and network_port splits "tcp:443" into the two members network and port.
enum class Kind { list, port, network_port, flag };

// The kernel name is the member written into the route rule. For network_port condition_to_field
// does not read it, as that kind writes two members under fixed names.
struct Field {
  const char* kernel;
  Kind kind;
};

// Accepts a condition type by its Chinese label or by its kernel name. The lookup is exact, so
// case and inner spaces count. The table is built once and then only read.
const std::map<std::string, Field>& condition_table() {
  static const std::map<std::string, Field> table = [] {
    std::map<std::string, Field> t;
    auto add = [&](std::initializer_list<const char*> names, Field f) {
      // emplace keeps the first entry when a name is added twice, so a later duplicate would be
      // ignored silently.
      for (const char* n : names) t.emplace(n, f);
    };
    add({"域名", "domain"}, {"domain", Kind::list});
    add({"域名后缀", "domain_suffix"}, {"domain_suffix", Kind::list});
    add({"域名关键词", "domain_keyword"}, {"domain_keyword", Kind::list});
    add({"域名正则", "domain_regex"}, {"domain_regex", Kind::list});
    add({"IP 地址/网段", "IP 段", "ip_cidr"}, {"ip_cidr", Kind::list});
    add({"源 IP/网段", "source_ip_cidr"}, {"source_ip_cidr", Kind::list});
    add({"端口", "port"}, {"port", Kind::port});
    add({"源端口", "source_port"}, {"source_port", Kind::port});
    add({"端口范围", "port_range"}, {"port_range", Kind::list});
    add({"网络端口"}, {"network", Kind::network_port});
    add({"协议", "protocol"}, {"protocol", Kind::list});
    add({"网络类型", "network"}, {"network", Kind::list});
    add({"入站标签", "inbound"}, {"inbound", Kind::list});
    add({"进程名", "process_name"}, {"process_name", Kind::list});
    add({"进程路径", "process_path"}, {"process_path", Kind::list});
    add({"Android App", "package_name"}, {"package_name", Kind::list});
    add({"Wi-Fi SSID", "wifi_ssid"}, {"wifi_ssid", Kind::list});
    add({"Wi-Fi BSSID", "wifi_bssid"}, {"wifi_bssid", Kind::list});
    add({"设备 MAC", "source_mac_address"}, {"source_mac_address", Kind::list});
    add({"设备主机名", "source_hostname"}, {"source_hostname", Kind::list});
    add({"规则集", "rule_set"}, {"rule_set", Kind::list});
    add({"私有 IP", "ip_is_private"}, {"ip_is_private", Kind::flag});
    return t;
  }();
  return table;
}

// Must list the same spellings as the rule_set line of the condition table. A spelling missing
// here would still convert, but its value would stay a display name and not become a tag.
bool is_rule_set_type(const std::string& type) { return type == "rule_set" || type == "规则集"; }

// An exact name anywhere in the list wins over a prefix match, hence the two passes. The second
// ignores case: "CN" finds "geosite-cn" or "geoip-cn", whichever comes first in the list. A
// reference that matches nothing comes back unchanged, so a value that is already a tag passes
// through.
std::string resolve_reference(const std::string& ref, const NameToTag& names) {
  for (const auto& [name, tag] : names)
    if (name == ref) return tag;
  const std::string l = text::to_lower(ref);
  for (const auto& [name, tag] : names) {
    const std::string key = text::to_lower(name);
    if (key == "geosite-" + l || key == "geoip-" + l) return tag;
  }
  return ref;
}

using util::text::ascii_iequals;

bool is_option(std::string_view part) { return ascii_iequals(part, "no-resolve") || ascii_iequals(part, "src"); }

// Empty pieces are kept: "a,,b" gives three pieces and an empty string gives one. The result
// therefore has at least one element, which convert_imported_rules relies on when it reads
// parts[0] and takes size() - 1.
std::vector<std::string> cut(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (true) {
    auto at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// Unicode white-space runs cut the text; empty pieces are dropped.
std::vector<std::string> tokens_of(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < s.size()) {
    std::string_view rest = s.substr(i);
    std::string_view trimmed = text::trim_start(rest);
    // A shorter trimmed view means white space begins at i. The difference in length is the whole
    // run in bytes, so the run is skipped in one step.
    if (trimmed.size() != rest.size()) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it collects the next
      // token.
      current.clear();
      i += rest.size() - trimmed.size();
      continue;
    }
    current += s[i++];
    // Keep whole UTF-8 sequences together so a multi-byte space is seen as one.
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) current += s[i++];
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Tokens are cut at white space only, so a comma between conditions stays on the word before it:
// "443," becomes "443".
std::string strip_trailing_commas(std::string s) {
  while (!s.empty() && s.back() == ',') s.pop_back();
  return s;
}

std::optional<long long> signed_number(const std::string& s) {
  if (auto n = util::text::parse_i64(s)) return *n;
  return std::nullopt;
}

// The "AND" line: only port and network conditions can be carried. A line with any other condition
// gives no rule, since a rule without it would match more than the line does.
std::optional<Json> and_rule(const std::vector<std::string>& parts, std::size_t p, const std::string& outbound) {
  // p is the index of the policy part. It is 0 when the line holds no more than the type and
  // options, which leaves no conditions to read.
  if (p == 0) return std::nullopt;
  std::string joined;
  // The line was cut at every comma, so the conditions between type and policy are joined again
  // first. "AND,NETWORK UDP, DST-PORT 443,DIRECT" gives the text "NETWORK UDP, DST-PORT 443" and
  // ends as network "udp" with port [443].
  for (std::size_t i = 1; i < p; ++i) {
    if (i > 1) joined += ',';
    joined += parts[i];
  }
  if (text::to_upper(joined).find("GEOIP,") != std::string::npos) return std::nullopt;
  auto tokens = tokens_of(joined);
  // Marks the tokens that the two passes below have understood. One token left unmarked rejects
  // the line at the end, so a new condition kind must mark both its keyword and its value.
  std::vector<bool> used(tokens.size(), false);
  Json ports = Json::array();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!ascii_iequals(tokens[i], "dst-port")) continue;
    used[i] = true;
    if (i + 1 >= tokens.size()) return std::nullopt;
    used[i + 1] = true;
    auto n = signed_number(strip_trailing_commas(tokens[i + 1]));
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    ports.push_back(*n);
    // Steps over the value, so that it is not looked at as a keyword.
    ++i;
  }
  std::optional<std::string> network;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!ascii_iequals(tokens[i], "network")) continue;
    used[i] = true;
    if (i + 1 >= tokens.size()) return std::nullopt;
    used[i + 1] = true;
    std::string word = text::to_lower(strip_trailing_commas(tokens[i + 1]));
    if (word != "tcp" && word != "udp") return std::nullopt;
    // One connection cannot be both tcp and udp, so two different words give no rule. The same
    // word twice is accepted.
    if (network && *network != word) return std::nullopt;
    network = word;
    ++i;
  }
  for (bool u : used)
    if (!u) return std::nullopt;
  // Reached with no tokens at all, as in "AND,DIRECT". Without this the rule would hold an
  // outbound and no condition.
  if (ports.empty() && !network) return std::nullopt;
  Json rule = {{"action", "route"}, {"outbound", outbound}};
  if (!ports.empty()) rule["port"] = std::move(ports);
  if (network) rule["network"] = *network;
  return rule;
}

}  // namespace

// Returns nothing for "", "+", "0", "65536" and text with spaces, so callers trim first where
// spaces may occur. Leading zeros are accepted: "+0080" gives 80.
std::optional<std::uint16_t> port_number(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  unsigned long v = 0;
  for (char c : t) {
    v = v * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit: v is at most 65535 before the next multiplication, so a digit
    // string of any length cannot overflow it.
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

namespace {
// A list of one value, without the copy an initializer list makes.
template <class T>
Json list_of_one(T&& v) {
  Json list = Json::array();
  list.get_ref<Json::array_t&>().emplace_back(std::forward<T>(v));
  return list;
}
}  // namespace

// Reports nothing back: when the type is unknown or the value does not fit, the rule is left as it
// was. Callers find out by checking whether the object grew. A member that is already there is
// overwritten, not extended.
void condition_to_field(Json& rule, const std::string& type, const std::string& value) {
  const auto& table = condition_table();
  auto it = table.find(type);
  if (it == table.end()) return;
  const Field& f = it->second;
  switch (f.kind) {
    case Kind::list:
      rule[f.kernel] = list_of_one(value);
      return;
    case Kind::port:
      if (auto n = port_number(value)) rule[f.kernel] = list_of_one(*n);
      return;
    case Kind::flag:
      // Any other text, "false" included, writes no member at all.
      if (value == "true") rule[f.kernel] = true;
      return;
    case Kind::network_port: {
      // Cuts at the first colon, and each half is written on its own: "tcp:443" gives both
      // members, "tcp:" only the network and ":443" only the port.
      auto colon = value.find(':');
      if (colon == std::string::npos) return;
      std::string network(text::trim(std::string_view(value).substr(0, colon)));
      if (!network.empty()) rule["network"] = network;
      if (auto n = port_number(text::trim(std::string_view(value).substr(colon + 1))))
        rule["port"] = Json::array({*n});
      return;
    }
  }
}

namespace {

// Returns the message for the first fault found, or nothing when the condition can be stored. The
// where prefix, such as "conditions[0].", goes in front of the field name so the message points at
// the right entry.
std::optional<std::string> condition_problem(const std::string& where, const std::string& type,
                                             const std::string& raw) {
  namespace v = util::validate;
  auto it = condition_table().find(type);
  if (it == condition_table().end()) return where + "type 不是已知的条件类型: " + type.substr(0, 64);
  if (auto p = v::non_empty(where + "value", raw, v::kValueText)) return p;
  // Trimmed just as plain_route_rule trims it, so the checks see the text that the conversion will
  // use.
  const std::string value(text::trim(raw));
  const std::string field = where + "value";
  const std::string kernel = it->second.kernel;
  if (kernel == "ip_cidr" || kernel == "source_ip_cidr") return v::cidr(field, value);
  if (kernel == "domain") return v::domain(field, value);
  if (kernel == "domain_suffix") return v::domain(field, value, true);
  if (it->second.kind == Kind::port && !port_number(value)) return field + " 必须在 1-65535 之间";
  if (it->second.kind == Kind::flag && value != "true") return field + " 必须是 true";
  // Stricter than condition_to_field, which would keep the network half of "tcp:" and drop the
  // port without a word.
  if (it->second.kind == Kind::network_port) {
    auto colon = value.find(':');
    if (colon == std::string::npos || !port_number(text::trim(std::string_view(value).substr(colon + 1))))
      return field + " 必须写成 网络:端口";
  }
  return std::nullopt;
}

}  // namespace

// Stops at the first problem, so a rule with several faults reports one at a time. The fields of
// the rule itself are checked before its conditions.
std::optional<std::string> rule_problem(const UserRule& rule) {
  namespace v = util::validate;
  if (auto p = v::text("id", rule.id, v::kIdText)) return p;
  if (auto p = v::first({v::text("createdAt", rule.createdAt, v::kStampText),
                         v::text("updatedAt", rule.updatedAt, v::kStampText)}))
    return p;
  if (rule.name)
    if (auto p = v::text("name", *rule.name)) return p;
  if (rule.action)
    if (auto p = v::one_of("action", *rule.action, {"proxy", "direct", "block", "reject"})) return p;
  if (rule.logic)
    if (auto p = v::one_of("logic", *rule.logic, {"and", "or"})) return p;
  // These optional texts share one limit and one field name, so the message does not tell which of
  // them failed.
  for (const auto* f : {&rule.outbound, &rule.ruleSetId, &rule.strategyId, &rule.source, &rule.sourceTemplateId,
                        &rule.sourceSubscriptionId, &rule.sourceSubscriptionName})
    if (*f)
      if (auto p = v::text("rule", **f)) return p;
  // Follows the choice plain_route_rule makes: with no conditions the rule's own type and value
  // count, and with one or more only the conditions do. In the latter case the rule's own pair is
  // not checked.
  const bool own = !rule.conditions || rule.conditions->size() < 2;
  if (rule.conditions && rule.conditions->size() == 1)
    return condition_problem("conditions[0].", (*rule.conditions)[0].type, (*rule.conditions)[0].value);
  if (own) return condition_problem("", rule.type, rule.value);
  for (std::size_t i = 0; i < rule.conditions->size(); ++i) {
    const auto& c = (*rule.conditions)[i];
    if (auto p = condition_problem("conditions[" + std::to_string(i) + "].", c.type, c.value)) return p;
  }
  return std::nullopt;
}

namespace {
std::optional<Json> plain_route_rule(const UserRule& rule, const std::string& outbound) {
  // Placed member by member: an initializer list would build a pair array for each member first.
  Json out = Json::object();
  out.get_ref<Json::object_t&>().emplace("action", "route");
  out.get_ref<Json::object_t&>().emplace("outbound", outbound);
  // An empty list with static lifetime, so the reference below can stand for absent conditions
  // without copying a present list.
  static const std::vector<RuleCondition> kNone;
  const std::vector<RuleCondition>& conditions = rule.conditions ? *rule.conditions : kNone;
  if (conditions.size() <= 1) {
    const std::string& type = conditions.empty() ? rule.type : conditions[0].type;
    const std::string value(text::trim(conditions.empty() ? rule.value : conditions[0].value));
    if (value.empty()) return std::nullopt;
    // condition_to_field gives no result, so growth is the only sign that a condition was written.
    // This works because no entry in the condition table writes to action or outbound, which are
    // already there.
    const auto before = out.size();
    condition_to_field(out, type, value);
    if (out.size() == before) return std::nullopt;
    return out;
  }
  std::vector<Json> subs;
  // Blank values and conditions that write no member are left out, so the count that decides the
  // rule's shape is taken from subs and not from the stored list.
  for (const auto& c : conditions) {
    const std::string value(text::trim(c.value));
    if (value.empty()) continue;
    Json sub = Json::object();
    condition_to_field(sub, c.type, value);
    if (!sub.empty()) subs.push_back(std::move(sub));
  }
  if (subs.empty()) return std::nullopt;
  // A single remaining condition needs no logical wrapper. All its members are copied, since a
  // network_port condition may have written two.
  if (subs.size() == 1) {
    for (auto it = subs[0].begin(); it != subs[0].end(); ++it) out[it.key()] = it.value();
    return out;
  }
  out["type"] = "logical";
  // A missing logic, or any word but "and", means "or".
  out["mode"] = rule.logic && *rule.logic == "and" ? "and" : "or";
  out["rules"] = std::move(subs);
  return out;
}
}  // namespace

// The invert flag goes on the outermost object, so a logical rule is inverted as a whole and not
// condition by condition. An absent flag compares unequal to true and adds nothing.
std::optional<Json> rule_to_route_rule(const UserRule& rule, const std::string& outbound) {
  auto out = plain_route_rule(rule, outbound);
  if (out && rule.invert == true) (*out)["invert"] = true;
  return out;
}

// Works on a copy and keeps order and count. Conditions of other types pass through untouched.
std::vector<RuleCondition> map_rule_set_conditions(const std::vector<RuleCondition>& conditions,
                                                   const NameToTag& names) {
  std::vector<RuleCondition> out = conditions;
  for (auto& c : out)
    if (is_rule_set_type(c.type)) c.value = resolve_reference(c.value, names);
  return out;
}

// Resolves both the rule's own value and its conditions, whichever of them the conversion goes on
// to use. The stored rule keeps its display names.
UserRule ruleset_ref_names(const UserRule& rule, const NameToTag& names) {
  UserRule copy = rule;
  if (is_rule_set_type(copy.type)) copy.value = resolve_reference(copy.value, names);
  if (copy.conditions) copy.conditions = map_rule_set_conditions(*copy.conditions, names);
  return copy;
}

std::optional<Json> user_route_rule(const UserRule& rule, const NameToTag& names, const std::string& proxy_tag) {
  // Only a rule that names rule sets needs the renamed copy.
  bool names_sets = is_rule_set_type(rule.type);
  if (rule.conditions)
    for (const RuleCondition& c : *rule.conditions) names_sets = names_sets || is_rule_set_type(c.type);
  auto r = names_sets ? rule_to_route_rule(ruleset_ref_names(rule, names), proxy_tag)
                      : rule_to_route_rule(rule, proxy_tag);
  // Set here and not in rule_to_route_rule, so a caller of that function gets a rule without an
  // id.
  if (r) (*r)["id"] = rule.id;
  return r;
}

// Rules that cannot be converted are skipped, so the result may be shorter than the input and its
// positions do not match those of the stored list.
std::vector<Json> user_rule_group(const std::vector<UserRule>& rules, const std::set<std::string>& classifiers,
                                  const NameToTag& names, const std::string& proxy_tag) {
  std::vector<Json> out;
  for (const auto& r : rules) {
    if (!r.action || classifiers.count(r.id)) continue;
    // An absent enabled flag counts as switched on.
    if (r.enabled && !*r.enabled) continue;
    const std::string& a = *r.action;
    // "reject" and "block" share one target. Any action other than these and "direct" goes to
    // proxy_tag.
    const std::string target = a == "block" || a == "reject" ? "block" : a == "direct" ? "direct" : proxy_tag;
    if (auto rule = user_route_rule(r, names, target)) out.push_back(std::move(*rule));
  }
  return out;
}

// A name without an alias comes back unchanged, so callers need not check first.
std::string geosite_alias(const std::string& name) {
  static const std::map<std::string, std::string> aliases = {{"apple-cn", "apple"},
                                                             {"google-cn", "google"},
                                                             {"facebook-cn", "facebook"},
                                                             {"telegram-cn", "telegram"},
                                                             {"microsoft-cn", "microsoft"}};
  auto it = aliases.find(name);
  return it == aliases.end() ? name : it->second;
}

std::optional<Json> convert_imported_rules(const std::string& line, const std::map<std::string, std::string>& policies,
                                           const std::map<std::string, std::string>& providers,
                                           const std::string& default_outbound, RuleSetRequests& requests) {
  const auto parts = cut(line, ',');
  const std::string type = text::to_upper(parts[0]);

  std::size_t p = parts.size() - 1;
  while (p >= 2 && is_option(parts[p])) --p;
  if (p == 1 && is_option(parts[1])) p = 0;
  const std::string& policy = parts[p];
  bool src = false;
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (ascii_iequals(parts[i], "src")) src = true;

  std::string outbound;
  // The fixed words are compared first and with exact case, so an entry of the same name in
  // policies cannot replace them. An unknown policy does not drop the line but sends it to the
  // default outbound.
  if (policy == "DIRECT") {
    outbound = "direct";
  } else if (policy == "REJECT" || policy == "REJECT-DROP") {
    outbound = "block";
  } else if (auto it = policies.find(policy); it != policies.end()) {
    outbound = it->second;
  } else {
    outbound = default_outbound;
  }

  // Must come before the code below, which takes parts[1] as the whole value. The conditions of an
  // AND line can spread over several parts.
  if (type == "AND") return and_rule(parts, p, outbound);
  if (parts.size() < 2) return std::nullopt;
  const std::string& value = parts[1];
  Json rule = {{"action", "route"}, {"outbound", outbound}};
  if (type == "DOMAIN" || type == "DOMAIN-SUFFIX" || type == "DOMAIN-KEYWORD" || type == "PROCESS-NAME") {
    static const std::map<std::string, const char*> fields = {{"DOMAIN", "domain"},
                                                              {"DOMAIN-SUFFIX", "domain_suffix"},
                                                              {"DOMAIN-KEYWORD", "domain_keyword"},
                                                              {"PROCESS-NAME", "process_name"}};
    // at() cannot throw here because the condition above admits just the four names in the map. A
    // type added to one must be added to the other.
    rule[fields.at(type)] = Json::array({value});
    return rule;
  }
  if (type == "IP-CIDR" || type == "IP-CIDR6") {
    // The src option turns the same range into a match on the source address.
    rule[src ? "source_ip_cidr" : "ip_cidr"] = Json::array({std::string(text::trim(value))});
    return rule;
  }
  if (type == "GEOIP") {
    const std::string code = text::to_lower(value);
    if (code == "lan") {  // the private ranges, which the kernel matches itself
      rule["ip_is_private"] = true;
      return rule;
    }
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (code.size() != 2 || !letter(code[0]) || !letter(code[1])) return std::nullopt;
    // Written only after the code has passed the check, so a refused line leaves no request
    // behind. The map is keyed by tag, so many lines with the same code make one request.
    requests["geoip_" + code] = Json{{"file_stem", "geoip-" + code}, {"tag", "geoip_" + code}};
    rule["rule_set"] = Json::array({"geoip_" + code});
    return rule;
  }
  if (type == "GEOSITE") {
    const std::string name = text::to_lower(value);
    if (name == "private") {
      rule["domain_suffix"] = Json::array({"localhost", "local", "lan", "home"});
      return rule;
    }
    if (name.empty()) return std::nullopt;
    // The name goes into a file stem and a tag, so only ASCII letters, digits and hyphens pass. A
    // name such as "geolocation-!cn" gives no rule.
    for (char c : name) {
      const bool ok = c == '-' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!ok) return std::nullopt;
    }
    // The alias changes only the file that is asked for. "google-cn" requests geosite-google but
    // keeps the tag geosite_google-cn, the same tag the rule refers to below.
    requests["geosite_" + name] = Json{{"file_stem", "geosite-" + geosite_alias(name)}, {"tag", "geosite_" + name}};
    rule["rule_set"] = Json::array({"geosite_" + name});
    return rule;
  }
  if (type == "RULE-SET") {
    auto it = providers.find(value);
    // A rule may only name a set whose tag is known, so a provider missing from the map drops the
    // line.
    if (providers.empty() || it == providers.end()) return std::nullopt;
    rule["rule_set"] = Json::array({it->second});
    return rule;
  }
  // Types not handled above, such as MATCH, give no rule.
  return std::nullopt;
}

}  // namespace zephlin::rules

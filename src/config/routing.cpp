/*
 * Turns stored rule sets and route rules into the JSON the kernel loads. rule_set_catalog adds the
 * well-known sets that rules or strategies name to the stored ones, and declare_rule_sets turns
 * such a catalog into one entry per tag, with an inline placeholder where no file can be used.
 * normalize_rules prunes references to tags outside the set it is given, so that set has to be
 * complete before the call. The take functions split a base rule array into groups by action.
 * merge_route_options and kernel_takes_rule both read the per-action tables in action_fields, so a
 * field added there is accepted by both.
 */
#include "config/routing.hpp"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "config/dns.hpp"
#include "config/effective.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "util/file_name.hpp"
#include "util/json_member.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::config::effective {
namespace {
using util::Json;
using namespace std::string_view_literals;
namespace fs = std::filesystem;

// Well-known public sets a rule may name without the user having stored them.
constexpr const char* kKnownRuleSets[] = {
    "GeoSite-Google",    "GeoSite-YouTube", "GeoSite-Netflix",   "GeoSite-Twitter",          "GeoSite-Facebook",
    "GeoSite-Instagram", "GeoSite-Telegram", "GeoSite-GitHub",   "GeoSite-Microsoft",        "GeoSite-Apple",
    "GeoSite-Amazon",    "GeoSite-Disney",  "GeoSite-OpenAI",    "GeoSite-CN",               "GeoSite-Category-Ads-All",
    "GeoSite-Private",   "GeoSite-GFW",     "GeoSite-AI",        "GeoIP-CN",                 "GeoIP-HK",
    "GeoIP-TW",          "GeoIP-JP",        "GeoIP-US",          "GeoIP-KR",                 "GeoIP-SG",
    "GeoIP-DE",          "GeoIP-UK",        "GeoIP-Private"};




// Sort key of the catalog. Built-in is tested first, so a built-in entry carrying a source id
// still ranks 0. Names resolve to the first entry after sorting, so this order also decides which
// of two sets with the same name a rule gets.
int rank(const RuleSetEntry& e) {
  if (e.builtin) return 0;
  if (!e.sourceTemplateId && !e.sourceSubscriptionId) return 1;
  return 2;
}

std::map<std::string, std::string> item_tags(const std::string& prefix, const std::string& template_id,
                                             const std::vector<template_store::LayerEntry>& items) {
  std::map<std::string, std::string> out;
  std::size_t n = 0;
  for (const auto& item : items) {
    if (item.name) out[*item.name] = prefix + template_id + "_" + std::to_string(n);
    // Counts unnamed items too, so the number stays the item's position: named, unnamed, named
    // gives the suffixes _0 and _2.
    ++n;
  }
  return out;
}

// The path is passed through utf8_lossy because a file-system path may hold invalid UTF-8, on
// which nlohmann's dump throws by default.
Json local_entry(const std::string& tag, const std::string& format, const fs::path& path) {
  return Json{{"type", "local"}, {"tag", tag}, {"format", format}, {"path", util::text::utf8_lossy(path.string())}};
}

// ---- what the kernel takes in a rule ----

bool ip_prefix_ok(const std::string& e) {
  const auto slash = e.find('/');
  const std::string addr = slash == std::string::npos ? e : e.substr(0, slash);
  // 16 bytes hold an IPv6 address, the larger of the two families tried.
  unsigned char buf[16];
  int width = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) width = 32;
  else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) width = 128;
  else return false;
  // A bare address without a prefix length is accepted.
  if (slash == std::string::npos) return true;
  const std::string bits = e.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(bits) <= width;
}

// Needs a colon, but either side may be left empty, so "1000:" and ":2000" pass. A second colon
// ends up in the right half and fails its digit test, as in "1:2:3".
bool port_range_ok(const std::string& r) {
  const auto colon = r.find(':');
  if (colon == std::string::npos) return false;
  auto num = [](const std::string& s) {
    if (s.empty()) return true;
    // At most five digits keeps stoi within int; the comparison then refuses values such as 70000.
    if (s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoi(s) <= 65535;
  };
  return num(r.substr(0, colon)) && num(r.substr(colon + 1));
}

// "1000-2000" as the user may write it becomes the kernel's "1000:2000".
std::string port_range_form(std::string r) {
  const auto dash = r.find('-');
  // Only text with exactly one dash and no colon is rewritten. Anything else comes back unchanged
  // for port_range_ok to judge: "1-2-3" stays as it is and is refused there for lack of a colon.
  if (r.find(':') == std::string::npos && dash != std::string::npos && r.find('-', dash + 1) == std::string::npos)
    r[dash] = ':';
  return r;
}

// Calls f on the text, or on each text of the list; false as soon as f says false.
template <class F>
bool all_texts(const Json& v, F f) {
  if (v.is_string()) return f(v.get_ref<const std::string&>());
  if (v.is_array())
    for (const Json& e : v)
      if (e.is_string() && !f(e.get_ref<const std::string&>())) return false;
  // An empty list, or a value that is neither text nor list, passes without f being called.
  return true;
}

// Compiles the pattern only to learn whether RE2 accepts it, so lookaround and backreferences are
// refused. Logging is off because the caller reports the failure itself.
bool regex_ok(const std::string& r) {
  RE2::Options opt;
  opt.set_log_errors(false);
  return RE2(r, opt).ok();
}

// The value checks the kernel makes when it loads a rule: non-empty domains, regexes that compile,
// address prefixes and port ranges it can read. `why` names the first bad item.
util::Status items_ok(const Json& rule) {
  // The checked members in the order they are checked, found in one pass over the rule.
  static constexpr std::string_view kChecked[] = {"domain",     "domain_suffix",  "domain_regex",
                                                  "process_path_regex", "ip_cidr", "source_ip_cidr",
                                                  "port_range", "source_port_range", "rules"};
  constexpr std::size_t kCount = std::size(kChecked);
  // found[i] belongs to kChecked[i], and the checks below address slots by number, so reordering
  // the names means renumbering those loops as well.
  const Json* found[kCount] = {};
  bool any = false;
  if (rule.is_object())
    for (auto it = rule.begin(); it != rule.end(); ++it) {
      const std::string_view k = it.key();
      for (std::size_t i = 0; i < kCount; ++i)
        if (k == kChecked[i]) {
          found[i] = &*it;
          any = true;
          break;
        }
    }
  if (!any) return {};
  std::string why;
  auto check = [&](std::size_t slot, auto ok, bool quote_empty) {
    if (!found[slot]) return true;
    return all_texts(*found[slot], [&](const std::string& item) {
      if (ok(item)) return true;
      why = std::string(kChecked[slot]) + " " + (quote_empty ? std::string("\"\"") : item);
      return false;
    });
  };
  auto not_empty = [](const std::string& d) { return !d.empty(); };
  // The slot pairs run as domains, regexes, address prefixes, then port ranges; with several bad
  // items, this order decides which one is reported.
  for (std::size_t slot : {0, 1})
    if (!check(slot, not_empty, true)) return util::err(std::move(why));
  for (std::size_t slot : {2, 3})
    if (!check(slot, regex_ok, false)) return util::err(std::move(why));
  for (std::size_t slot : {4, 5})
    if (!check(slot, ip_prefix_ok, false)) return util::err(std::move(why));
  for (std::size_t slot : {6, 7})
    if (!check(slot, port_range_ok, false)) return util::err(std::move(why));
  // Sub-rules come last and recursively, so a nested rule fails the whole rule with its own
  // reason.
  if (const Json* subs = found[8]; subs && subs->is_array())
    for (const Json& sub : *subs)
      if (sub.is_object())
        if (auto st = items_ok(sub); !st.ok()) return st;
  return {};
}

util::Status converted_loadable_text(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return util::err("转换结果不是 JSON 对象");
  // operator[] on this non-const object yields null for a missing "rules", which the array test
  // then refuses like an empty list.
  const Json& rules = (*parsed)["rules"];
  if (!rules.is_array() || rules.empty()) return util::err("没有可用的规则");
  for (const Json& r : rules) {
    // One empty or non-object rule refuses the whole text, even when the other rules are fine.
    if (!r.is_object() || r.empty()) return util::err("没有可用的规则");
    if (auto st = items_ok(r); !st.ok()) return st;
  }
  return {};
}

// The JSON kinds an action field may have. A duration is checked only for being text; its content
// is not parsed.
enum class Kind { str, u16, boolean, duration, integer };

bool kind_ok(const Json& v, Kind k) {
  switch (k) {
    case Kind::str:
    case Kind::duration: return v.is_string();
    case Kind::boolean: return v.is_boolean();
    case Kind::integer: return v.is_number_integer();
    case Kind::u16:
      // Both number forms are tested because nlohmann stores a parsed non-negative number as
      // unsigned, but a value built from a C++ int as signed.
      return (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) ||
             (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535);
  }
  return false;
}

using Fields = std::map<std::string, Kind, std::less<>>;

// The fields of an action the kernel reads besides "action" itself.
const Fields& action_fields(std::string_view action) {
  // The tables are built once, on first use, and handed out by reference, so callers may keep the
  // reference but must not expect a table per call.
  static const Fields route_options = {
      {"override_address", Kind::str},  {"override_port", Kind::u16},   {"network_strategy", Kind::str},
      {"fallback_delay", Kind::duration}, {"udp_disable_domain_unmapping", Kind::boolean},
      {"udp_connect", Kind::boolean},   {"udp_timeout", Kind::duration}, {"tls_fragment", Kind::boolean},
      {"tls_fragment_fallback_delay", Kind::duration}, {"tls_record_fragment", Kind::boolean}};
  // Everything route-options takes plus "outbound", so a new shared option belongs in
  // route_options only.
  static const Fields route = [] {
    Fields f = route_options;
    f.emplace("outbound", Kind::str);
    return f;
  }();
  static const Fields reject = {{"method", Kind::str}, {"no_drop", Kind::boolean}};
  static const Fields sniff = {{"sniffer", Kind::str}, {"timeout", Kind::duration}};
  static const Fields resolve = {{"server", Kind::str}, {"strategy", Kind::str}, {"disable_cache", Kind::boolean},
                                 {"rewrite_ttl", Kind::integer}, {"client_subnet", Kind::str}};
  // Answer for any action not listed below, and for the empty name takes_matcher passes for
  // sub-rules: no extra fields at all.
  static const Fields none;
  if (action == "route" || action == "bypass") return route;
  if (action == "route-options") return route_options;
  if (action == "reject") return reject;
  if (action == "sniff") return sniff;
  if (action == "resolve") return resolve;
  return none;
}

// A missing or non-text action counts as "route". The view may point into the rule's own string,
// so it must not be used after "action" changes or the rule goes away.
std::string_view action_of(const Json& rule) {
  if (auto a = rule.find("action"); a != rule.end() && a->is_string()) return a->get_ref<const std::string&>();
  return "route";
}

// The conditions a non-logical rule may hold at any depth; takes_matcher refuses a key found
// neither here nor among the action's fields. The views point at string literals, so they stay
// valid for the whole run.
const std::unordered_set<std::string_view>& matcher_keys() {
  static const std::unordered_set<std::string_view> k = {
      "network", "domain", "domain_suffix", "domain_keyword", "domain_regex", "source_ip_cidr", "ip_cidr",
      "source_port", "source_port_range", "port", "port_range", "process_name", "process_path",
      "process_path_regex", "package_name", "network_type", "network_is_expensive", "network_is_constrained",
      "wifi_ssid", "wifi_bssid", "network_interface_address", "default_interface_address", "invert", "inbound",
      "ip_version", "auth_user", "protocol", "client", "ip_is_private", "source_ip_is_private", "user", "user_id",
      "clash_mode", "interface_address", "preferred_by", "rule_set", "rule_set_ip_cidr_match_source",
      "rule_set_ip_cidr_accept_empty", "query_type"};
  return k;
}

// The kernel documents two network words, "tcp" and "udp"; the value is written lower case with only
// those. A rule naming no other network is refused whole, since dropping its network would widen it.
util::Status kernel_networks(Json& value) {
  Json kept = Json::array();
  std::string other;
  auto take = [&](const Json& e) {
    if (!e.is_string()) {
      other = e.dump();
      return;
    }
    std::string w = util::text::to_lower(util::text::trim(e.get_ref<const std::string&>()));
    if (w == "tcp" || w == "udp") {
      // Repeats collapse after trimming and lower-casing: ["TCP", " tcp ", "udp"] becomes ["tcp",
      // "udp"].
      if (std::find(kept.begin(), kept.end(), w) == kept.end()) kept.push_back(w);
    } else {
      // Remembers the last unknown word for the message, which is used only if nothing was kept:
      // ["icmp", "tcp"] becomes ["tcp"], while ["icmp"] alone is an error.
      other = e.get<std::string>();
    }
  };
  if (value.is_array())
    for (const Json& e : value) take(e);
  else
    take(value);
  if (kept.empty())
    return util::err("网络类型 " + (other.empty() ? std::string("（空）") : other) + " 内核不认，只认 tcp、udp");
  // Keeps the shape the rule came with: a list stays a list, a single text stays a single text.
  if (value.is_array()) value = std::move(kept);
  else value = kept[0];
  return {};
}

// Checks the member names first, then rewrites port ranges and networks in place, then descends
// into sub-rules and finally checks the values. top marks a route rule itself; a sub-rule may not
// carry "action", "source", "id" or action fields. A rule refused in a later step may already be
// partly rewritten.
util::Status takes_matcher(Json& rule, bool top) {
  const auto type = rule.find("type"sv);
  const bool logical = type != rule.end() && *type == "logical";
  const Fields& fields = top ? action_fields(action_of(rule)) : action_fields("");
  // The members rewritten or followed below, noted on the one pass over the rule.
  Json* ranges[2] = {};
  // These pointers stay valid because the steps below change values only and never add or remove
  // members.
  Json* subs = nullptr;
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    const std::string_view k = it.key();
    // Noted before the acceptance tests, since those leave the iteration early with continue.
    if (k == "port_range"sv) ranges[0] = &*it;
    else if (k == "source_port_range"sv) ranges[1] = &*it;
    else if (k == "rules"sv) subs = &*it;
    if (k == "type"sv || (top && (k == "action"sv || k == "source"sv || k == "id"sv))) continue;
    // A logical rule takes only "mode", "rules" and "invert" here, so a condition such as "domain"
    // beside its sub-rules is an unknown field. In a plain rule it is "rules" that is unknown.
    if (logical ? (k == "mode"sv || k == "rules"sv || k == "invert"sv) : matcher_keys().count(k) > 0) continue;
    if (top && fields.find(k) != fields.end()) continue;
    return util::err("未知字段 " + std::string(k));
  }
  // Must run before items_ok, whose port check wants a colon and would refuse "1000-2000".
  for (Json* range : ranges)
    if (range) {
      if (range->is_string()) *range = port_range_form(range->get<std::string>());
      else if (range->is_array())
        for (Json& e : *range)
          if (e.is_string()) e = port_range_form(e.get<std::string>());
    }
  if (auto net = rule.find("network"sv); net != rule.end())
    if (auto st = kernel_networks(*net); !st.ok()) return st;
  if (logical && subs && subs->is_array())
    for (Json& sub : *subs) {
      // A sub-rule that is no object fails without a reason, as before.
      if (!sub.is_object()) return util::err("");
      if (auto st = takes_matcher(sub, false); !st.ok()) return st;
    }
  return items_ok(rule);
}

}  // namespace

bool is_rule_set_type(const std::string& t) { return t == "rule_set" || t == "规则集"; }

std::vector<Classifier> declared_classifiers(const Strategy& s) {
  if (s.classifiers) return *s.classifiers;
  // The single pair counts only when both halves are set; one alone yields no classifier.
  if (s.classifierType && s.classifierRef) return {Classifier{*s.classifierType, *s.classifierRef}};
  return {};
}

// ---- rule sets ----

std::string text_set_unreadable(const std::string& name) {
  return "规则集「" + name + "」的内容无法读取为 UTF-8 文本，已按空规则集生成";
}

std::map<std::string, std::string> template_group_tags(const std::string& template_id,
                                                       const std::vector<template_store::LayerEntry>& items) {
  return item_tags("tplgrp_", template_id, items);
}
std::map<std::string, std::string> template_rule_set_tags(const std::string& template_id,
                                                          const std::vector<template_store::LayerEntry>& items) {
  return item_tags("rs_tpl_", template_id, items);
}

RuleSetCatalog rule_set_catalog(const std::vector<RuleSetEntry>& stored, const std::vector<UserRule>& user_rules,
                                const std::vector<Strategy>& strategies,
                                const std::optional<std::string>& template_id) {
  // An ordered set, so each name is handled once and added entries come in name order, whatever
  // order the rules and strategies stand in.
  std::set<std::string> refs;
  for (const UserRule& r : user_rules) {
    if (is_rule_set_type(r.type)) refs.insert(r.value);
    if (r.conditions)
      for (const RuleCondition& c : *r.conditions)
        if (is_rule_set_type(c.type)) refs.insert(c.value);
  }
  for (const Strategy& s : strategies)
    for (const Classifier& c : declared_classifiers(s))
      if (c.type == "rule_set") refs.insert(c.ref);

  std::unordered_set<std::string> names;
  for (const RuleSetEntry& e : stored) names.insert(e.name);

  RuleSetCatalog out;
  out.entries = stored;
  for (const std::string& ref : refs) {
    // A stored set of the same name takes precedence, so no second entry is made for it.
    if (names.count(ref)) continue;
    // A name that is neither stored nor in the known list adds nothing to the catalog.
    for (const char* known : kKnownRuleSets) {
      if (ref != known) continue;
      RuleSetEntry e;
      e.id = "auto_";
      // Anything but letters and digits becomes an underscore: "GeoSite-Google" gets the id
      // "auto_GeoSite_Google". The cast is needed because isalnum is undefined for negative char
      // values.
      for (char c : ref) e.id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      e.name = ref;
      e.type = "REMOTE";
      out.entries.push_back(std::move(e));
      break;
    }
  }
  // Stable, so entries of equal rank keep their stored order.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const RuleSetEntry& a, const RuleSetEntry& b) { return rank(a) < rank(b); });
  // Has to follow the sort: the first entry of a name claims it, so a built-in set hides an
  // imported one with the same name.
  std::unordered_set<std::string> named;
  for (const RuleSetEntry& e : out.entries)
    if (named.insert(e.name).second) out.names.emplace_back(e.name, ruleset_store::rule_set_tag(e, template_id));
  return out;
}

// Builds {"rules":[{"domain":[the placeholder domain]}],"tag":tag,"type":"inline"}. Because the
// tag is still declared, rules naming it keep a valid reference.
Json degraded_ruleset(const std::string& tag) {
  // Built in key order: a set stands in for every set without content, often many a generation.
  Json domains(Json::value_t::array);
  domains.get_ref<Json::array_t&>().emplace_back(kDegradedDomain);
  Json rule(Json::value_t::object);
  rule.get_ref<Json::object_t&>().emplace("domain", std::move(domains));
  Json rules(Json::value_t::array);
  rules.get_ref<Json::array_t&>().push_back(std::move(rule));
  Json set(Json::value_t::object);
  auto& m = set.get_ref<Json::object_t&>();
  // "rules", "tag", "type" is ascending key order, which makes the end hint exact; a key added
  // here should keep that order.
  m.emplace_hint(m.end(), "rules", std::move(rules));
  m.emplace_hint(m.end(), "tag", tag);
  m.emplace_hint(m.end(), "type", "inline");
  return set;
}

util::Status converted_loadable(const std::string& text) { return converted_loadable_text(text); }

// Works in three passes: the catalog, the template requests, then the set used for split DNS. They
// share declared, so the first to claim a tag keeps it and later claims are skipped. Each newly
// claimed tag in the first two passes yields exactly one entry, either a file or the placeholder.
std::vector<Json> declare_rule_sets(const std::vector<RuleSetEntry>& catalog,
                                    const std::optional<std::string>& template_id,
                                    const rules::RuleSetRequests& requests, const settings_store::Settings& settings,
                                    const std::string& data_dir, const RuleSetFolder& seen,
                                    std::vector<std::string>* warnings, std::map<std::string, std::string>* unavailable) {
  std::vector<Json> out;
  std::unordered_set<std::string> declared;
  const fs::path folder = data_dir.empty() ? fs::path() : fs::path(data_dir) / ruleset_store::RULESETS_DIR;
  // Asks the folder listing taken beforehand, not the disk; in any state other than there, no file
  // counts as present.
  auto readable_in_folder = [&](const std::string& name) {
    return seen.state == RuleSetFolder::State::there && seen.names.count(name) > 0;
  };
  auto warn = [&](std::string w) {
    if (warnings) warnings->push_back(std::move(w));
  };
  // emplace keeps the first phrase recorded for a tag.
  auto missing = [&](const std::string& tag, std::string what) {
    if (unavailable) unavailable->emplace(tag, std::move(what));
  };
  // Why a set has no file: a local one has no content; a remote one's last download failed, or none has
  // finished yet.
  auto not_had = [](const RuleSetEntry& e) {
    std::string what = "规则集「" + e.name + "」";
    if (e.type == "LOCAL") return what + "没有本地内容";
    // "ok" and "pending" are not failures, so a set with either status but no file is described as
    // not downloaded yet.
    if (e.lastStatus && !e.lastStatus->empty() && *e.lastStatus != "ok" && *e.lastStatus != "pending")
      return what + "下载失败（" + *e.lastStatus + "）";
    return what + "尚未下载";
  };

  for (const RuleSetEntry& e : catalog) {
    // Entries of any other type are skipped without a placeholder, so their tags stay undeclared.
    if (e.type != "LOCAL" && e.type != "REMOTE") continue;
    const std::string tag = ruleset_store::rule_set_tag(e, template_id);
    if (!declared.insert(tag).second) continue;
    // These two built-in sets are looked up under fixed .srs names and declared as binary; the
    // remaining catalog entries go through the "<id>.txt" route below.
    if (e.builtin && (e.id == "builtin_geosite_cn" || e.id == "builtin_geoip_cn")) {
      const std::string name = e.id == "builtin_geosite_cn" ? "geosite-cn.srs" : "geoip-cn.srs";
      const fs::path file = folder / name;
      if (!data_dir.empty() && readable_in_folder(name)) {
        out.push_back(local_entry(tag, "binary", file));
      } else {
        missing(tag, not_had(e));
        out.push_back(degraded_ruleset(tag));
      }
      continue;
    }
    // The id names files in the rule-set folder: only one plain component may.
    if (data_dir.empty() || !util::is_safe_file_component(e.id)) {
      // With a data directory, an unusable id is worth a warning. Without one no set can have a
      // file, so the set is only noted as unavailable.
      if (!data_dir.empty()) warn("规则集「" + e.name + "」的 ID 不能用作文件名，已按空规则集生成");
      else missing(tag, not_had(e));
      out.push_back(degraded_ruleset(tag));
      continue;
    }
    if (!readable_in_folder(e.id + ".txt")) {
      // A local set without content is warned about at once, while a remote one may still be
      // downloaded and goes into unavailable.
      if (e.type == "LOCAL") warn("规则集「" + e.name + "」没有本地内容，已按空规则集生成");
      else missing(tag, not_had(e));
      out.push_back(degraded_ruleset(tag));
      continue;
    }
    // Read and converted beforehand; a set the step before did not get to reads as unreadable.
    const auto prepared = seen.text_sets.find(e.id);
    // An empty format marks a set whose preparation failed and brought its own warning; a set
    // absent from the map gets the generic unreadable one.
    if (prepared == seen.text_sets.end() || prepared->second.format.empty()) {
      warn(prepared == seen.text_sets.end() ? text_set_unreadable(e.name) : prepared->second.warning);
      out.push_back(degraded_ruleset(tag));
      continue;
    }
    out.push_back(local_entry(tag, prepared->second.format, prepared->second.path));
  }

  for (const auto& [key, request] : requests) {
    std::string tag;
    if (auto t = request.find("tag"); t != request.end() && t->is_string()) tag = t->get<std::string>();
    if (!declared.insert(tag).second) continue;
    // A tag "geosite_cn" gives "geosite-cn" as the default stem. A "file_stem" in the request
    // replaces the stem, but the dashed name is still tried second.
    std::string dashed = tag;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    std::string stem = dashed;
    if (auto s = request.find("file_stem"); s != request.end() && s->is_string()) stem = s->get<std::string>();
    std::optional<fs::path> found;
    if (!data_dir.empty())
      for (const std::string& name : {stem + ".srs", dashed + ".srs"})
        if (util::is_safe_file_component(name) && readable_in_folder(name)) {
          found = folder / name;
          break;
        }
    if (!found) missing(tag, "模板规则集「" + stem + "」没有文件");
    out.push_back(found ? local_entry(tag, "binary", *found) : degraded_ruleset(tag));
  }

  // Comes last so that a catalog or template set already holding the tag "geosite-cn" is kept,
  // avoiding a duplicate tag.
  if (auto path = dns::split_rule(settings, data_dir, seen); path && !declared.count("geosite-cn")) {
    declared.insert("geosite-cn");
    out.push_back(local_entry("geosite-cn", "binary", *path));
  }
  return out;
}

// ---- rules ----

std::vector<Json> normalize_rules(std::vector<Json> rules, const std::set<std::string>& defined) {
  std::vector<Json> out;
  out.reserve(rules.size());
  for (Json& rule : rules) {
    // Non-objects pass through untouched; judging them is left to kernel_takes_rule.
    if (!rule.is_object()) {
      out.push_back(std::move(rule));
      continue;
    }
    if (auto rs = rule.find("rule_set"); rs != rule.end() && rs->is_array()) {
      std::vector<std::string> names;
      for (const Json& e : *rs)
        if (e.is_string()) names.push_back(e.get<std::string>());
      if (!names.empty()) {
        Json kept(Json::value_t::array);
        // With only "a" defined, ["a", "b"] becomes ["a"]. If nothing is left the rule is dropped
        // rather than kept with an empty list.
        for (const auto& n : names)
          if (defined.count(n)) kept.push_back(n);
        if (kept.empty()) continue;
        *rs = std::move(kept);
      } else if (!rs->empty()) {
        // A list with items but no text among them names no usable set, so the rule goes; a list
        // that was empty from the start stays.
        continue;
      }
    }
    if (auto subs = rule.find("rules"); subs != rule.end() && subs->is_array()) {
      std::vector<Json> inner(subs->begin(), subs->end());
      inner = normalize_rules(std::move(inner), defined);
      // Only a logical rule is dropped for having no sub-rules left; the recursion applies the
      // same test at every depth.
      if (inner.empty() && rule.contains("type") && rule["type"] == "logical") continue;
      rule["rules"] = Json(std::move(inner));
    }
    out.push_back(std::move(rule));
  }
  return out;
}

void merge_route_options(Json& rule, const Json* options, std::vector<std::string>* dropped) {
  if (!options || !options->is_object()) return;
  // Chosen once, before anything is written. No table contains "action", so the options cannot
  // change the action that selected it.
  const Fields& fields = action_fields(action_of(rule));
  for (auto it = options->begin(); it != options->end(); ++it) {
    auto f = fields.find(it.key());
    // An unknown field or a wrong kind is skipped, not fatal: "override_port": 70000 is over the
    // u16 limit, so its name goes to dropped and the rule keeps its own value.
    if (f == fields.end() || !kind_ok(it.value(), f->second)) {
      if (dropped) dropped->push_back(it.key());
      continue;
    }
    rule[it.key()] = it.value();
  }
  // The kernel takes one way of splitting the TLS hello, never both.
  if (rule.value("tls_fragment", false) == true && rule.value("tls_record_fragment", false) == true) {
    // Checked after the merge, because one flag may come from the rule and the other from the
    // options; tls_fragment is the one that stays.
    rule.erase("tls_record_fragment");
    if (dropped) dropped->push_back("tls_record_fragment（不能与 tls_fragment 同用）");
  }
}

namespace {
// Copies the matching rules in their original order; anything but an array gives an empty list.
template <class Keep>
std::vector<Json> take(const Json& rules, Keep keep) {
  std::vector<Json> out;
  if (!rules.is_array()) return out;
  for (const Json& r : rules) {
    if (keep(util::text_member_or(r, "action"))) out.push_back(r);
  }
  return out;
}
}  // namespace

std::vector<Json> take_hijack_dns_rules(const Json& rules) {
  return take(rules, [](const std::string& a) { return a == "hijack-dns"; });
}
std::vector<Json> take_sniff_rules(const Json& rules) {
  return take(rules, [](const std::string& a) { return a == "sniff"; });
}
// The LAN guests' lookup and refusals of this machine: ahead of every other rule, sniffing included.
static bool lan_guard(const Json& r) {
  // Matches only the exact one-element list, not plain text or a longer list. contains must come
  // first, since operator[] on a const object requires the key to exist.
  if (!r.is_object() || !r.contains("inbound") || r["inbound"] != Json::array({"mixed-in-lan"})) return false;
  const std::string action = r.value("action", "");
  return action == "reject" || action == "resolve";
}
std::vector<Json> take_lan_guard_rules(const Json& rules) {
  std::vector<Json> out;
  if (rules.is_array())
    for (const Json& r : rules)
      if (lan_guard(r)) out.push_back(r);
  return out;
}
std::vector<Json> take_builtin_rules(const Json& rules) {
  std::vector<Json> out;
  if (!rules.is_array()) return out;
  // take returns copies, so moving out of them leaves the base rules intact. Guard rules are left
  // out here because take_lan_guard_rules delivers them, and they would otherwise appear twice.
  for (Json& r : take(rules, [](const std::string& a) { return a != "hijack-dns" && a != "sniff"; }))
    if (!lan_guard(r)) out.push_back(std::move(r));
  return out;
}

// Edits the rule as it checks, lower-casing networks as well as rewriting ranges, so pass the
// object that will be emitted. Fields merged in after this call are not covered by its answer.
util::Status kernel_takes_rule(Json& rule) {
  if (!rule.is_object()) return util::err("不是对象");
  return takes_matcher(rule, true);
}

}  // namespace zephlin::config::effective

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

bool is_rule_set_type(const std::string& t) { return t == "rule_set" || t == "规则集"; }

// The classifiers a strategy declares: the list when present (even empty), else the single pair.
std::vector<Classifier> declared_classifiers(const Strategy& s) {
  if (s.classifiers) return *s.classifiers;
  if (s.classifierType && s.classifierRef) return {Classifier{*s.classifierType, *s.classifierRef}};
  return {};
}

// The classifiers that give rules: the list when present and not empty, else the single pair.
std::vector<Classifier> effective_classifiers(const Strategy& s) {
  if (s.classifiers && !s.classifiers->empty()) return *s.classifiers;
  if (s.classifierType && s.classifierRef) return {Classifier{*s.classifierType, *s.classifierRef}};
  return {};
}

bool enabled(const Strategy& s) { return !(s.enabled && !*s.enabled); }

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
    ++n;
  }
  return out;
}

Json local_entry(const std::string& tag, const std::string& format, const fs::path& path) {
  return Json{{"type", "local"}, {"tag", tag}, {"format", format}, {"path", util::text::utf8_lossy(path.string())}};
}

// ---- what the kernel takes in a rule ----

bool ip_prefix_ok(const std::string& e) {
  const auto slash = e.find('/');
  const std::string addr = slash == std::string::npos ? e : e.substr(0, slash);
  unsigned char buf[16];
  int width = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) width = 32;
  else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) width = 128;
  else return false;
  if (slash == std::string::npos) return true;
  const std::string bits = e.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(bits) <= width;
}

bool port_range_ok(const std::string& r) {
  const auto colon = r.find(':');
  if (colon == std::string::npos) return false;
  auto num = [](const std::string& s) {
    if (s.empty()) return true;
    if (s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoi(s) <= 65535;
  };
  return num(r.substr(0, colon)) && num(r.substr(colon + 1));
}

// "1000-2000" as the user may write it becomes the kernel's "1000:2000".
std::string port_range_form(std::string r) {
  const auto dash = r.find('-');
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
  return true;
}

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
  for (std::size_t slot : {0, 1})
    if (!check(slot, not_empty, true)) return util::err(std::move(why));
  for (std::size_t slot : {2, 3})
    if (!check(slot, regex_ok, false)) return util::err(std::move(why));
  for (std::size_t slot : {4, 5})
    if (!check(slot, ip_prefix_ok, false)) return util::err(std::move(why));
  for (std::size_t slot : {6, 7})
    if (!check(slot, port_range_ok, false)) return util::err(std::move(why));
  if (const Json* subs = found[8]; subs && subs->is_array())
    for (const Json& sub : *subs)
      if (sub.is_object())
        if (auto st = items_ok(sub); !st.ok()) return st;
  return {};
}

util::Status converted_loadable_text(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return util::err("转换结果不是 JSON 对象");
  const Json& rules = (*parsed)["rules"];
  if (!rules.is_array() || rules.empty()) return util::err("没有可用的规则");
  for (const Json& r : rules) {
    if (!r.is_object() || r.empty()) return util::err("没有可用的规则");
    if (auto st = items_ok(r); !st.ok()) return st;
  }
  return {};
}

enum class Kind { str, u16, boolean, duration, integer };

bool kind_ok(const Json& v, Kind k) {
  switch (k) {
    case Kind::str:
    case Kind::duration: return v.is_string();
    case Kind::boolean: return v.is_boolean();
    case Kind::integer: return v.is_number_integer();
    case Kind::u16:
      return (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) ||
             (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535);
  }
  return false;
}

using Fields = std::map<std::string, Kind, std::less<>>;

// The fields of an action the kernel reads besides "action" itself.
const Fields& action_fields(std::string_view action) {
  static const Fields route_options = {
      {"override_address", Kind::str},  {"override_port", Kind::u16},   {"network_strategy", Kind::str},
      {"fallback_delay", Kind::duration}, {"udp_disable_domain_unmapping", Kind::boolean},
      {"udp_connect", Kind::boolean},   {"udp_timeout", Kind::duration}, {"tls_fragment", Kind::boolean},
      {"tls_fragment_fallback_delay", Kind::duration}, {"tls_record_fragment", Kind::boolean}};
  static const Fields route = [] {
    Fields f = route_options;
    f.emplace("outbound", Kind::str);
    return f;
  }();
  static const Fields reject = {{"method", Kind::str}, {"no_drop", Kind::boolean}};
  static const Fields sniff = {{"sniffer", Kind::str}, {"timeout", Kind::duration}};
  static const Fields resolve = {{"server", Kind::str}, {"strategy", Kind::str}, {"disable_cache", Kind::boolean},
                                 {"rewrite_ttl", Kind::integer}, {"client_subnet", Kind::str}};
  static const Fields none;
  if (action == "route" || action == "bypass") return route;
  if (action == "route-options") return route_options;
  if (action == "reject") return reject;
  if (action == "sniff") return sniff;
  if (action == "resolve") return resolve;
  return none;
}

std::string_view action_of(const Json& rule) {
  if (auto a = rule.find("action"); a != rule.end() && a->is_string()) return a->get_ref<const std::string&>();
  return "route";
}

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
      if (std::find(kept.begin(), kept.end(), w) == kept.end()) kept.push_back(w);
    } else {
      other = e.get<std::string>();
    }
  };
  if (value.is_array())
    for (const Json& e : value) take(e);
  else
    take(value);
  if (kept.empty())
    return util::err("网络类型 " + (other.empty() ? std::string("（空）") : other) + " 内核不认，只认 tcp、udp");
  if (value.is_array()) value = std::move(kept);
  else value = kept[0];
  return {};
}

util::Status takes_matcher(Json& rule, bool top) {
  const auto type = rule.find("type"sv);
  const bool logical = type != rule.end() && *type == "logical";
  const Fields& fields = top ? action_fields(action_of(rule)) : action_fields("");
  // The members rewritten or followed below, noted on the one pass over the rule.
  Json* ranges[2] = {};
  Json* subs = nullptr;
  for (auto it = rule.begin(); it != rule.end(); ++it) {
    const std::string_view k = it.key();
    if (k == "port_range"sv) ranges[0] = &*it;
    else if (k == "source_port_range"sv) ranges[1] = &*it;
    else if (k == "rules"sv) subs = &*it;
    if (k == "type"sv || (top && (k == "action"sv || k == "source"sv || k == "id"sv))) continue;
    if (logical ? (k == "mode"sv || k == "rules"sv || k == "invert"sv) : matcher_keys().count(k) > 0) continue;
    if (top && fields.find(k) != fields.end()) continue;
    return util::err("未知字段 " + std::string(k));
  }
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
    if (names.count(ref)) continue;
    for (const char* known : kKnownRuleSets) {
      if (ref != known) continue;
      RuleSetEntry e;
      e.id = "auto_";
      for (char c : ref) e.id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      e.name = ref;
      e.type = "REMOTE";
      out.entries.push_back(std::move(e));
      break;
    }
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const RuleSetEntry& a, const RuleSetEntry& b) { return rank(a) < rank(b); });
  std::unordered_set<std::string> named;
  for (const RuleSetEntry& e : out.entries)
    if (named.insert(e.name).second) out.names.emplace_back(e.name, ruleset_store::rule_set_tag(e, template_id));
  return out;
}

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
  m.emplace_hint(m.end(), "rules", std::move(rules));
  m.emplace_hint(m.end(), "tag", tag);
  m.emplace_hint(m.end(), "type", "inline");
  return set;
}

util::Status converted_loadable(const std::string& text) { return converted_loadable_text(text); }

std::vector<Json> declare_rule_sets(const std::vector<RuleSetEntry>& catalog,
                                    const std::optional<std::string>& template_id,
                                    const rules::RuleSetRequests& requests, const settings_store::Settings& settings,
                                    const std::string& data_dir, const RuleSetFolder& seen,
                                    std::vector<std::string>* warnings, std::map<std::string, std::string>* unavailable) {
  std::vector<Json> out;
  std::unordered_set<std::string> declared;
  const fs::path folder = data_dir.empty() ? fs::path() : fs::path(data_dir) / ruleset_store::RULESETS_DIR;
  auto readable_in_folder = [&](const std::string& name) {
    return seen.state == RuleSetFolder::State::there && seen.names.count(name) > 0;
  };
  auto warn = [&](std::string w) {
    if (warnings) warnings->push_back(std::move(w));
  };
  auto missing = [&](const std::string& tag, std::string what) {
    if (unavailable) unavailable->emplace(tag, std::move(what));
  };
  // Why a set has no file: a local one has no content; a remote one's last download failed, or none has
  // finished yet.
  auto not_had = [](const RuleSetEntry& e) {
    std::string what = "规则集「" + e.name + "」";
    if (e.type == "LOCAL") return what + "没有本地内容";
    if (e.lastStatus && !e.lastStatus->empty() && *e.lastStatus != "ok" && *e.lastStatus != "pending")
      return what + "下载失败（" + *e.lastStatus + "）";
    return what + "尚未下载";
  };

  for (const RuleSetEntry& e : catalog) {
    if (e.type != "LOCAL" && e.type != "REMOTE") continue;
    const std::string tag = ruleset_store::rule_set_tag(e, template_id);
    if (!declared.insert(tag).second) continue;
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
      if (!data_dir.empty()) warn("规则集「" + e.name + "」的 ID 不能用作文件名，已按空规则集生成");
      else missing(tag, not_had(e));
      out.push_back(degraded_ruleset(tag));
      continue;
    }
    if (!readable_in_folder(e.id + ".txt")) {
      if (e.type == "LOCAL") warn("规则集「" + e.name + "」没有本地内容，已按空规则集生成");
      else missing(tag, not_had(e));
      out.push_back(degraded_ruleset(tag));
      continue;
    }
    // Read and converted beforehand; a set the step before did not get to reads as unreadable.
    const auto prepared = seen.text_sets.find(e.id);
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
        for (const auto& n : names)
          if (defined.count(n)) kept.push_back(n);
        if (kept.empty()) continue;
        *rs = std::move(kept);
      } else if (!rs->empty()) {
        continue;
      }
    }
    if (auto subs = rule.find("rules"); subs != rule.end() && subs->is_array()) {
      std::vector<Json> inner(subs->begin(), subs->end());
      inner = normalize_rules(std::move(inner), defined);
      if (inner.empty() && rule.contains("type") && rule["type"] == "logical") continue;
      rule["rules"] = Json(std::move(inner));
    }
    out.push_back(std::move(rule));
  }
  return out;
}

void merge_route_options(Json& rule, const Json* options, std::vector<std::string>* dropped) {
  if (!options || !options->is_object()) return;
  const Fields& fields = action_fields(action_of(rule));
  for (auto it = options->begin(); it != options->end(); ++it) {
    auto f = fields.find(it.key());
    if (f == fields.end() || !kind_ok(it.value(), f->second)) {
      if (dropped) dropped->push_back(it.key());
      continue;
    }
    rule[it.key()] = it.value();
  }
  // The kernel takes one way of splitting the TLS hello, never both.
  if (rule.value("tls_fragment", false) == true && rule.value("tls_record_fragment", false) == true) {
    rule.erase("tls_record_fragment");
    if (dropped) dropped->push_back("tls_record_fragment（不能与 tls_fragment 同用）");
  }
}

namespace {
template <class Keep>
std::vector<Json> take(const Json& rules, Keep keep) {
  std::vector<Json> out;
  if (!rules.is_array()) return out;
  for (const Json& r : rules) {
    const Json* a = r.is_object() && r.contains("action") && r["action"].is_string() ? &r["action"] : nullptr;
    if (keep(a ? a->get_ref<const std::string&>() : std::string())) out.push_back(r);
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
  for (Json& r : take(rules, [](const std::string& a) { return a != "hijack-dns" && a != "sniff"; }))
    if (!lan_guard(r)) out.push_back(std::move(r));
  return out;
}

util::Status kernel_takes_rule(Json& rule) {
  if (!rule.is_object()) return util::err("不是对象");
  return takes_matcher(rule, true);
}

// ---- assembly ----

namespace {

struct Layers {
  Generation& g;
  OutboundResolver& r;
  const StrategyIndex& index;
  const std::string& proxy_tag;
  const rules::NameToTag& names;
};

// Distinct strategies of the index in stored order.
std::vector<const Strategy*> indexed_strategies(const Generation& g, const StrategyIndex& index) {
  std::unordered_set<const Strategy*> present;
  for (const auto& [key, s] : index) present.insert(s);
  std::vector<const Strategy*> out;
  for (const Strategy& s : g.in.strategies)
    if (present.count(&s)) out.push_back(&s);
  return out;
}

const GroupMembers& members(Layers& l, const std::string& text) { return l.r.members_of(l.g, text); }

void add_chain_outbounds(Layers& l, const std::vector<const Strategy*>& strategies) {
  for (const Strategy* s : strategies) {
    if (!enabled(*s) || !s->behavior || *s->behavior != "chain" || s->name.empty()) continue;
    if (l.r.tags.count(s->name)) continue;
    const auto& hops = members(l, s->name);
    if (!hops.empty()) (void)add_chain(l.g, l.r, s->name, hops);
  }
}

void add_group_outbounds(Layers& l, const std::vector<const Strategy*>& strategies) {
  for (const Strategy* s : strategies) {
    if (!enabled(*s) || (s->behavior && *s->behavior == "chain") || s->name.empty()) continue;
    // Built once through the resolver, which gives a group whose name another outbound holds a tag of its own.
    if (l.r.resolved.count(s->name)) continue;
    // Resolving the name builds exactly this group (its nodes first) when the strategy has members.
    const auto& m = members(l, s->name);
    const bool usable = std::any_of(m.begin(), m.end(), [](const GroupMember& x) { return x.is_node(); });
    if (usable) (void)resolve_strategy_outbound(l.g, l.r, s->name);
  }
}

// A proxy rule that names a strategy goes to that strategy's group; one whose strategy is gone or
// has no usable member keeps the default exit and says so.
void route_rules_to_strategies(Layers& l, std::vector<Json>& user) {
  std::unordered_map<std::string, const UserRule*> wanted;
  for (const UserRule& u : l.g.in.user_rules) {
    if (!u.strategyId || u.strategyId->empty() || !u.action) continue;
    const std::string& a = *u.action;
    if (a == "block" || a == "reject" || a == "direct") continue;
    wanted.emplace(u.id, &u);
  }
  if (wanted.empty()) return;
  for (Json& rule : user) {
    auto id = rule.find("id");
    if (id == rule.end() || !id->is_string()) continue;
    auto w = wanted.find(id->get_ref<const std::string&>());
    if (w == wanted.end()) continue;
    const UserRule& u = *w->second;
    auto s = l.index.find(*u.strategyId);
    std::string out = l.r.default_tag;
    if (s != l.index.end() && enabled(*s->second) && !s->second->name.empty())
      out = resolve_strategy_outbound(l.g, l.r, s->second->name);
    if (out == l.r.default_tag && (s == l.index.end() || s->second->name != l.r.default_tag)) {
      l.g.warn("规则「" + (u.name && !u.name->empty() ? *u.name : u.id) + "」指向的策略「" + *u.strategyId +
               "」不存在或没有可用成员，改走默认出口");
      continue;
    }
    rule["outbound"] = out;
  }
}

void add_route_options(Layers& l, Json& rule, const Strategy& s) {
  std::vector<std::string> dropped;
  merge_route_options(rule, s.routeOptions ? &s.routeOptions->get() : nullptr, &dropped);
  for (const auto& k : dropped) l.g.warn("流策略「" + s.name + "」的路由选项「" + k + "」内核不接受，已略过");
}

bool reachable(Layers& l, const Strategy& s) {
  if (!members(l, s.name).empty()) return true;
  if (!s.target) return false;
  const std::string& t = *s.target;
  if (t.starts_with("tplgrp_")) {
    const std::string key = "tplstrategy_" + t.substr(7);
    if (auto it = l.index.find(key); it != l.index.end() && !members(l, it->second->name).empty()) return true;
  }
  if (l.r.tags.count(t)) return true;
  if (auto it = l.r.template_groups.find(t); it != l.r.template_groups.end() && l.r.tags.count(it->second)) return true;
  return false;
}

std::vector<Json> strategy_rules(Layers& l, const std::vector<const Strategy*>& strategies) {
  std::vector<const Strategy*> order;
  std::unordered_set<std::string> ids;
  for (const Strategy* s : strategies)
    if (s->id.empty() || ids.insert(s->id).second) order.push_back(s);
  std::stable_sort(order.begin(), order.end(), [](const Strategy* a, const Strategy* b) {
    return a->priority.value_or(0) > b->priority.value_or(0);
  });

  static const std::set<std::string> kReachTested = {"route",    "chain",    "qos",       "modify",      "urltest",
                                                     "selector", "fallback", "lifecycle", "load-balance"};
  std::vector<Json> out;
  for (const Strategy* sp : order) {
    const Strategy& s = *sp;
    if (!enabled(s)) continue;
    const auto classifiers = effective_classifiers(s);
    if (classifiers.empty()) continue;
    const std::string a = s.behavior.value_or("route");
    const std::string t = s.target.value_or(s.name);
    std::string resolved = resolve_strategy_outbound(l.g, l.r, t);
    if (resolved == l.proxy_tag && t != s.name && t != "direct" && t != "block" && t != l.proxy_tag)
      resolved = resolve_strategy_outbound(l.g, l.r, s.name);
    const std::optional<std::string> chain = a == "chain" && !s.target ? std::optional(s.name) : std::nullopt;
    if (kReachTested.count(a) && !reachable(l, s)) continue;
    std::string o = resolved;
    if (a == "direct") o = "direct";
    else if (a == "block") o = "block";
    else if (a == "chain" && chain) o = *chain;

    for (const Classifier& c : classifiers) {
      if (c.type == "rule_set") {
        std::optional<std::string> tag;
        for (const auto& [name, tg] : l.names)
          if (name == c.ref) {
            tag = tg;
            break;
          }
        if (!tag) continue;
        Json rule(Json::value_t::object);
        rule["rule_set"] = Json::array({*tag});
        if (a == "dns") {
          rule["action"] = "resolve";
        } else if (a == "sniff" || a == "reject" || a == "hijack-dns") {
          rule["action"] = a;
        } else if (a == "chain") {
          if (!chain) continue;
          rule["action"] = "route";
          rule["outbound"] = *chain;
          out.push_back(std::move(rule));
          continue;
        } else if (a == "inherit") {
          rule["action"] = "route";
          rule["outbound"] = resolve_strategy_outbound(l.g, l.r, s.name);
        } else {
          rule["action"] = "route";
          rule["outbound"] = o;
        }
        add_route_options(l, rule, s);
        out.push_back(std::move(rule));
      } else if (c.type == "user_rule") {
        const UserRule* u = nullptr;
        for (const UserRule& x : l.g.in.user_rules)
          if (x.id == c.ref) {
            u = &x;
            break;
          }
        if (!u) continue;
        auto b = rules::rule_to_route_rule(rules::ruleset_ref_names(*u, l.names), l.proxy_tag);
        if (!b) continue;
        Json rule = std::move(*b);
        if (a == "inherit") {
          out.push_back(std::move(rule));
          continue;
        }
        rule["id"] = u->id;
        if (a == "dns" || a == "reject" || a == "sniff" || a == "hijack-dns") {
          rule["action"] = a == "dns" ? "resolve" : a;
          rule.erase("outbound");
        } else {
          rule["outbound"] = o;
        }
        add_route_options(l, rule, s);
        out.push_back(std::move(rule));
      }
    }
  }
  return out;
}

void apply_default_preset(Layers& l, Json& route) {
  const std::optional<std::string> id = l.g.settings.defaultPresetId;
  if (!id) return;
  if (*id == "__block__") {
    route["final"] = "block";
    return;
  }
  if (*id == "__direct__") {
    route["final"] = "direct";
    return;
  }
  const OutboundPresetEntry* preset = nullptr;
  for (const OutboundPresetEntry& p : l.g.in.outbound_presets)
    if (p.id == *id) {
      preset = &p;
      break;
    }
  if (!preset || preset->nodeIds.empty()) return;
  std::vector<std::size_t> pool;
  for (const std::string& nid : preset->nodeIds) {
    for (std::size_t i = 0; i < l.g.in.nodes.size(); ++i)
      if (l.g.in.nodes[i].id == nid) {
        // A node the kernel cannot run has no outbound to name.
        if (l.g.usable(i)) pool.push_back(i);
        break;
      }
  }
  if (pool.empty()) return;
  std::vector<std::string> names;
  for (std::size_t i : pool) {
    const std::string& tag = l.g.tag(i);
    if (!l.r.tags.count(tag)) {
      l.r.added_outbounds.push_back(*l.g.outbound(i));
      l.r.tags.insert_view(tag);
    }
    if (std::find(names.begin(), names.end(), tag) == names.end()) names.push_back(tag);
  }
  Json group;
  if (parse_strategy_mode(preset->mode) == StrategyMode::urltest) {
    group = group_outbound("urltest", "default-pool", names);
  } else {
    std::optional<std::string> selected;
    if (keeps_selected_first(preset->mode) && preset->selectedNodeId)
      for (std::size_t i : pool)
        if (l.g.in.nodes[i].id == *preset->selectedNodeId) {
          selected = l.g.tag(i);
          break;
        }
    std::vector<std::string> outs = names;
    if (selected) {
      outs = {*selected};
      for (const auto& n : names)
        if (n != *selected) outs.push_back(n);
    }
    // Other modes ("fallback", "loadbalance") pick by hand too: a selector without test settings.
    group = group_outbound("selector", "default-pool", outs, selected);
  }
  l.r.added_outbounds.push_back(std::move(group));
  l.r.tags.insert_view("default-pool");
  route["final"] = "default-pool";
}

// The active template's id and the kernel tags of its groups and rule sets.
struct TemplateTags {
  std::optional<std::string> id;
  std::vector<template_store::LayerRule> rules;
  std::map<std::string, std::string> groups, sets;
};

TemplateTags template_tags(const Generation& g) {
  TemplateTags t;
  const auto& tpl = g.in.active_template;
  if (!tpl) return t;
  t.id = tpl->id;
  template_store::RuleLayers layers = template_store::rule_layers(*tpl);
  t.rules = std::move(layers.importedRules);
  t.groups = template_group_tags(tpl->id, layers.importedStrategies);
  t.sets = template_rule_set_tags(tpl->id, layers.importedRuleSets);
  return t;
}

// User rules that an enabled strategy names as its classifier.
std::set<std::string> classifier_rule_ids(const std::vector<Strategy>& strategies) {
  std::set<std::string> ids;
  for (const Strategy& s : strategies)
    if (enabled(s))
      for (const Classifier& c : declared_classifiers(s))
        if (c.type == "user_rule") ids.insert(c.ref);
  return ids;
}

// The rule sets the template's imported rules ask for.
rules::RuleSetRequests template_rule_set_requests(const TemplateTags& t, const std::string& proxy_tag) {
  rules::RuleSetRequests requests;
  for (const template_store::LayerRule& r : t.rules)
    if (r.raw && r.raw->get().is_string())
      (void)rules::convert_imported_rules(r.line(), t.groups, t.sets, proxy_tag, requests);
  return requests;
}

std::vector<Json> leak_rules(const settings_store::Settings& settings) {
  std::vector<Json> leak;
  if (!settings.strictLeakProtection) return leak;
  leak.push_back(Json{{"action", "reject"}, {"network", "udp"}, {"port", Json::array({3478, 5349})}});
  leak.push_back(Json{{"action", "reject"},
                      {"network", "udp"},
                      {"ip_cidr", Json::array({"0.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4"})}});
  return leak;
}

// The outbounds added while routing go after the base ones; the first outbound of a tag stays, the list
// closed up in place. The tags kept, as views of the tags inside the outbounds: a moved value keeps its
// text where it is.
std::unordered_set<std::string_view> merge_outbounds(Json& base, OutboundResolver& r) {
  Json& outs = base["outbounds"];
  if (!outs.is_array()) outs = Json::array();
  auto& out_items = outs.get_ref<Json::array_t&>();
  out_items.reserve(out_items.size() + r.added_outbounds.size());
  for (Json& o : r.added_outbounds) out_items.push_back(std::move(o));
  std::unordered_set<std::string_view> out_tags;
  out_tags.reserve(out_items.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out_items.size(); ++i) {
    Json& o = out_items[i];
    if (o.is_object())
      if (auto t = o.find("tag"); t != o.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
        if (!out_tags.insert(t->get_ref<const std::string&>()).second) continue;
    if (kept != i) out_items[kept] = std::move(o);
    ++kept;
  }
  out_items.erase(out_items.begin() + static_cast<std::ptrdiff_t>(kept), out_items.end());
  return out_tags;
}

// Rules the kernel would refuse, or whose outbound the document lacks, go: the real kernel finds a
// dangling outbound only when a connection matches it.
std::vector<Json> rules_the_kernel_takes(Generation& g, std::vector<Json> all,
                                         const std::unordered_set<std::string_view>& out_tags) {
  std::vector<Json> kept;
  kept.reserve(all.size());
  for (Json& rule : all) {
    auto source_of = [&rule] { return rule.value("source", std::string()); };
    if (auto taken = kernel_takes_rule(rule); !taken.ok()) {
      const std::string& why = taken.error();
      const std::string source = source_of();
      const std::string id = rule.contains("id") && rule["id"].is_string() ? "「" + rule["id"].get<std::string>() + "」" : "";
      g.warn(source + "规则" + id +
             "内核不接受（" + why + "），已略过");
      continue;
    }
    if (auto o = rule.find("outbound"); o != rule.end() && o->is_string() && !out_tags.contains(o->get_ref<const std::string&>())) {
      g.warn(source_of() + "规则指向的出站「" + o->get<std::string>() + "」不存在，已略过");
      continue;
    }
    kept.push_back(std::move(rule));
  }
  return kept;
}

// The sets named by a rule, its logical members' included.
void named_sets(const Json& rule, std::set<std::string>& out) {
  if (!rule.is_object()) return;
  if (auto rs = rule.find("rule_set"); rs != rule.end()) {
    if (rs->is_string()) out.insert(rs->get<std::string>());
    else if (rs->is_array())
      for (const Json& t : *rs)
        if (t.is_string()) out.insert(t.get<std::string>());
  }
  if (auto subs = rule.find("rules"); subs != rule.end() && subs->is_array())
    for (const Json& sub : *subs) named_sets(sub, out);
}

// A set a route or DNS rule names but that has no content matches nothing: the generation says so,
// once per set.
void warn_unavailable_sets(Generation& g, const Json& config, const std::map<std::string, std::string>& unavailable) {
  if (unavailable.empty()) return;
  std::set<std::string> named;
  for (const char* section : {"route", "dns"})
    if (auto s = config.find(section); s != config.end() && s->is_object())
      if (auto rules = s->find("rules"); rules != s->end() && rules->is_array())
        for (const Json& rule : *rules) named_sets(rule, named);
  for (const auto& [tag, what] : unavailable)
    if (named.count(tag)) g.warn(what + "，按空规则集生成，用到它的规则暂不命中");
}

std::string rule_label(const UserRule& u) { return u.name && !u.name->empty() ? *u.name : u.id; }

// Every stored name that points at nothing is left out of the configuration; the generation says
// which, so a deleted record never changes the routing silently. Many missing nodes of one strategy
// give one line.
void warn_dangling_references(Generation& g, const StrategyIndex& index,
                              const std::vector<std::pair<std::string, std::string>>& set_names) {
  auto set_exists = [&](const std::string& name) {
    return std::any_of(set_names.begin(), set_names.end(), [&](const auto& n) { return n.first == name; });
  };
  for (const UserRule& u : g.in.user_rules) {
    if (u.enabled && !*u.enabled) continue;
    if (is_rule_set_type(u.type) && !set_exists(u.value))
      g.warn("规则「" + rule_label(u) + "」指向的规则集「" + u.value + "」不存在，已略过该规则");
    if (u.conditions)
      for (const RuleCondition& c : *u.conditions)
        if (is_rule_set_type(c.type) && !set_exists(c.value))
          g.warn("规则「" + rule_label(u) + "」的条件指向的规则集「" + c.value + "」不存在，已略过该条件");
  }
  for (const Strategy& s : g.in.strategies) {
    if (!enabled(s)) continue;
    std::size_t missing_nodes = 0;
    std::string first_missing;
    for (const StrategyMember& m : s.members) {
      if (m.type == "exit" && !g.by_id(m.ref)) {
        if (missing_nodes++ == 0) first_missing = m.ref;
      } else if (m.type == "strategy" && !index.count(m.ref)) {
        g.warn("策略「" + s.name + "」的成员策略「" + m.ref + "」不存在，已略过");
      }
    }
    if (missing_nodes == 1) g.warn("策略「" + s.name + "」的成员节点「" + first_missing + "」不存在，已略过");
    else if (missing_nodes > 1)
      g.warn("策略「" + s.name + "」有 " + std::to_string(missing_nodes) + " 个成员节点不存在（如「" + first_missing +
             "」），已略过");
    if (s.selectedMemberId && !g.by_id(*s.selectedMemberId) && !index.count(*s.selectedMemberId) &&
        *s.selectedMemberId != "direct" && *s.selectedMemberId != "block")
      g.warn("策略「" + s.name + "」选中的成员「" + *s.selectedMemberId + "」不存在，已改用默认成员");
    if (s.targetStrategyId && !index.count(*s.targetStrategyId))
      g.warn("策略「" + s.name + "」的目标策略「" + *s.targetStrategyId + "」不存在，已略过");
    for (const Classifier& c : declared_classifiers(s))
      if (c.type == "rule_set" && !set_exists(c.ref))
        g.warn("策略「" + s.name + "」的分类规则集「" + c.ref + "」不存在，已略过");
  }
}

}  // namespace

Json apply_routing_layers(Generation& g, Json base, const std::string& proxy_tag) {
  const StrategyIndex index = index_strategies(g.in.strategies);
  const TemplateTags tpl = template_tags(g);
  OutboundResolver r = new_outbound_resolver(g, base["outbounds"], index, proxy_tag, tpl.groups);
  const RuleSetCatalog catalog = rule_set_catalog(g.in.rule_sets, g.in.user_rules, g.in.strategies, tpl.id);
  Layers l{g, r, index, proxy_tag, catalog.names};
  warn_dangling_references(g, index, catalog.names);

  std::vector<Json> user =
      rules::user_rule_group(g.in.user_rules, classifier_rule_ids(g.in.strategies), catalog.names, proxy_tag);
  route_rules_to_strategies(l, user);
  const rules::RuleSetRequests requests = template_rule_set_requests(tpl, proxy_tag);

  std::vector<Json> policies;
  for (const util::JsonValue& p : g.in.service_policies)
    if (auto rule = service_policy_rule(g, *p, r, proxy_tag)) policies.push_back(std::move(*rule));

  std::map<std::string, std::string> unavailable;
  std::vector<Json> entries = declare_rule_sets(catalog.entries, tpl.id, requests, g.settings, g.in.data_dir,
                                                 g.in.rule_set_folder, &g.warnings, &unavailable);
  std::vector<Json> leak = leak_rules(g.settings);

  const auto strategies = indexed_strategies(g, index);
  add_chain_outbounds(l, strategies);
  add_group_outbounds(l, strategies);
  std::vector<Json> flow = strategy_rules(l, strategies);

  Json& route = base["route"];
  const Json no_rules = Json::array();
  const Json& base_rules = route.contains("rules") ? route["rules"] : no_rules;
  std::vector<Json> hijack = take_hijack_dns_rules(base_rules);
  std::vector<Json> sniff = take_sniff_rules(base_rules);
  std::vector<Json> guard = take_lan_guard_rules(base_rules);
  std::vector<Json> builtin = take_builtin_rules(base_rules);

  if (!flow.empty()) apply_default_preset(l, route);
  const std::unordered_set<std::string_view> out_tags = merge_outbounds(base, r);

  std::set<std::string> defined;
  for (const Json& e : entries) defined.insert(e["tag"].get<std::string>());
  if (!entries.empty()) route["rule_set"] = Json(std::move(entries));

  std::vector<Json> all;
  auto label = [&](std::vector<Json>& group, const char* source) {
    for (Json& rule : group) {
      rule["source"] = source;
      all.push_back(std::move(rule));
    }
  };
  label(guard, kLabelBuiltin);
  label(hijack, kLabelHijackDns);
  label(leak, kLabelStrictLeak);
  label(sniff, kLabelSniff);
  label(policies, kLabelServicePolicy);
  label(flow, kLabelStrategy);
  label(user, kLabelUserRule);
  label(builtin, kLabelBuiltin);
  route["rules"] = Json(rules_the_kernel_takes(g, normalize_rules(std::move(all), defined), out_tags));

  // The DNS rules may name only declared sets as well.
  if (auto dns = base.find("dns"); dns != base.end() && dns->is_object())
    if (auto dr = dns->find("rules"); dr != dns->end() && dr->is_array()) {
      std::vector<Json> list(dr->begin(), dr->end());
      *dr = Json(normalize_rules(std::move(list), defined));
    }
  warn_unavailable_sets(g, base, unavailable);
  return base;
}

}  // namespace zephlin::config::effective

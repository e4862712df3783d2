/*
 * Turns a parsed Clash-style document into a TemplateRecord whose layer document holds the
 * extracted lists next to a reduced copy of the source. parse_template first gathers groups, rules
 * and provider names, because the rules and group names are the input of import_clash_rules; its
 * groups, entries and report then feed the semantic groups, warnings and migration report. The
 * lists are moved into the layer document near the end, so they must be complete by then. No state
 * is kept between calls: time and randomness come from the Clock and IdSource passed in.
 */
#include "core/templates/template_import/template_parse.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "core/subscriptions/clash_import/clash_import.hpp"
#include "core/templates/template_import/template_logic.hpp"
#include "util/ids.hpp"
#include "util/json_member.hpp"
#include "util/text/unicode.hpp"
#include "util/time_util.hpp"
#include "util/rec.hpp"

namespace zephlin::template_import {
namespace {

using util::Json;

// A member that is present but not an object answers every lookup as absent.
const Json* lookup(const Json& doc, const char* section, const char* key) {
  auto s = doc.find(section);
  if (s == doc.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  // The pointer refers into doc, so it is usable only while doc lives unchanged.
  return k == s->end() ? nullptr : &*k;
}

// A missing member and one of another type both give the fallback, so a text "true" does not count
// as true.
bool bool_or(const Json* v, bool fallback) { return v && v->is_boolean() ? v->get<bool>() : fallback; }

// The mobile words are tested first, so a name with both "Mobile" and "Desktop" gives "mobile".
// Latin words are sought in the lowered copy; the Chinese ones have no letter case and are sought
// in the name as given.
std::string platform_of(const std::string& name) {
  const std::string lower = util::text::to_lower(name);
  auto has = [](const std::string& s, const char* part) { return s.find(part) != std::string::npos; };
  if (has(lower, "mobile") || has(name, "手机") || has(lower, "iphone")) return "mobile";
  if (has(lower, "desktop") || has(name, "电脑") || has(name, "桌面")) return "desktop";
  return "generic";
}

// A fixed list that takes nothing from the document. Id and priority come from the same counter,
// from "layer_10" with 10 to "layer_100" with 100, so a name inserted in the middle shifts the ids
// of those after it.
Json rule_layers() {
  static const char* const names[] = {"基础网络", "中国流量", "海外应用", "海外大厂", "国家与地区",
                                      "GeoIP",    "全球 CDN", "GFWList",  "中国兜底", "最终兜底"};
  Json layers = Json::array();
  int priority = 10;
  for (const char* n : names) {
    layers.push_back(
        {{"enabled", true}, {"id", "layer_" + std::to_string(priority)}, {"name", n}, {"priority", priority}});
    priority += 10;
  }
  return layers;
}

Json semantic_groups_of(const std::vector<clash_import::SemanticGroup>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) {
    Json matchers = Json::array();
    for (const auto& m : g.matchers)
      matchers.push_back({{"clashLine", m.clashLine},
                          {"matchType", m.matchType},
                          {"matchValue", m.matchValue},
                          {"noResolve", m.noResolve}});
    // The cut to 1000000 comes before the signed cast, so a huge importer priority cannot overflow
    // the subtraction below.
    const std::int64_t rank = g.priority > 1000000 ? 1000000 : static_cast<std::int64_t>(g.priority);
    // The scale is turned round: a low importer priority becomes a high number here, never below
    // 1. 0 gives 1000, 998 gives 2, and 999 or 5000 give 1.
    const std::int64_t priority = 1000 - rank < 2 ? 1 : 1000 - rank;
    out.push_back({{"action", g.action},
                   {"isDefault", g.isDefault},
                   {"matchers", std::move(matchers)},
                   {"name", g.name},
                   {"needsConfirmation", g.needsConfirmation},
                   {"priority", priority},
                   {"target", g.target}});
  }
  return out;
}

// A provider URL with a user part or a token-like query parameter: the subscription's credential.
bool url_carries_credentials(const std::string& url) {
  const auto scheme = url.find("://");
  // A text without "://" is read as if the host began at its first character.
  const auto host_start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto authority_end = url.find_first_of("/?#", host_start);
  if (url.substr(host_start, authority_end - host_start).find('@') != std::string::npos) return true;
  const auto q = url.find('?');
  if (q == std::string::npos) return false;
  static const char* const names[] = {"token", "key", "auth", "password", "passwd", "pass", "secret",
                                      "access_token", "apikey", "api_key", "sig", "signature", "uuid"};
  std::size_t at = q + 1;
  while (at < url.size()) {
    auto end = url.find_first_of("&#", at);
    std::string param = url.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The key is compared whole and in lower case: in "?a=1&Token=x" the second parameter matches,
    // but "tokens" would not. A parameter without "=" is taken as a key in full.
    std::string key = util::text::to_lower(param.substr(0, param.find('=')));
    for (const char* n : names)
      if (key == n) return true;
    // A "#" ends the query, so nothing after it is read as a parameter.
    if (end == std::string::npos || url[end] == '#') break;
    at = end + 1;
  }
  return false;
}

// The stored copy of the document keeps no credential: the controller secret, inbound users and
// provider URLs that carry a token are left out.
void drop_credentials(Json& raw) {
  // Erasing by key needs raw to be an object, which parse_template has checked; a key that is
  // absent is simply passed over.
  raw.erase("secret");
  raw.erase("authentication");
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    auto s = raw.find(section);
    if (s == raw.end() || !s->is_object()) continue;
    for (auto& entry : *s) {
      if (!entry.is_object()) continue;
      auto u = entry.find("url");
      // This erases inside the entry, not in the section being looped over, so the loop stays
      // valid and the provider keeps its other members.
      if (u != entry.end() && u->is_string() && url_carries_credentials(u->get<std::string>())) entry.erase(u);
    }
  }
}

}  // namespace

std::string template_id(const util::Clock& clock, util::IdSource& ids) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(clock.now().time_since_epoch()).count();
  std::string base36;
  // Zero would leave the loop below without a digit, and a negative time would turn into a huge
  // unsigned number, so both are written as "0".
  if (ms <= 0) {
    base36 = "0";
  } else {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Digits come out lowest first and are put in front: 36 ms gives "0", then "1" before it, so
    // "10".
    for (auto v = static_cast<unsigned long long>(ms); v; v /= 36) base36.insert(base36.begin(), digits[v % 36]);
  }
  return "tpl_" + base36 + "_" + ids.short_hex(4);
}

// Must look at the same members as document_features, or a switch could be given without being
// named as stated. The dns rule keys count by presence alone, whatever their type, and a text
// "enhanced-mode" states fakeIp even where its value makes the switch false. "tun.enable" states
// two switches because both values are derived from it.
Json stated_features(const Json& doc) {
  Json stated = Json::array();
  auto is_bool = [&](const char* section, const char* key) {
    const Json* v = lookup(doc, section, key);
    return v && v->is_boolean();
  };
  if (lookup(doc, "dns", "respect-rules") || lookup(doc, "dns", "follow-rule")) stated.push_back("dnsSplit");
  const Json* mode = lookup(doc, "dns", "enhanced-mode");
  if (mode && mode->is_string()) stated.push_back("fakeIp");
  if (is_bool("sniffer", "enable")) stated.push_back("sniff");
  if (is_bool("tun", "enable")) {
    stated.push_back("strictLeakProtection");
    stated.push_back("tun");
  }
  return stated;
}

// Gives all five switches whether or not the document sets them: an empty document yields dnsSplit
// and sniff true, the other three false. stated_features tells such defaults from real settings.
Json document_features(const Json& doc) {
  bool dns_split = true;
  // "respect-rules" wins by presence: if it is there but not boolean, the result is true and
  // "follow-rule" is not consulted.
  if (const Json* r = lookup(doc, "dns", "respect-rules")) {
    dns_split = bool_or(r, true);
  } else if (const Json* f = lookup(doc, "dns", "follow-rule")) {
    dns_split = bool_or(f, true);
  }
  const bool tun = bool_or(lookup(doc, "tun", "enable"), false);
  const Json* mode = lookup(doc, "dns", "enhanced-mode");
  return Json{{"dnsSplit", dns_split},
              {"fakeIp", mode && mode->is_string() && mode->get_ref<const std::string&>() == "fake-ip"},
              {"sniff", bool_or(lookup(doc, "sniffer", "enable"), true)},
              {"strictLeakProtection", tun},
              {"tun", tun}};
}

util::Result<TemplateRecord> parse_template(const Json& doc, const std::string& name,
                                            const std::optional<std::string>& source_id,
                                            const std::optional<std::string>& source_name,
                                            const util::Clock& clock, util::IdSource& ids) {
  // The one error return. The key lookups and erasures below rely on the document being an object.
  if (!doc.is_object()) return util::err("模板必须是 YAML/JSON 对象");

  // Pointers into doc, which stays unchanged during the call. Elements that are not objects are
  // dropped here, so they are missing from the strategies and from the count in the warning.
  std::vector<const Json*> groups;
  if (auto g = doc.find("proxy-groups"); g != doc.end() && g->is_array())
    for (const auto& e : *g)
      if (e.is_object()) groups.push_back(&e);
  std::vector<Json> rules;
  if (auto r = doc.find("rules"); r != doc.end() && r->is_array()) rules.assign(r->begin(), r->end());
  std::vector<std::string> providers;
  // Set whenever providers has a name, so the loop over providers may dereference it without a
  // check.
  const Json* provider_obj = nullptr;
  if (auto p = doc.find("rule-providers"); p != doc.end() && p->is_object()) {
    provider_obj = &*p;
    for (auto it = p->begin(); it != p->end(); ++it) providers.push_back(it.key());  // sorted already
  }
  std::vector<std::string> group_names;
  Json strategies = Json::array();
  for (const Json* g : groups) {
    auto n = g->find("name");
    const bool named = n != g->end() && n->is_string();
    // A group without a usable name is withheld from the rule importer but still gets its strategy
    // entry below, which keeps its place in the list.
    if (named && !n->get_ref<const std::string&>().empty()) group_names.push_back(n->get<std::string>());
    Json node_names = Json::array();
    if (auto p = g->find("proxies"); p != g->end() && p->is_array())
      for (const auto& e : *p) node_names.push_back(util::text_or(e));
    Json element = {{"kind", util::text_member_or(*g, "type", "select")},
                    {"name", named ? n->get<std::string>() : std::string("未命名流策略组")},
                    {"nodeNames", std::move(node_names)}};
    // A group may take its nodes by pattern from every node (include-all, or providers through "use")
    // rather than by name: kept so generation can select them.
    if (auto f = g->find("filter"); f != g->end() && f->is_string()) element["filter"] = *f;
    if (auto f = g->find("exclude-filter"); f != g->end() && f->is_string()) element["excludeFilter"] = *f;
    const bool include_all = g->value("include-all", false) == true || g->value("include-all-proxies", false) == true;
    // "use" counts by presence, whatever it holds. The member is written only when it is true.
    if (include_all || g->contains("use")) element["includeAll"] = true;
    strategies.push_back(std::move(element));
  }

  std::string mode;
  if (auto m = doc.find("mode"); m != doc.end() && m->is_string()) mode = util::text::to_lower(m->get<std::string>());

  auto migration = clash_import::import_clash_rules(rules, group_names);

  Json rule_sets = Json::array();
  for (const auto& p : providers) {
    // Indexing a const Json needs an existing key; p was taken from this same object.
    const Json& entry = (*provider_obj)[p];
    const auto url = util::text_member(entry, "url");
    rule_sets.push_back({{"action", "proxy"}, {"name", p}, {"url", url ? Json(*url) : Json(nullptr)}});
  }
  Json imported_rules = Json::array();
  for (const auto& r : rules) imported_rules.push_back({{"raw", r}, {"source", "route-template"}});

  Json warnings = Json::array();
  // The first three warnings come in a fixed order, for groups, providers and rules, also when
  // nothing was found. The importer's warnings and the skipped lines follow.
  warnings.push_back(groups.empty() ? std::string("未发现 Clash 流策略组")
                                    : "发现 " + std::to_string(groups.size()) + " 个 Clash 流策略组，需映射为 Zephlin 服务策略");
  warnings.push_back(providers.empty() ? std::string("未发现 rule-providers")
                                       : "发现 " + std::to_string(providers.size()) + " 个远程规则集，需在规则集页确认更新");
  warnings.push_back(rules.empty() ? std::string("未发现内置 rules")
                                   : "发现 " + std::to_string(rules.size()) + " 条内置流分类");
  for (const auto& w : migration.report.warnings) warnings.push_back(w);
  // Lines whose type the kernel has no matcher for are named, so the user knows they do not apply.
  static const std::set<std::string> kCarried = {"DOMAIN",      "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX",
                                                 "IP-CIDR",     "IP-CIDR6",      "SRC-IP-CIDR",    "DST-PORT",
                                                 "SRC-PORT",    "PROCESS-NAME",  "PROCESS-PATH",   "NETWORK",
                                                 "GEOIP",       "GEOSITE",       "RULE-SET",       "MATCH",
                                                 "AND",         "OR",            "NOT"};
  // A line that is not carried is not counted as converted.
  auto carried = [&](const std::string& line) {
    // The type is the text before the first comma, or the whole line without one: " match,Proxy"
    // gives "MATCH".
    const std::string type = util::text::to_upper(util::text::trim(std::string_view(line).substr(0, line.find(','))));
    // An empty type passes without a warning of its own.
    if (!type.empty() && !kCarried.count(type)) {
      warnings.push_back("规则「" + line + "」的类型 " + type + " 内核没有对应的匹配方式，已略过");
      return false;
    }
    // AND, OR and NOT are in the list above, but such a line is carried only if its inner
    // conditions can be converted too.
    if (!logical_type(line).empty())
      if (auto count = logical_rule_count(line); !count.ok()) {
        warnings.push_back("规则「" + line + "」无法转换为内核规则（" + count.error() + "），已略过");
        return false;
      }
    return true;
  };
  // carried() also adds the warning, so it must stay first in the condition; behind the other
  // tests some lines would be skipped silently. Lines needing confirmation are not subtracted:
  // with autoConverted at 5 and two lines not carried, one of them needing confirmation, 4 remain.
  for (const auto& e : migration.entries)
    if (!carried(e.raw) && !e.needsConfirmation && migration.report.autoConverted > 0) --migration.report.autoConverted;

  Json raw = doc;
  raw.erase("proxies");
  raw.erase("outbounds");
  drop_credentials(raw);

  // Written out only after the loop above has corrected autoConverted; earlier, the stored report
  // would show the old count.
  Json report = util::to_sorted(util::rec::write(migration.report));
  Json layers = {
      {"features", document_features(doc)},
      // Which switches the document itself sets: applying the template changes only those.
      {"featuresStated", stated_features(doc)},
      {"importedRuleSets", std::move(rule_sets)},
      {"importedRules", std::move(imported_rules)},
      {"importedStrategies", std::move(strategies)},
      {"migrationReport", report.is_object() ? report : Json::object()},
      {"platform", platform_of(name)},
      {"raw", std::move(raw)},
      {"ruleLayers", rule_layers()},
      {"semanticGroups", semantic_groups_of(migration.groups)},
      {"source", name},
      {"sourceSubscriptionId", source_id ? Json(*source_id) : Json(nullptr)},
      {"sourceSubscriptionName", source_name ? Json(*source_name) : Json(nullptr)},
      {"warnings", std::move(warnings)},
  };

  TemplateRecord rec;
  rec.id = template_id(clock, ids);
  rec.name = name;
  // Only "direct", in any letter case, gives "blacklist"; "rule", "global" and a missing mode all
  // give "whitelist".
  rec.mode = mode == "direct" ? "blacklist" : "whitelist";
  rec.ruleLayers = util::JsonValue(std::move(layers));
  // A second clock reading after the one inside template_id, so the two times may differ slightly.
  rec.importedAt = time_util::to_rfc3339_local(clock.now());
  // Importing does not activate; apply_record does that through the template store.
  rec.active = false;
  return rec;
}

}  // namespace zephlin::template_import

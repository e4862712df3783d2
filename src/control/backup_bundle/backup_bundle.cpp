/*
 * Copies the user's stores into one JSON document, and turns such a document back into typed,
 * checked content. build_bundle reads the stores in turn into a Bundle, which the record tables
 * describe for writing. read_bundle goes the other way: it parses the lists, filters and checks
 * the settings, checks ids and rules across the result, and for a bundle that is not the user's
 * own strips the server members last. It writes to no store, and the first error ends the read, so
 * a caller gets either the whole content or a message.
 */
#include "control/backup_bundle/backup_bundle.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "core/cloud/backup/backup_crypto.hpp"
#include "core/cloud/devices/sync_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rules/rules/route_rules.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/file_name.hpp"
#include "util/rec.hpp"
#include "util/time_util.hpp"
// Tables of the records a bundle holds.
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/rules/rule_store/user_rule_record.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry_record.hpp"
#include "core/strategies/strategy_store/strategy_record.hpp"
#include "core/subscriptions/sub_source_store/sub_source_record.hpp"
#include "core/templates/template_store/template_record_table.hpp"
#include "util/record_define.hpp"

namespace zephlin::backup_bundle {

using util::Json;

namespace {

// A bundle as written: every store of the user's configuration, members in byte order.
struct BundleStores {
  std::optional<std::string> defaultPresetId;  // null: no default preset
  std::vector<ProxyNode> nodes;
  std::vector<OutboundPresetEntry> presets;
  std::vector<RuleSetEntry> ruleSets;
  std::vector<UserRule> rules;
  util::JsonValue settings;
  std::vector<Strategy> strategies;
  std::vector<SubSource> subSources;
  std::vector<TemplateRecord> templates;
};
// read_bundle takes only stores from this; the other members describe the bundle.
struct Bundle {
  std::string app = kBundleApp;
  std::string createdAt;
  std::optional<std::string> device;  // null: the device has no name
  std::string kind = kBundleKind;
  BundleStores stores;
  std::uint32_t v = 1;
};

namespace r = util::rec;
// The pointer only selects the overload and is never read. The table is built once, on the first
// call, and shared afterwards.
const r::Table<BundleStores>& record_table(const BundleStores*) {
  using R = BundleStores;
  static const r::Table<R> t{"BundleStores",
                             {r::optional("defaultPresetId", &R::defaultPresetId, true), r::required("nodes", &R::nodes),
                              r::required("presets", &R::presets), r::required("ruleSets", &R::ruleSets),
                              r::required("rules", &R::rules), r::required("settings", &R::settings),
                              r::required("strategies", &R::strategies), r::required("subSources", &R::subSources),
                              r::required("templates", &R::templates)}};
  return t;
}
const r::Table<Bundle>& record_table(const Bundle*) {
  using R = Bundle;
  static const r::Table<R> t{"Bundle",
                             {r::required("app", &R::app), r::required("createdAt", &R::createdAt),
                              r::optional("device", &R::device, true), r::required("kind", &R::kind),
                              r::required("stores", &R::stores), r::required("v", &R::v)}};
  return t;
}

// For example, key "rules" and why "[2]: x" give "解析备份字段 rules 失败: [2]: x".
std::string member_error(const char* key, const std::string& why) {
  return std::string("解析备份字段 ") + key + " 失败: " + why;
}

// The member as T when it has the array type; none when it is missing or of another type.
template <class T>
util::Result<std::optional<std::vector<T>>> read_list(const Json& stores, const char* key) {
  auto it = stores.find(key);
  // Missing and empty differ: a missing member gives no list at all, while an empty array gives a
  // list of size zero. One element that cannot be read fails the whole member.
  if (it == stores.end() || !it->is_array()) return std::optional<std::vector<T>>();
  auto r = util::rec::read_value<std::vector<T>>(*it);
  if (!r.ok()) return util::err(member_error(key, r.error()));
  return std::optional<std::vector<T>>(std::move(r).value());
}

// Values a backup may not bring along: references name credential entries of the machine that made
// it, and these keys belong to this installation alone.
bool installation_key(const std::string& key) {
  return key == "deviceSecret" || key == backup::kLabelSetting;
}

// Builds a patch of the settings the bundle may bring, and returns that patch and not the merged
// object, so keys the bundle lacks do not appear in the result. Keys left out are named in
// dropped.
util::Result<std::optional<Json>> read_settings(const Json& stores, const Json& current,
                                                std::vector<std::string>& dropped, Trust trust) {
  auto it = stores.find("settings");
  if (it == stores.end() || !it->is_object()) return std::optional<Json>();
  Json patch = Json::object();
  for (auto e = it->begin(); e != it->end(); ++e) {
    // The string test has to come first, since get_ref throws on a value of another type.
    const bool reference = e->is_string() && secret_store::is_ref(e->get_ref<const std::string&>());
    // A refused key is skipped, not an error, so the rest of the bundle can still be restored. It
    // also skips the checks below: a bad value under such a key does not fail the read.
    if (reference || installation_key(e.key()) || (trust != Trust::own && untrusted_setting(e.key()))) {
      dropped.push_back(e.key());
      continue;
    }
    // The checks update_settings makes: kinds, sizes, then the ports of the merged result.
    if (auto p = settings_store::refuse_value(e.key(), *e)) return util::err(member_error("settings", *p));
    if (auto p = settings_store::wrong_kind(e.key(), *e)) return util::err(member_error("settings", *p));
    patch[e.key()] = *e;
  }
  // Ports are judged on a copy of the current settings with the patch laid over it, so a bundle
  // that changes one port is still checked together with the ports it does not mention. The
  // caller's settings stay as they are.
  Json merged = current.is_object() ? current : Json::object();
  for (auto e = patch.begin(); e != patch.end(); ++e) merged[e.key()] = *e;
  if (auto p = settings_store::check_ports(merged)) return util::err(member_error("settings", *p));
  return std::optional<Json>(std::move(patch));
}

// Ids that become file names, and rules the rule commands would refuse.
std::optional<std::string> content_problem(const BundleContent& c) {
  // The index in the message counts from zero, so the third rule is reported as [2].
  if (c.rules)
    for (std::size_t i = 0; i < c.rules->size(); ++i)
      if (auto p = rules::rule_problem((*c.rules)[i]))
        return member_error("rules", "[" + std::to_string(i) + "]: " + *p);
  if (c.rule_sets)
    for (const auto& e : *c.rule_sets)
      if (!util::is_safe_file_component(e.id)) return member_error("ruleSets", "规则集 ID 不能用作文件名: " + e.id);
  if (c.templates)
    for (const auto& t : *c.templates)
      if (!util::is_safe_file_component(t.id))
        return member_error("templates", std::string(template_store::kUnsafeIdPrefix) + t.id);
  return std::nullopt;
}

// The separator goes before each piece but the first, so members that are left out leave no stray
// comma.
void add_piece(std::string& out, const std::string& piece) {
  if (!out.empty()) out += "，";
  out += piece;
}

template <class T>
void add_count(std::string& out, const char* word, const std::optional<std::vector<T>>& list) {
  // An absent list adds nothing, while an empty one is still named, as in "节点 0".
  if (list) add_piece(out, std::string(word) + " " + std::to_string(list->size()));
}

}  // namespace

// Keys are compared whole and with case. A setting not listed here passes this filter, so a new
// one that names a server, holds a credential, opens a port or acts without the user has to be
// added to the set.
bool untrusted_setting(const std::string& key) {
  static const std::set<std::string, std::less<>> keys = {
      // where the program sends things, and the credentials it sends
      "cloudSyncUrl", "cloudSyncToken", "webdavUrl", "webdavUser", "webdavPassword", "dnsCn", "dnsForeign", "dnsDoh",
      // what the network may reach here
      "lanShare", "lanShareAuth", "lanShareUsername", "lanSharePassword", "lanSharePort",
      // what runs without the user
      "autoConnect", "autoStart", "wasConnected"};
  return keys.count(key) > 0;
}

Json build_bundle(AppState& st) {
  Bundle b;
  b.createdAt = time_util::to_rfc3339_utc(st.clock().now());
  b.device = devices::current_sync_state(*st.device_store).deviceName;
  b.stores.nodes = st.node_store->list_nodes();
  b.stores.strategies = st.strategy_store->list();
  b.stores.rules = st.rule_store->list_rules();
  b.stores.ruleSets = st.ruleset_store->list_rule_sets();
  b.stores.presets = st.ruleset_store->list_presets();
  b.stores.defaultPresetId = st.ruleset_store->default_preset_id();
  // Taken as the store gives them; references and installation keys are filtered on reading, in
  // read_settings.
  b.stores.settings = util::JsonValue(st.settings_store->get());
  b.stores.subSources = st.sub_source_store->list_sources();
  b.stores.templates = st.template_store->list();
  // Sorting the members makes their order independent of the order in the record tables.
  return util::to_sorted(util::rec::write(b));
}

util::Result<BundleContent> read_bundle(const Json& bundle, const Json& current_settings, Trust trust) {
  // A bundle without stores is an error, but one whose stores is not an object reads as empty
  // content, with nothing to apply.
  if (!bundle.is_object() || !bundle.contains("stores")) return util::err(kNoStores);
  BundleContent c;
  const Json& stores = bundle["stores"];
  if (!stores.is_object()) return c;
  // Each list goes through the same three steps: read, stop on an error, then move the optional
  // over. The order of these blocks decides which error is reported when several members are
  // malformed.
  auto nodes = read_list<ProxyNode>(stores, "nodes");
  if (!nodes.ok()) return util::err(nodes.error());
  c.nodes = std::move(nodes).value();
  auto strategies = read_list<Strategy>(stores, "strategies");
  if (!strategies.ok()) return util::err(strategies.error());
  c.strategies = std::move(strategies).value();
  auto rules = read_list<UserRule>(stores, "rules");
  if (!rules.ok()) return util::err(rules.error());
  c.rules = std::move(rules).value();
  auto rule_sets = read_list<RuleSetEntry>(stores, "ruleSets");
  if (!rule_sets.ok()) return util::err(rule_sets.error());
  c.rule_sets = std::move(rule_sets).value();
  auto presets = read_list<OutboundPresetEntry>(stores, "presets");
  if (!presets.ok()) return util::err(presets.error());
  c.presets = std::move(presets).value();
  // Null and other non-string values leave the id unset, just as a missing member does.
  if (auto it = stores.find("defaultPresetId"); it != stores.end() && it->is_string())
    c.default_preset_id = it->get<std::string>();
  auto settings = read_settings(stores, current_settings, c.dropped_settings, trust);
  if (!settings.ok()) return util::err(settings.error());
  c.settings = std::move(settings).value();
  auto sources = read_list<SubSource>(stores, "subSources");
  if (!sources.ok()) return util::err(sources.error());
  c.sub_sources = std::move(sources).value();
  auto templates = read_list<TemplateRecord>(stores, "templates");
  if (!templates.ok()) return util::err(templates.error());
  c.templates = std::move(templates).value();
  // Runs before the members are stripped below, so an unusable rule set id fails the bundle even
  // when its rule sets would not be taken.
  if (auto p = content_problem(c)) return util::err(*p);
  if (trust != Trust::own) {
    // Nodes, sources and rule sets are servers and their credentials: none comes from such a bundle.
    if (c.nodes) c.dropped_members.push_back("nodes");
    if (c.sub_sources) c.dropped_members.push_back("subSources");
    if (c.rule_sets) c.dropped_members.push_back("ruleSets");
    c.nodes.reset();
    c.sub_sources.reset();
    c.rule_sets.reset();
  }
  return c;
}

// Three nodes and a settings object, with nothing else, give "节点 3，设置". The default preset and the
// dropped names are not mentioned.
std::string summary(const BundleContent& c) {
  std::string out;
  add_count(out, "节点", c.nodes);
  add_count(out, "策略", c.strategies);
  add_count(out, "规则", c.rules);
  add_count(out, "规则集", c.rule_sets);
  add_count(out, "出站预设", c.presets);
  if (c.settings) add_piece(out, "设置");
  add_count(out, "订阅源", c.sub_sources);
  add_count(out, "模板", c.templates);
  return out;
}

}  // namespace zephlin::backup_bundle

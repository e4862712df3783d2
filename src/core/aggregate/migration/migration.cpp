/*
 * Imports an old JSON document into the stores. run takes the first candidate path that exists,
 * read_legacy_state turns its text into a NodeState of raw JSON values, and run then converts
 * those record by record for each store. A document of the wrong shape is refused whole, while a
 * single record that does not read is left out alone. The nodes are saved first and the
 * migratedFrom mark last, and run tests both before it does anything else.
 */
#include "core/aggregate/migration/migration.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/snapshot_store/snapshot.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/json_value.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"
#include "core/state/settings_store/settings.hpp"
#include "util/json_member.hpp"

namespace zephlin::migration {
namespace {

namespace fs = std::filesystem;
using util::Json;
using util::jsontext::Node;

// What set_member accepts: any takes whatever value is there, array insists on a JSON array, and
// optional turns null into an absent value.
enum class Kind { any, array, optional };

struct Member {
  const char* key;
  Kind kind;
};

// The position of an entry matters in three places: it is the slot in the array form, the index
// into lists in set_member, and the literal 0 or 4 tested there. Moving or inserting an entry
// means changing these together, along with the size 18 repeated in read_legacy_state.
constexpr std::array<Member, 18> kMembers = {{
    {"settings", Kind::any},          {"subscriptions", Kind::array},   {"subscriptionSources", Kind::array},
    {"snapshots", Kind::array},       {"lastMigration", Kind::optional}, {"userRules", Kind::array},
    {"ruleSets", Kind::array},        {"outboundPresets", Kind::array}, {"dailyStats", Kind::array},
    {"rules", Kind::array},           {"strategies", Kind::array},      {"profiles", Kind::array},
    {"jobs", Kind::array},            {"alertRules", Kind::array},      {"alertChannels", Kind::array},
    {"routingTemplate", Kind::optional}, {"servicePolicies", Kind::array}, {"nodeTests", Kind::any},
}};

// Stores member i of the document; false when its kind is wrong.
bool set_member(NodeState& s, std::size_t i, const Node& n) {
  Json v = util::jsontext::to_json(n);
  if (kMembers[i].kind == Kind::array) {
    if (!v.is_array()) return false;
    std::vector<Json> items(v.begin(), v.end());
    // Indexed like kMembers. The slots that are not arrays (0, 4, 15 and 17) hold nullptr, and the
    // kind test above keeps them from being dereferenced. Index 9, "rules", leads to s.rules.
    std::vector<Json>* lists[] = {nullptr,          &s.subscriptions, &s.subscriptionSources, &s.snapshots,
                                  nullptr,          &s.userRules,     &s.ruleSets,            &s.outboundPresets,
                                  &s.dailyStats,    &s.rules,         &s.strategies,          &s.profiles,
                                  &s.jobs,          &s.alertRules,    &s.alertChannels,       nullptr,
                                  &s.servicePolicies, nullptr};
    *lists[i] = std::move(items);
    return true;
  }
  if (kMembers[i].kind == Kind::optional) {
    // A JSON null leaves the optional empty, just as a missing key does. Two entries have this
    // kind: index 4 goes to lastMigration and the other, 15, to routingTemplate.
    std::optional<Json> value;
    if (!v.is_null()) value = std::move(v);
    (i == 4 ? s.lastMigration : s.routingTemplate) = std::move(value);
    return true;
  }
  (i == 0 ? s.settings : s.nodeTests) = std::move(v);
  return true;
}

// Reads a count leniently: a missing key, a value of another type, a fraction or a negative number
// gives 0. So 7 stays 7, while -3 and 2.5 both become 0.
std::uint64_t count_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  // Unsigned values are taken first, because one above the signed 64-bit range would not survive
  // the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// A record that does not read becomes nullopt and its error text is dropped; append_each is the
// variant that logs it.
template <class T>
std::optional<T> read_record(const Json& v) {
  auto r = util::rec::read_value<T>(v);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// The settings store refuses a patch whole when one value has the wrong kind: then each member is
// tried on its own, so one bad old value does not lose the rest.
void merge_settings(AppState& state, const Json& patch) {
  // When the whole patch is accepted, this single update is all that happens. The loop calls
  // update_json once per key, so each refused key gets its own warning.
  if (state.settings_store->update_json(patch).ok()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it)
    if (auto s = state.settings_store->update_json(Json::object({{it.key(), it.value()}})); !s.ok())
      state.log.warn("migration: setting " + it.key() + " not taken: " + s.error());
}

}  // namespace

util::Result<NodeState> read_legacy_state(std::string_view text) {
  auto doc = util::jsontext::parse(text);
  if (!doc.ok()) return util::err(doc.error());
  const Node& root = doc->root;
  NodeState s;
  if (root.kind == Node::Kind::Object) {
    // Tracks by table position which keys have come, since a repeated key rejects the document
    // instead of letting the later value win.
    std::array<bool, 18> seen{};
    for (const auto& [key, value] : root.members) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (key != kMembers[i].key) continue;
        if (seen[i]) return util::err(doc->at(std::string("duplicate field `") + key + "`", value.offset));
        seen[i] = true;
        if (!set_member(s, i, value)) return util::err(doc->at(std::string("invalid type for `") + key + "`", value.offset));
      }
    }
    return s;
  }
  if (root.kind == Node::Kind::Array) {
    // A shorter array is accepted, and the members past its end keep their defaults. An array of
    // three fills settings, subscriptions and subscriptionSources.
    if (root.items.size() > kMembers.size())
      return util::err("invalid length " + std::to_string(root.items.size()) + ", expected at most 18 elements");
    for (std::size_t i = 0; i < root.items.size(); ++i)
      if (!set_member(s, i, root.items[i]))
        return util::err(doc->at(std::string("invalid type for `") + kMembers[i].key + "`", root.items[i].offset));
    return s;
  }
  return util::err("invalid type: expected an object or an array");
}

// Without an executable path, or with one that has no parent, the list holds the data folder's
// path alone. If both folders are the same, the path appears twice, which changes nothing because
// run stops at the first that exists.
std::vector<fs::path> candidate_documents(const fs::path& data_dir, const std::optional<fs::path>& exe) {
  std::vector<fs::path> out;
  out.push_back(data_dir / ".zephlin" / "state.json");
  if (exe && exe->has_parent_path()) out.push_back(exe->parent_path() / ".zephlin" / "state.json");
  return out;
}

std::string summary_line(const MigrationSummary& m) {
  return "[zephlin] 已从 " + m.source.string() + " 迁移 " + std::to_string(m.nodes) + " 节点 / " +
         std::to_string(m.rules) + " 规则 / " + std::to_string(m.strategies) + " 策略 / " +
         std::to_string(m.ruleSets) + " 规则集 / " + std::to_string(m.profiles) + " Profile";
}

namespace {
// Each element read on its own: one that does not read is skipped with a warning naming its kind.
template <class T>
void append_each(std::vector<T>& out, const std::vector<Json>& items, const char* what, util::Logger& log) {
  for (const auto& v : items) {
    auto r = util::rec::read_value<T>(v);
    if (r.ok()) out.push_back(std::move(*r));
    else log.warn(std::string(what) + "解析失败: " + r.error());
  }
}

void migrate_automation(AppState& state, const NodeState& d, MigrationSummary& sum) {
  std::vector<insights::DailyStatsRecord> days;
  // The parser is given the text of a list, so each day is wrapped in an array of one; a day that
  // does not parse then leaves the others unaffected.
  for (const auto& v : d.dailyStats)
    if (auto r = insights::parse_daily_stats(Json::array({v}).dump()); r.ok() && !r->records.empty())
      days.push_back(r->records.front());
  // Taken after the days are parsed, so the lock covers just the appends and the trim. It is held
  // until the function returns.
  auto a = state.automation_state.lock();
  // The list may already hold profiles, so the summary counts the growth: 2 before and 5 after
  // adds 3.
  const std::size_t before = a->profiles.size();
  append_each(a->profiles, d.profiles, "Profile ", state.log);
  append_each(a->jobs, d.jobs, "定时任务", state.log);
  append_each(a->alert_rules, d.alertRules, "告警规则", state.log);
  append_each(a->alert_channels, d.alertChannels, "告警通道", state.log);
  sum.profiles += a->profiles.size() - before;
  auto& records = a->daily.records;
  records.insert(records.end(), days.begin(), days.end());
  // Imported days go behind those already present and the trim cuts from the front, so the entries
  // nearest the end survive. With three records over the limit, the first three go.
  if (records.size() > insights::kMaxDailyRecords)
    records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(insights::kMaxDailyRecords));
}
}  // namespace

std::optional<MigrationSummary> run(AppState& state, const std::vector<fs::path>& candidates) {
  // This mark stops a second import even when the old document held no nodes and the node count
  // below is still 0.
  if (state.settings_store->typed().migratedFrom == "node") return std::nullopt;
  if (state.node_store->node_count() != 0) return std::nullopt;

  // The first candidate the file system reports counts, even when it then cannot be read.
  std::optional<fs::path> chosen;
  for (const auto& c : candidates) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as found. The
    // is_regular_file test below does follow it and ends the run, without moving on to the next
    // candidate.
    auto st = fs::symlink_status(c, ec);
    if (!ec && st.type() != fs::file_type::not_found) {
      chosen = c;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*chosen, ec)) return std::nullopt;
  auto file = util::store_file::read(*chosen);
  if (file.status != util::store_file::ReadStatus::ok) return std::nullopt;
  if (file.text.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;  // a byte-order mark is not JSON
  auto doc = read_legacy_state(file.text);
  // Like the returns above, this one sets no mark, so a document that is refused now is tried
  // again when run is next called.
  if (!doc.ok()) return std::nullopt;
  NodeState& d = *doc;
  MigrationSummary sum;
  sum.source = *chosen;

  std::vector<ProxyNode> nodes;
  for (const auto& v : d.subscriptions)
    if (auto n = read_record<ProxyNode>(v)) nodes.push_back(std::move(*n));
  // First and in one save: a list that cannot be saved leaves the migration to the next start.
  if (!nodes.empty()) {
    auto appended = state.node_store->append_nodes(std::move(nodes));
    if (!appended.ok()) {
      state.log.warn("migration left for the next start: " + appended.error());
      return std::nullopt;
    }
    // Taken from the result of append_nodes, not from the length of the document's list, which may
    // include records that did not read.
    sum.nodes = *appended;
  }
  for (const auto& v : d.subscriptionSources)
    if (auto s = read_record<SubSource>(v)) state.sub_source_store->upsert_source(std::move(*s));
  // Both old lists are joined, userRules ahead of rules, because replace_all takes one complete
  // list; a call for each would let the second replace the first.
  std::vector<UserRule> rules;
  for (const auto* list : {&d.userRules, &d.rules})
    for (const auto& v : *list)
      if (auto r = read_record<UserRule>(v)) rules.push_back(std::move(*r));
  if (!rules.empty()) {
    sum.rules = rules.size();
    if (auto s = state.rule_store->replace_all(std::move(rules)); !s.ok())
      state.log.warn("migration: the rules were not saved: " + s.error());
  }
  for (const auto& v : d.strategies)
    if (auto s = read_record<Strategy>(v)) {
      // Counted once stored, so the total can be lower than the number of strategies in the
      // document.
      if (auto stored = state.strategy_store->upsert(std::move(*s)); !stored.ok())
        state.log.warn("migration: a strategy was not saved: " + stored.error());
      else ++sum.strategies;
    }
  for (const auto& v : d.ruleSets)
    if (auto r = read_record<RuleSetEntry>(v)) {
      if (auto stored = state.ruleset_store->upsert_rule_set(std::move(*r)); !stored.ok())
        state.log.warn("migration: a rule set was not saved: " + stored.error());
      else ++sum.ruleSets;
    }
  for (const auto& v : d.outboundPresets)
    if (auto p = read_record<OutboundPresetEntry>(v))
      if (auto stored = state.ruleset_store->upsert_preset(std::move(*p)); !stored.ok())
        state.log.warn("migration: a preset was not saved: " + stored.error());
  migrate_automation(state, d, sum);
  for (const auto& v : d.snapshots) {
    if (!v.is_object()) continue;
    auto id = v.find("id");
    // A snapshot needs a non-empty text id. The type is tested before the value is read, since
    // reading a number as a string would throw.
    if (id == v.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    Snapshot s;
    s.id = id->get<std::string>();
    s.v = count_of(v, "v");
    s.at = util::text_member_or(v, "at");
    s.nodeCount = count_of(v, "nodeCount");
    s.by = util::text_member_or(v, "by");
    s.diff = util::text_member_or(v, "diff");
    // Set to this fixed list, whatever the old snapshot says about its contents.
    s.includes = {"nodes"};
    state.snapshot_store->append_legacy(std::move(s));
  }
  if (d.routingTemplate && d.routingTemplate->is_object()) {
    const Json& t = *d.routingTemplate;
    std::string id = util::text_member_or(t, "id");
    if (!id.empty()) {
      TemplateRecord rec;
      rec.id = id;
      rec.name = util::text_member_or(t, "name");
      rec.mode = util::text_member_or(t, "mode");
      // The entire old object is kept here, so fields that are not picked out into the record
      // remain available.
      rec.ruleLayers = util::JsonValue(t);
      rec.importedAt = util::text_member_or(t, "importedAt");
      rec.active = true;
      if (auto s = state.template_store->upsert(std::move(rec)); !s.ok())
        state.log.warn("migration: a template was not saved: " + s.error());
    }
  }
  // The top-level members are laid over the keys in settings. A servicePolicies inside settings
  // gives way to a non-empty top-level list, but stays when that list is empty.
  Json patch = Json::object();
  if (d.settings.is_object()) patch = d.settings;
  if (!d.servicePolicies.empty()) patch["servicePolicies"] = Json(d.servicePolicies);
  if (d.lastMigration) patch["lastMigration"] = *d.lastMigration;
  if (d.nodeTests.is_object()) patch["nodeTests"] = d.nodeTests;
  merge_settings(state, patch);
  // Written after merge_settings, so this value replaces any migratedFrom that the old settings
  // brought along.
  if (auto s = state.settings_store->update(settings_store::SettingsPatch()
                                                .set(&settings_store::Settings::migratedFrom, "node")
                                                .set(&settings_store::Settings::migratedAt, state.now_stamp()));
      !s.ok())
    state.log.warn("migration: its mark not saved: " + s.error());
  return sum;
}

}  // namespace zephlin::migration

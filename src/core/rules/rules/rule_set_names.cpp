/*
 * Gives rule sets, counted matchers and live connections their readable names. Stored sets are
 * first put in claiming order and keyed by tag, and that map feeds the tag-to-name table that the
 * label functions and the connection rows look names up in. A connection's rule and payload are
 * joined into one rule text, which the rule-text helpers take apart again for its classifier and
 * behaviour. No state is kept between calls except the static field table that describes a row.
 */
#include "core/rules/rules/rule_set_names.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/traffic/clash_api/clash_api.hpp"
#include "core/rules/rules/rule_text.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "util/record_define.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::rules {

// A lower number claims a tag earlier: a built-in set gives 0, a set with neither a source
// template nor a source subscription 1, the rest 2.
RuleSetTagMap rule_set_tag_map(const std::vector<RuleSetEntry>& sets, const std::optional<std::string>& active_template) {
  auto priority = [](const RuleSetEntry& e) {
    if (e.builtin) return 0;
    if (!e.sourceTemplateId && !e.sourceSubscriptionId) return 1;
    return 2;
  };
  // Pointers into the input are sorted, so a set is copied only once it has won its tag.
  std::vector<const RuleSetEntry*> order;
  order.reserve(sets.size());
  for (const auto& e : sets) order.push_back(&e);
  // The sort has to be stable: between two sets of equal priority that share a tag, the one
  // earlier in the input wins.
  std::stable_sort(order.begin(), order.end(),
                   [&](const RuleSetEntry* a, const RuleSetEntry* b) { return priority(*a) < priority(*b); });
  RuleSetTagMap out;
  // try_emplace leaves an existing entry alone, which is what makes the sorted order decide.
  for (const RuleSetEntry* e : order) out.try_emplace(ruleset_store::rule_set_tag(*e, active_template), *e);
  return out;
}

std::optional<std::string> geo_display_name(std::string_view tag) {
  // The prefix test is case-sensitive and 8 is the length of "geosite_". Only the GeoIP branch
  // upper-cases the rest, so "geoip_cn" reads "GeoIP-CN" while "geosite_cn" reads "GeoSite-cn".
  if (tag.size() >= 8 && tag.starts_with("geosite_")) return "GeoSite-" + std::string(tag.substr(8));
  if (tag.size() >= 6 && tag.starts_with("geoip_")) return "GeoIP-" + util::text::to_upper(std::string(tag.substr(6)));
  return std::nullopt;
}

DisplayNames rule_set_display_names(const std::vector<RuleSetEntry>& sets,
                                    const std::optional<std::string>& active_template,
                                    const util::Json* config_rule_sets) {
  DisplayNames out;
  for (const auto& [tag, e] : rule_set_tag_map(sets, active_template)) out.emplace(tag, e.name);
  // The configuration list is optional: a null pointer or a value that is not an array leaves just
  // the names of the stored sets.
  if (config_rule_sets && config_rule_sets->is_array())
    for (const auto& rs : *config_rule_sets) {
      if (!rs.is_object()) continue;
      auto it = rs.find("tag");
      if (it == rs.end() || !it->is_string()) continue;
      const std::string& tag = it->get_ref<const std::string&>();
      // A stored set's own name goes before the name derived from the tag.
      if (out.contains(tag)) continue;
      // A tag with neither prefix gets no entry, and lookups in this file then fall back to the
      // tag itself.
      if (auto name = geo_display_name(tag)) out.emplace(tag, std::move(*name));
    }
  return out;
}

std::string hit_matcher_label(const DisplayNames& rule_set_names, std::string_view matcher) {
  if (matcher.empty()) return "默认出口";
  std::string out;
  // The atoms come from a sorted set, so the label follows byte order and not the order of the
  // matcher. "port=443 domain=a" reads "domain: a / port: 443".
  for (const std::string& atom : matcher_atoms(matcher)) {
    std::string text;
    // The split is at the first '=', so a value may itself contain the sign.
    const auto eq = atom.find('=');
    if (eq == std::string::npos) {
      text = atom;
    } else {
      const std::string key = atom.substr(0, eq), value = atom.substr(eq + 1);
      if (key == "rule_set") {
        auto it = rule_set_names.find(value);
        text = it != rule_set_names.end() ? it->second : value;
      } else {
        text = key + ": " + value;
      }
    }
    if (!out.empty()) out += " / ";
    out += text;
  }
  return out;
}

namespace {

std::string file_name_of_windows_path(const std::string& path) {
  // Either slash may separate the parts. A path that ends in one gives an empty name.
  const auto at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Shorter than hit_matcher_label: once a matcher names rule sets, only those are shown.
// "rule_set=geosite_x && port=443" reads "GeoSite-x", provided the table has no other name for the
// tag.
std::string classifier_text(const std::string& matcher, const DisplayNames& rule_set_names) {
  const auto atoms = matcher_atoms(matcher);
  std::string sets;
  for (const std::string& a : atoms) {
    if (!a.starts_with("rule_set=")) continue;
    const std::string tag = a.substr(9);
    std::string name;
    // The table is asked first, then the tag's own prefix, then the bare tag is shown.
    if (auto it = rule_set_names.find(tag); it != rule_set_names.end()) name = it->second;
    else name = geo_display_name(tag).value_or(tag);
    if (!sets.empty()) sets += " / ";
    sets += name;
  }
  // From here on the matcher names no rule set, so its atoms are listed as they stand.
  if (!sets.empty()) return sets;
  if (matcher.empty()) return "默认出口";
  std::string all;
  for (const std::string& a : atoms) {
    if (!all.empty()) all += " / ";
    all += a;
  }
  return all;
}

}  // namespace

std::vector<ConnectionRow> annotate_connections(const std::vector<clash_api::ClashConnection>& connections,
                                                const DisplayNames& rule_set_names, const DisplayNames& group_names) {
  std::vector<ConnectionRow> rows;
  rows.reserve(connections.size());
  for (const auto& c : connections) {
    // The metadata is optional, and so are its fields; each use below tests this pointer before
    // the field.
    const auto* md = c.metadata ? &*c.metadata : nullptr;
    std::string host;
    // The kernel writes an empty host for a connection to a bare address.
    if (md && md->host && !md->host->empty()) host = *md->host;
    else host = (md && md->destinationIP ? *md->destinationIP : "") + ":" +
                std::to_string(md && md->destinationPort ? *md->destinationPort : 0);
    const std::vector<std::string> chains = c.chains.value_or(std::vector<std::string>{});
    const std::string rule = c.rule.value_or("—");
    const std::string payload = c.rulePayload.value_or("");
    // The payload goes behind a blank and a bracket because split_rule_text cuts the action at "
    // (". "port=443 => route(direct)" with payload "p" therefore still has the action
    // "route(direct)".
    const std::string text = payload.empty() ? rule : rule + " (" + payload + ")";
    std::string process;
    // The reported process name wins over the path. A path that is not valid UTF-8 is passed over,
    // and the process stays empty.
    if (md && md->process) process = *md->process;
    else if (md && md->process_path && util::text::is_valid_utf8(*md->process_path))
      process = file_name_of_windows_path(clash_api::process_path_without_owner(*md->process_path));
    const std::uint64_t up = c.upload.value_or(0), down = c.download.value_or(0);
    std::string strategy = "—";
    // With chains a, b, c the outbound shown is a and the strategy is the display name of c. A
    // single entry has no separate strategy and keeps the dash.
    if (chains.size() >= 2) {
      auto it = group_names.find(chains.back());
      strategy = it != group_names.end() ? it->second : chains.back();
    }
    ConnectionRow row;
    row.id = c.id.value_or("");
    row.host = host;
    row.proto = md && md->network ? util::text::to_upper(*md->network) : "";
    row.inboundType = md && md->type ? *md->type : "";
    row.rule = rule;
    row.rulePayload = payload;
    // The display field shows a dash for an absent or empty outbound, while outTag keeps the raw
    // value.
    row.out = !chains.empty() && !chains.front().empty() ? chains.front() : "—";
    row.outTag = chains.empty() ? "" : chains.front();
    row.chains = chains;
    // Raw counts are kept beside the formatted texts, which are rounded and cannot be turned back
    // into numbers.
    row.upBytes = up;
    row.downBytes = down;
    row.up = format_bytes(up);
    row.down = format_bytes(down);
    row.ms = "—";
    row.process = process;
    row.sourceIp = md && md->sourceIP ? *md->sourceIP : "";
    row.classifier = classifier_text(split_rule_text(text).matcher, rule_set_names);
    row.behavior = rule_action_label(classify_rule_action(text));
    row.strategy = strategy;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The pointer argument is never read; its type alone selects this overload. A field added to
// ConnectionRow has to be listed here too, or the table does not know it.
const util::rec::Table<ConnectionRow>& record_table(const ConnectionRow*) {
  using R = ConnectionRow;
  namespace r = util::rec;
  // Built once on the first call, so the returned reference stays valid for the rest of the run.
  static const r::Table<R> t{
      "ConnectionRow",
      {r::required("id", &R::id), r::required("host", &R::host), r::required("proto", &R::proto),
       r::required("inboundType", &R::inboundType), r::required("rule", &R::rule),
       r::required("rulePayload", &R::rulePayload), r::required("out", &R::out), r::required("outTag", &R::outTag),
       r::required("chains", &R::chains), r::required("upBytes", &R::upBytes), r::required("downBytes", &R::downBytes),
       r::required("up", &R::up), r::required("down", &R::down), r::required("ms", &R::ms),
       r::required("process", &R::process), r::required("sourceIp", &R::sourceIp),
       r::required("classifier", &R::classifier), r::required("behavior", &R::behavior),
       r::required("strategy", &R::strategy)}};
  return t;
}

}  // namespace zephlin::rules

ZEPHLIN_RECORD(zephlin::rules::ConnectionRow);

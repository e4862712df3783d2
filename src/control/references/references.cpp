/*
 * Checks the words that records and settings use to point at something else, answering either
 * nothing or a sentence that names the field. The Known checks look a word up in sets of ids and
 * names, each read from its store on first use and kept as long as the Known object lives, so a
 * store changed after that first read is not noticed. A settings patch is checked with one Known
 * for all its keys and stops at the first problem. Region and service words are compared with
 * built-in tables instead of stores.
 */
#include "control/references/references.hpp"

#include <algorithm>

#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_tools/dedupe.hpp"
#include "core/nodes/region/region.hpp"
#include "core/automation/automation_state/automation_state.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/text/ascii.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::references {
namespace {

// The field names a record that is not there: a shape no id has is said as such, else that it is gone.
Problem missing(std::string_view field, std::string_view id, std::string_view what) {
  // The shape check runs only after a lookup has failed, and its message wins: a malformed id is
  // not described as a record that has gone.
  if (auto p = util::validate::record_id(field, id)) return p;
  std::string s(field);
  s += " 指向不存在的";
  s += what;
  s += ": ";
  // At most 64 bytes of the id are quoted, which bounds the message; a shorter id is quoted whole.
  s += id.substr(0, 64);
  return s;
}

// The same for a field that names by name as well (any text): only the empty one is no name at all.
Problem missing_name(std::string_view field, std::string_view ref, std::string_view what) {
  // Names may hold characters an id may not, so only the empty reference borrows the wording of
  // the id check; other text goes straight to the "not there" sentence.
  if (ref.empty()) return util::validate::record_id(field, ref);
  return std::string(field) + " 指向不存在的" + std::string(what) + ": " + std::string(ref.substr(0, 64));
}

// Fills a cache slot on the first call and hands out a reference into it. The slot is engaged
// before loading, so an empty store also counts as read and is not asked again. The reference is
// good for as long as the Known object that owns the slot.
template <class Load>
const std::set<std::string, std::less<>>& loaded(std::optional<std::set<std::string, std::less<>>>& names, Load load) {
  if (!names) {
    names.emplace();
    load(*names);
  }
  return *names;
}

}  // namespace

// The ids are copied into the set, so it does not depend on the visited list once the callback has
// returned.
const Known::Names& Known::nodes() {
  return loaded(nodes_, [&](Names& out) {
    st_.node_store->visit_nodes([&](const std::vector<ProxyNode>& list) {
      for (const ProxyNode& n : list) out.insert(n.id);
    });
  });
}
// Two nodes with the same name leave one entry, which is enough because the set only answers
// whether a name exists.
const Known::Names& Known::node_names() {
  return loaded(node_names_, [&](Names& out) {
    st_.node_store->visit_nodes([&](const std::vector<ProxyNode>& list) {
      for (const ProxyNode& n : list) out.insert(n.name);
    });
  });
}
const Known::Names& Known::strategies() {
  return loaded(strategies_, [&](Names& out) {
    for (const Strategy& s : st_.strategy_store->list()) out.insert(s.id);
  });
}
// Names and tags share one set, so a reference that equals a strategy's tag passes just as its
// name does.
const Known::Names& Known::strategy_names() {
  return loaded(strategy_names_, [&](Names& out) {
    for (const Strategy& s : st_.strategy_store->list()) {
      out.insert(s.name);
      if (s.tag) out.insert(*s.tag);
    }
  });
}
const Known::Names& Known::rule_sets() {
  return loaded(rule_sets_, [&](Names& out) {
    for (const auto& e : st_.ruleset_store->list_rule_sets()) out.insert(e.id);
  });
}
const Known::Names& Known::rule_set_names() {
  return loaded(rule_set_names_, [&](Names& out) {
    for (const auto& e : st_.ruleset_store->list_rule_sets()) out.insert(e.name);
  });
}
const Known::Names& Known::presets() {
  return loaded(presets_, [&](Names& out) {
    for (const auto& p : st_.ruleset_store->list_presets()) out.insert(p.id);
  });
}
const Known::Names& Known::preset_names() {
  return loaded(preset_names_, [&](Names& out) {
    for (const auto& p : st_.ruleset_store->list_presets()) out.insert(p.name);
  });
}
const Known::Names& Known::automation_profiles() {
  return loaded(automation_profiles_, [&](Names& out) {
    for (const auto& p : st_.automation_state.lock()->profiles) out.insert(p.id);
  });
}

const Known::Names& Known::rules() {
  return loaded(rules_, [&](Names& out) {
    for (const UserRule& r : st_.rule_store->list_rules()) out.insert(r.id);
  });
}
const Known::Names& Known::templates() {
  return loaded(templates_, [&](Names& out) {
    for (const auto& t : st_.template_store->list()) out.insert(t.id);
  });
}
const Known::Names& Known::subscriptions() {
  return loaded(subscriptions_, [&](Names& out) {
    for (const auto& s : st_.sub_source_store->list_sources()) out.insert(s.id);
  });
}

// The sets order with std::less<>, which lets a string_view be looked up without building a
// std::string first. The other checks rely on this too.
Problem Known::node(std::string_view field, std::string_view id) {
  if (nodes().contains(id)) return std::nullopt;
  return missing(field, id, "节点");
}

Problem Known::strategy(std::string_view field, std::string_view id) {
  if (strategies().contains(id)) return std::nullopt;
  return missing(field, id, "策略");
}

// Uses missing_name because the reference may be free text: a name with a slash is reported as not
// found, not as a malformed id.
Problem Known::strategy_or_name(std::string_view field, std::string_view ref) {
  if (strategies().contains(ref) || strategy_names().contains(ref)) return std::nullopt;
  return missing_name(field, ref, "策略");
}

Problem Known::rule_set(std::string_view field, std::string_view id) {
  if (rule_sets().contains(id)) return std::nullopt;
  return missing(field, id, "规则集");
}

// An id is accepted as well as a name; the set of ids is read only when no name fits.
Problem Known::rule_set_name(std::string_view field, std::string_view name) {
  if (rule_set_names().contains(name) || rule_sets().contains(name)) return std::nullopt;
  return missing_name(field, name, "规则集");
}

Problem Known::preset(std::string_view field, std::string_view id) {
  if (presets().contains(id)) return std::nullopt;
  return missing(field, id, "出口预设");
}

Problem Known::automation_profile(std::string_view field, std::string_view id) {
  if (automation_profiles().contains(id)) return std::nullopt;
  return missing(field, id, "自动化配置");
}

Problem Known::rule(std::string_view field, std::string_view id) {
  if (rules().contains(id)) return std::nullopt;
  return missing(field, id, "规则");
}

Problem Known::template_(std::string_view field, std::string_view id) {
  if (templates().contains(id)) return std::nullopt;
  return missing(field, id, "模板");
}

Problem Known::subscription(std::string_view field, std::string_view id) {
  if (subscriptions().contains(id)) return std::nullopt;
  return missing(field, id, "订阅源");
}

// The order keeps the reads few: "direct" and "block" are settled without a store, and each later
// set is loaded only if the earlier ones did not hold the word. A preset counts by its name here,
// not by its id.
Problem Known::member(std::string_view field, std::string_view ref) {
  if (ref == "direct" || ref == "block" || nodes().contains(ref) || node_names().contains(ref) ||
      strategies().contains(ref) || strategy_names().contains(ref) || preset_names().contains(ref))
    return std::nullopt;
  return missing_name(field, ref, "成员");
}

// Goes through the patch key by key and returns the first problem. A patch that is not an object,
// a key not listed here and a value of another type than the one expected all pass without a
// problem. For the four single-id settings an empty string passes too, without a lookup.
Problem settings_patch_problem(AppState& st, const util::Json& current, const util::Json& patch) {
  if (!patch.is_object()) return std::nullopt;
  Known known(st);
  // A value the file already holds is taken back as it is.
  auto held = [&](const std::string& key, const util::Json& value) {
    if (!current.is_object()) return false;
    auto it = current.find(key);
    return it != current.end() && *it == value;
  };
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const util::Json& value = it.value();
    if (held(key, value)) continue;
    const bool text = value.is_string();
    const std::string word = text ? value.get<std::string>() : std::string();
    const std::string field = "设置项 " + key;
    Problem p;
    if (key == "selectedNodeId" && text && !word.empty()) p = known.node(field, word);
    else if (key == "currentStrategyId" && text && !word.empty()) p = known.strategy(field, word);
    else if (key == "defaultPresetId" && text && !word.empty()) p = known.preset(field, word);
    else if (key == "activeProfileId" && text && !word.empty()) p = known.automation_profile(field, word);
    else if (key == "strategyGroup" && value.is_array()) {
      // The stored group, or null when there is none; it lets a node that has since gone stay in a
      // group that already listed it.
      const util::Json* before = current.is_object() && current.contains(key) ? &current[key] : nullptr;
      // Stops at the first unknown node and names its position counted from zero, so a bad third
      // entry is reported under "设置项 strategyGroup[2]". Entries that are not strings are skipped.
      for (std::size_t i = 0; !p && i < value.size(); ++i) {
        if (!value[i].is_string()) continue;
        p = known.node(field + "[" + std::to_string(i) + "]", value[i].get_ref<const std::string&>());
        // Looked for in the stored list only when it names nothing: a group of 50,000 stays one pass.
        if (p && before && before->is_array() && std::find(before->begin(), before->end(), value[i]) != before->end())
          p.reset();
      }
    } else if (key == "activeRegion" && text) {
      // "auto" is a word of this setting alone, so it is let through here and not in region_word,
      // which nodes and presets use as well.
      if (word != "auto") p = region_word(field, word);
    } else if (key == "dedupeMethod" && text) {
      p = util::validate::one_of(field, word, {"auto", node_tools::kFingerprintAndName, node_tools::kFingerprintOnly});
    } else if (key == "keepPriority" && text) {
      p = util::validate::one_of(field, word, {"latest", node_tools::kDefaultPriority, "首见优先"});
    }
    if (p) return p;
  }
  return std::nullopt;
}

// The list of choices grows while the table is searched, so a failed search already has it
// complete for the message. An empty value and the "other" region pass before the search.
Problem region_word(std::string_view field, std::string_view value) {
  if (value.empty() || value == region::kOtherRegion) return std::nullopt;
  std::string list;
  for (const auto& row : region::region_keyword_table()) {
    if (row.name == value) return std::nullopt;
    if (!list.empty()) list += ", ";
    list += row.name;
  }
  return std::string(field) + " 不是程序认识的地区: " + std::string(value.substr(0, 64)) + "（可选: " + list + ", " +
         std::string(region::kOtherRegion) + "）";
}

// Case of ASCII letters and surrounding blanks are ignored in the comparison, but the value itself
// is not changed: the caller still holds the spelling it passed in. Unlike region_word, this has
// no early pass for an empty value.
Problem service_word(std::string_view field, std::string_view value) {
  std::string list;
  for (const auto& s : endpoints::kUnlockServiceOrigins) {
    if (util::text::ascii_iequals(s.service, util::text::trim(value))) return std::nullopt;
    if (!list.empty()) list += ", ";
    list += s.service;
  }
  return std::string(field) + " 不是程序认识的服务: " + std::string(value.substr(0, 64)) + "（可选: " + list + "）";
}

}  // namespace zephlin::references

/*
 * Holds the field tables of the template records and two ways to read a layer document.
 * rule_layers looks at each member by hand and keeps an entry for each list element, so places
 * survive odd elements. The layer_* functions read a list through the tables into full records and
 * give it up as a whole when reading fails. Code that works with positions needs the first way;
 * code that needs the element fields takes the second.
 */
#include "core/templates/template_store/template_record.hpp"

#include "core/templates/template_store/template_record_table.hpp"
#include "util/json_member.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

// The pointer is never read: its type alone picks the overload, here and in the tables below.
const rec::Table<TemplateRecord>& record_table(const TemplateRecord*) {
  using T = TemplateRecord;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const rec::Table<T> t{"TemplateRecord",
                               {rec::required("id", &T::id), rec::required("name", &T::name),
                                rec::required("mode", &T::mode), rec::defaulted("ruleLayers", &T::ruleLayers),
                                rec::defaulted("importedAt", &T::importedAt), rec::defaulted("active", &T::active)}};
  return t;
}

// The keys must match those parse_template writes into "importedStrategies". It also writes
// "filter", "excludeFilter" and "includeAll", which this record does not carry.
const rec::Table<LayerStrategy>& record_table(const LayerStrategy*) {
  using T = LayerStrategy;
  static const rec::Table<T> t{"LayerStrategy",
                               {rec::required("name", &T::name), rec::defaulted("kind", &T::kind),
                                rec::defaulted("nodeNames", &T::nodeNames)}};
  return t;
}

// Takes two of the four members written for a matcher; "clashLine" and "noResolve" are not in the
// record.
const rec::Table<LayerMatcher>& record_table(const LayerMatcher*) {
  using T = LayerMatcher;
  static const rec::Table<T> t{"LayerMatcher",
                               {rec::required("matchType", &T::matchType), rec::defaulted("matchValue", &T::matchValue)}};
  return t;
}

const rec::Table<LayerSemanticGroup>& record_table(const LayerSemanticGroup*) {
  using T = LayerSemanticGroup;
  static const rec::Table<T> t{
      "LayerSemanticGroup",
      {rec::required("name", &T::name), rec::defaulted("priority", &T::priority), rec::defaulted("action", &T::action),
       rec::defaulted("target", &T::target), rec::defaulted("needsConfirmation", &T::needsConfirmation),
       rec::defaulted("isDefault", &T::isDefault), rec::defaulted("matchers", &T::matchers)}};
  return t;
}

const rec::Table<LayerRuleSet>& record_table(const LayerRuleSet*) {
  using T = LayerRuleSet;
  // The URL is optional because parse_template writes null for a provider without one.
  static const rec::Table<T> t{"LayerRuleSet", {rec::required("name", &T::name), rec::optional("url", &T::url)}};
  return t;
}

namespace template_store {
namespace {
// A missing list and an unreadable one both come back empty, so a caller cannot tell them apart.
template <class T>
std::vector<T> lenient_list(const util::Json& layers, const char* key) {
  if (!layers.is_object()) return {};
  auto it = layers.find(key);
  if (it == layers.end()) return {};
  auto r = rec::read_value<std::vector<T>>(*it);
  if (!r.ok()) return {};
  return std::move(r).value();
}
}  // namespace

std::string LayerRule::line() const { return raw ? util::text_or(raw->get()) : std::string(); }

std::vector<LayerEntry> layer_entries(const util::Json& list) {
  std::vector<LayerEntry> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  for (const util::Json& item : list) {
    LayerEntry e;
    if (item.is_object())
      if (auto name = item.find("name"); name != item.end() && name->is_string()) e.name = name->get<std::string>();
    // Pushed for each item, so the result is as long as the list: an object named "A", the number
    // 5 and an object named "" give "A", no name and "".
    out.push_back(std::move(e));
  }
  return out;
}

RuleLayers rule_layers(const util::JsonValue& document) {
  using util::Json;
  RuleLayers out;
  const Json& layers = document.get();
  if (!layers.is_object()) return out;
  // Returns a pointer into the document, or null when the member is missing or of another type, so
  // each block below runs only on the kind it expects.
  auto of_kind = [&](const char* key, Json::value_t kind) -> const Json* {
    auto it = layers.find(key);
    return it != layers.end() && it->type() == kind ? &*it : nullptr;
  };
  if (const Json* list = of_kind("importedStrategies", Json::value_t::array)) out.importedStrategies = layer_entries(*list);
  if (const Json* list = of_kind("importedRuleSets", Json::value_t::array)) out.importedRuleSets = layer_entries(*list);
  if (const Json* list = of_kind("importedRules", Json::value_t::array)) {
    out.importedRules.reserve(list->size());
    for (const Json& item : *list) {
      LayerRule r;
      // The rule refers into the document instead of copying its part.
      if (item.is_object())
        if (auto raw = item.find("raw"); raw != item.end()) r.raw = util::JsonValue(document, *raw);
      // Pushed even without a "raw" member, so a rule's index here equals its index in the
      // document.
      out.importedRules.push_back(std::move(r));
    }
  }
  if (const Json* f = of_kind("features", Json::value_t::object)) {
    auto flag = [&](const char* name) -> std::optional<bool> {
      auto it = f->find(name);
      if (it == f->end() || !it->is_boolean()) return std::nullopt;
      return it->get<bool>();
    };
    // The values are matched to the fields of LayerFeatures by position. All five have the same
    // type, so a changed order would still compile and silently swap switches.
    out.features = {flag("dnsSplit"), flag("strictLeakProtection"), flag("tun"), flag("sniff"), flag("fakeIp")};
  }
  if (const Json* stated = of_kind("featuresStated", Json::value_t::array)) {
    // Created before the loop so that an empty list differs from a missing one: empty means no
    // switch was stated, while unset means every switch given applies.
    out.featuresStated.emplace();
    for (const Json& s : *stated)
      if (s.is_string()) out.featuresStated->push_back(s.get<std::string>());
  }
  // parse_template writes null for a template without a source subscription, which reads as unset
  // here.
  if (auto* id = of_kind("sourceSubscriptionId", Json::value_t::string)) out.sourceSubscriptionId = id->get<std::string>();
  if (auto* n = of_kind("sourceSubscriptionName", Json::value_t::string)) out.sourceSubscriptionName = n->get<std::string>();
  return out;
}

RuleLayers rule_layers(const TemplateRecord& record) { return rule_layers(record.ruleLayers); }

std::vector<LayerStrategy> layer_imported_strategies(const util::Json& layers) {
  return lenient_list<LayerStrategy>(layers, "importedStrategies");
}
std::vector<LayerSemanticGroup> layer_semantic_groups(const util::Json& layers) {
  return lenient_list<LayerSemanticGroup>(layers, "semanticGroups");
}
std::vector<LayerRuleSet> layer_imported_rule_sets(const util::Json& layers) {
  return lenient_list<LayerRuleSet>(layers, "importedRuleSets");
}

}  // namespace template_store
}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::TemplateRecord);
ZEPHLIN_RECORD(zephlin::LayerStrategy);
ZEPHLIN_RECORD(zephlin::LayerMatcher);
ZEPHLIN_RECORD(zephlin::LayerSemanticGroup);
ZEPHLIN_RECORD(zephlin::LayerRuleSet);

#pragma once
// An imported routing template and the element records of its layer document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin {

struct TemplateRecord {
  std::string id;
  std::string name;
  std::string mode;
  util::JsonValue ruleLayers;  // the layer document, null when absent
  std::string importedAt;
  bool active = false;
  bool operator==(const TemplateRecord&) const = default;
};

// Layer records are only read out of a layer document, never written.
struct LayerStrategy {
  std::string name;
  std::string kind;
  std::vector<std::string> nodeNames;
  bool operator==(const LayerStrategy&) const = default;
};

struct LayerMatcher {
  std::string matchType;
  std::string matchValue;
  bool operator==(const LayerMatcher&) const = default;
};

struct LayerSemanticGroup {
  std::string name;
  std::int64_t priority = 0;
  std::string action;
  std::string target;
  bool needsConfirmation = false;
  bool isDefault = false;
  std::vector<LayerMatcher> matchers;
  bool operator==(const LayerSemanticGroup&) const = default;
};

struct LayerRuleSet {
  std::string name;
  std::optional<std::string> url;
  bool operator==(const LayerRuleSet&) const = default;
};

namespace template_store {

// An element of a layer list at its place: the kernel tags of a template's groups and rule sets
// number the places, so an element that names nothing still holds one. Its "name" when it is an
// object with a text name.
struct LayerEntry {
  std::optional<std::string> name;
  bool operator==(const LayerEntry&) const = default;
};
// An imported rule at its place: its "raw" member as the document has it.
struct LayerRule {
  std::optional<util::JsonValue> raw;
  // The rule line: raw when it is a text, else "".
  std::string line() const;
};
// The switches a layer document's "features" give, under the features' own names; one of another
// kind is unset.
struct LayerFeatures {
  std::optional<bool> dnsSplit, strictLeakProtection, tun, sniff, fakeIp;
};

// The members of a template's layer document that the program reads: the one reading of
// "ruleLayers", whose document is kept as it came (members not named here included). A member of
// another kind reads as absent (an empty list).
struct RuleLayers {
  std::vector<LayerEntry> importedStrategies;
  std::vector<LayerEntry> importedRuleSets;
  std::vector<LayerRule> importedRules;
  LayerFeatures features;
  // The names of the switches the document stated (its texts); none when it holds no such list, and
  // then every switch it gives applies.
  std::optional<std::vector<std::string>> featuresStated;
  std::optional<std::string> sourceSubscriptionId;
  std::optional<std::string> sourceSubscriptionName;
};
RuleLayers rule_layers(const TemplateRecord& record);
RuleLayers rule_layers(const util::JsonValue& layers);
// One layer list read as its entries; not an array reads as none.
std::vector<LayerEntry> layer_entries(const util::Json& list);

// The lists of a layer document as its users take them: a list that is absent, not an array, or
// has one unreadable element is an empty list.
std::vector<LayerStrategy> layer_imported_strategies(const util::Json& layers);
std::vector<LayerSemanticGroup> layer_semantic_groups(const util::Json& layers);
std::vector<LayerRuleSet> layer_imported_rule_sets(const util::Json& layers);

}  // namespace template_store
}  // namespace zephlin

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

// The members of a template's layer document that the program reads: the one reading of
// "ruleLayers", whose document is kept as it came (members not named here included). A member of
// another kind reads as absent. The pointers look into the record's document: the record outlives
// the view.
struct RuleLayers {
  const util::Json* importedStrategies = nullptr;  // arrays
  const util::Json* importedRuleSets = nullptr;
  const util::Json* importedRules = nullptr;
  const util::Json* features = nullptr;        // an object
  const util::Json* featuresStated = nullptr;  // an array
  std::optional<std::string> sourceSubscriptionId;
  std::optional<std::string> sourceSubscriptionName;
  // The length of one of the three lists; 0 when absent.
  static std::size_t size_of(const util::Json* list) { return list ? list->size() : 0; }
};
RuleLayers rule_layers(const TemplateRecord& record);
RuleLayers rule_layers(const util::Json& layers);

// The lists of a layer document as its users take them: a list that is absent, not an array, or
// has one unreadable element is an empty list.
std::vector<LayerStrategy> layer_imported_strategies(const util::Json& layers);
std::vector<LayerSemanticGroup> layer_semantic_groups(const util::Json& layers);
std::vector<LayerRuleSet> layer_imported_rule_sets(const util::Json& layers);

}  // namespace template_store
}  // namespace zephlin

#pragma once
// Classification of Clash-style routing rules ("DOMAIN-SUFFIX,example.com,Proxy") for the template
// import: each rule becomes an entry with its matcher, policy and action; entries are sorted into
// topic groups (Google, Netflix, China ...) and an import report says what needs the user's eye.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json.hpp"

namespace zephlin::clash_import {

struct ClashRuleEntry {
  std::string matchType;
  std::string matchValue;
  std::string policy;
  std::string action;  // "route", "direct" or "reject"
  std::string target;  // the group for "route"; empty otherwise
  std::string raw;     // the rule as written
  std::string groupKey;
  std::uint64_t clashLine = 0;  // 0-based position in the rules list, skipped elements counted
  bool isMatch = false;
  bool needsConfirmation = false;
  bool noResolve = false;
  bool operator==(const ClashRuleEntry&) const = default;
};

struct SemanticGroup {
  std::string name;
  std::vector<ClashRuleEntry> matchers;
  std::string action;
  std::string target;
  std::string groupKey;
  std::uint64_t priority = 0;
  bool needsConfirmation = false;
  bool isDefault = false;
  bool operator==(const SemanticGroup&) const = default;
};

struct ConfirmationItem {
  std::uint64_t line = 0;  // 1-based
  std::string raw;
  std::string reason;
  bool operator==(const ConfirmationItem&) const = default;
};

struct MergeDetail {
  std::string name;
  std::uint64_t ruleCount = 0;
  std::vector<std::uint64_t> lines;  // 1-based
  bool operator==(const MergeDetail&) const = default;
};

struct ClashImportReport {
  std::uint64_t totalClashRules = 0;
  std::uint64_t matchRules = 0;
  std::uint64_t skippedRules = 0;
  std::uint64_t semanticGroups = 0;
  std::uint64_t autoConverted = 0;
  std::uint64_t needsConfirmation = 0;
  std::vector<ConfirmationItem> confirmationItems;
  std::vector<MergeDetail> mergeDetails;
  std::vector<std::string> warnings;
  bool operator==(const ClashImportReport&) const = default;
};

struct ClashRuleImport {
  std::vector<ClashRuleEntry> entries;  // list order, skipped rules leave none
  std::vector<SemanticGroup> groups;
  ClashImportReport report;
};

using GroupNames = std::unordered_set<std::string>;

// One element of the rules list at its 0-based position; nothing when the rule is skipped (not a
// string, empty type, private address range). groupKey is filled in as well.
std::optional<ClashRuleEntry> classify_clash_rule(const util::Json& rule, std::uint64_t line,
                                                  const GroupNames& group_names);

// The whole rules list with the document's proxy group names. Never fails.
ClashRuleImport import_clash_rules(const std::vector<util::Json>& rules, const std::vector<std::string>& group_names);

// The topic key of an entry, from its kind and value.
std::string semantic_group_key(const ClashRuleEntry& entry);
// The display name of a group, from its first entry.
std::string semantic_group_name(const ClashRuleEntry& entry);

}  // namespace zephlin::clash_import

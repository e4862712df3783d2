#pragma once
// Rule sets declared in route.rule_set: inline, local source and local binary files.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/config.hpp"
#include "kernel/rules.hpp"
#include "util/result.hpp"

namespace zephlin::kernel {

class LoadedRuleSets : public RuleSetRegistry {
 public:
  const std::vector<Rule>* find(std::string_view tag) const override;
  std::map<std::string, std::vector<Rule>, std::less<>> sets;
  std::vector<std::string> remote_tags;  // declared but never fetched by this kernel
};

// Loads and compiles every declared set; errors in the kernel's words.
util::Result<std::shared_ptr<LoadedRuleSets>> load_rule_sets(const Config& c);

// Reads one rule-set file of the given format ("source" or "binary") and compiles it.
util::Result<std::vector<Rule>> load_rule_set_file(const std::string& path, const std::string& format);

}  // namespace zephlin::kernel

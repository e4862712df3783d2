#pragma once
// What a subscription brought besides its nodes: the templates imported from it and the rules, rule
// sets and strategies tagged with it or with those templates.
#include <cstddef>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
struct TemplateRecord;
}  // namespace zephlin

namespace zephlin::subscription_import {

// The ids of the templates whose layer document holds "sourceSubscriptionId" equal to the id, in
// list order.
std::vector<std::string> template_ids_of_subscription(const std::vector<TemplateRecord>& templates,
                                                      const std::string& subscription_id);

struct RemovedArtifacts {
  std::vector<std::string> templates;  // every template found for the source, in list order
  std::size_t rules = 0;
  std::size_t rule_sets = 0;
  std::size_t strategies = 0;
  bool any() const { return !templates.empty() || rules || rule_sets || strategies; }
};

// Deletes the source's templates, then the rules, rule sets and strategies tagged with the source
// or one of those templates, and the migrated strategies bound to a removed rule. Re-applies nothing.
// The error: a file that could not be written (the caller's change across stores, of which every save
// is part, is then dropped).
util::Result<RemovedArtifacts> remove_source_artifacts(AppState& state, const std::string& source_id,
                                                       util::store_file::Batch* change = nullptr);

}  // namespace zephlin::subscription_import

#pragma once
// Where a stored record came from, for the stores' remove_by_source operations.
#include <algorithm>
#include <string>
#include <vector>

namespace zephlin {

// True when the record came from the subscription (its sourceSubscriptionId is exactly that id,
// also when both are "") or from one of the templates (its sourceTemplateId is one of them).
template <class T>
bool from_source(const T& record, const std::string& subscription_id, const std::vector<std::string>& template_ids) {
  if (record.sourceSubscriptionId && *record.sourceSubscriptionId == subscription_id) return true;
  return record.sourceTemplateId &&
         std::find(template_ids.begin(), template_ids.end(), *record.sourceTemplateId) != template_ids.end();
}

}  // namespace zephlin

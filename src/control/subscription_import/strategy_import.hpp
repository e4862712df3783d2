#pragma once
// A provider's routing (groups, rules, rule providers) taken over as the active routing template,
// tagged with the subscription it came from.
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/record.hpp"
#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::subscription_import {

struct ImportedTemplate {
  std::string id;
  std::string name;
  // What could not be saved; the change stays in memory.
  std::vector<std::string> errors;
};

// Parses the document as a template, replaces the records earlier templates brought with this one's,
// stores and activates it and merges the switches its document states into the settings. Fails, with
// nothing changed, only when the document is no template ("模板必须是 YAML/JSON 对象"). Neither
// re-applies the configuration nor takes a snapshot (the import that does is a layer above). Every
// save is part of `change`.
util::Result<ImportedTemplate> import_subscription_strategy(AppState& state, const util::Json& document,
                                                            const std::string& template_name,
                                                            const std::string& subscription_id,
                                                            const std::string& subscription_name,
                                                            util::store_file::Batch* change = nullptr);

// {"templateId", "templateName", "error"}, each left out when absent.
struct StrategyImportResult {
  std::optional<std::string> templateId;
  std::optional<std::string> templateName;
  std::optional<std::string> error;
};
const util::rec::Table<StrategyImportResult>& record_table(const StrategyImportResult*);


}  // namespace zephlin::subscription_import

#pragma once
// A provider's routing (groups, rules, rule providers) taken over as the active routing template,
// tagged with the subscription it came from.
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::subscription_import {

struct ImportedTemplate {
  std::string id;
  std::string name;
};

// Parses the document as a template, replaces the records earlier templates brought with this one's,
// stores and activates it and merges the switches its document states into the settings. Fails, with
// nothing changed, only when the document is no template ("模板必须是 YAML/JSON 对象"). Neither
// re-applies the configuration nor takes a snapshot.
util::Result<ImportedTemplate> import_subscription_strategy(AppState& state, const util::Json& document,
                                                            const std::string& template_name,
                                                            const std::string& subscription_id,
                                                            const std::string& subscription_name);

// {"templateId", "templateName", "error"}, each left out when absent.
struct StrategyImportResult {
  std::optional<std::string> templateId;
  std::optional<std::string> templateName;
  std::optional<std::string> error;
};

// What every subscription import ends with once the change holding import_subscription_strategy is
// committed: after a success the template's rule sets are refreshed in the background (re-applying
// when one arrived) and, while connected, the configuration is re-applied at once. With
// report_reapply_error, a re-apply that did not restart the kernel puts the application's last error
// into "error"; a failed import gives its error.
StrategyImportResult finish_strategy_import(AppHandle* app, AppState& state,
                                            const util::Result<ImportedTemplate>& imported,
                                            bool report_reapply_error);

}  // namespace zephlin::subscription_import

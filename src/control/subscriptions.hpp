#pragma once
// The subscription imports that may end with a template import: the import jobs, then the template
// the document brings, its rule sets refreshed and, while connected, the configuration re-applied.
#include <string>
#include <string_view>

#include "core/subscriptions/subscription_import/import_jobs.hpp"
#include "core/subscriptions/subscription_import/strategy_import.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::control {

// The template import every subscription import ends with: the import; after a success the
// template's rule sets are refreshed in the background (re-applying when one arrived) and, while
// connected, the configuration is re-applied at once. With report_reapply_error, a re-apply that did
// not restart the kernel puts the application's last error into "error"; what could not be saved
// goes there too.
subscription_import::StrategyImportResult import_strategy_and_reapply(AppHandle* app, AppState& state,
                                                                      const util::Json& document,
                                                                      const std::string& template_name,
                                                                      const std::string& subscription_id,
                                                                      const std::string& subscription_name,
                                                                      bool report_reapply_error);

// What follows a template import: its result as the answers give it; after a success the template's
// rule sets refreshed in the background and, while connected, the configuration re-applied (with
// report_reapply_error, a re-apply that did not restart the kernel puts the last error into "error").
subscription_import::StrategyImportResult after_template_import(
    AppHandle* app, AppState& state, const util::Result<subscription_import::ImportedTemplate>& imported,
    bool report_reapply_error);

// The import jobs (with the template in their change when asked for and the body brings one), each
// followed by what follows a template import.
subscription_import::SourceFetchOutcome apply_source_fetch(AppHandle* app, AppState& state, std::string_view body,
                                                           const subscription_import::SourceFetchRequest& request);
subscription_import::UrlImportOutcome apply_url_import(AppHandle* app, AppState& state, std::string_view body,
                                                       const std::string& url, const std::string& name,
                                                       std::optional<util::JsonValue> plan_info, bool import_strategy);
subscription_import::TextImportOutcome apply_text_import(AppHandle* app, AppState& state, std::string_view text,
                                                         const std::string& label, bool import_strategy);

}  // namespace zephlin::control

#pragma once
// The subscription imports that may end with a template import: the import jobs, then the template
// the document brings, its rule sets refreshed and, while connected, the configuration re-applied.
#include <string>
#include <string_view>

#include "control/subscription_import/import_jobs.hpp"
#include "control/subscription_import/strategy_import.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::control {

// The import jobs, each of which lands the template its document brings with its nodes when asked;
// after a template import the template's rule sets are refreshed in the background and, while
// connected, the configuration is re-applied (a source fetch reports a failed re-apply in "error").
// A job whose change could not be put on disk fails, changing nothing.
util::Result<subscription_import::SourceFetchOutcome> apply_source_fetch(
    AppHandle* app, AppState& state, std::string_view body, const subscription_import::SourceFetchRequest& request);
util::Result<subscription_import::UrlImportOutcome> apply_url_import(AppHandle* app, AppState& state,
                                                                     std::string_view body, const std::string& url,
                                                                     const std::string& name,
                                                                     std::optional<util::JsonValue> plan_info,
                                                                     bool import_strategy);
util::Result<subscription_import::TextImportOutcome> apply_text_import(AppHandle* app, AppState& state,
                                                                       std::string_view text, const std::string& label,
                                                                       bool import_strategy);

}  // namespace zephlin::control

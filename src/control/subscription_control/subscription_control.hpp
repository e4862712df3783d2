#pragma once
// The subscription imports that may end with a template import: the import jobs, then the template
// the document brings, its rule sets refreshed and, while connected, the configuration re-applied.
#include <optional>
#include <string>
#include <string_view>

#include "control/subscription_import/import_jobs.hpp"
#include "control/subscription_import/strategy_import.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::subscription_control {

// The import jobs, each of which lands the template its document brings with its nodes when asked;
// after a template import the template's rule sets are refreshed in the background and, while
// connected, the configuration is re-applied (a source fetch reports a failed re-apply in "error").
// A job whose change could not be put on disk fails, changing nothing.
//
// A source fetch as the page asks for it: the download, the request made of what it brought (the
// source's label and kind, the plan from its header) and subscription_import::apply_source_fetch, in
// one call.
struct SourceFetchAsk {
  std::string url;
  std::optional<std::string> source;  // the source's kind; the url when not given
  std::optional<std::string> name;
  std::optional<std::string> update_channel;  // "direct" when not given
  std::optional<util::JsonValue> auto_update;
  bool import_strategy = false;
  bool dont_ask_again = false;
  bool nodes_text = true;
};
struct SourceFetched {
  std::optional<std::string> download_error;  // the download failed: nothing changed
  std::optional<subscription_import::SourceFetchOutcome> done;
};
util::Result<SourceFetched> fetch_source(AppHandle* app, AppState& state, const SourceFetchAsk& ask);
util::Result<subscription_import::UrlImportOutcome> apply_url_import(AppHandle* app, AppState& state,
                                                                     std::string_view body, const std::string& url,
                                                                     const std::string& name,
                                                                     std::optional<util::JsonValue> plan_info,
                                                                     bool import_strategy);
util::Result<subscription_import::TextImportOutcome> apply_text_import(AppHandle* app, AppState& state,
                                                                       std::string_view text, const std::string& label,
                                                                       bool import_strategy);

}  // namespace zephlin::subscription_control

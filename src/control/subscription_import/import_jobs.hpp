#pragma once
// The jobs that turn a downloaded subscription body or a pasted text into stored nodes and a stored
// subscription source. Blocking: run them on the blocking pool. A template the body brings is imported
// in the same change as its nodes; what follows it (rule-set refresh, re-apply) is a layer above.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "core/subscriptions/subscription_download/download.hpp"
#include "control/subscription_import/strategy_import.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::subscription_import {

// A source's status when its content gave no node: the nodes stay as they were, and this says why.
std::string no_node_status(std::string_view format);

// The name shown for a source: the given text, except that an address with a login or a query stands
// for itself only by its host (and port): those carry the subscription's token, and the name is
// written in the clear into the nodes, the snapshots and the source list.
std::string source_label(std::string_view name);

// The local mixed port for a download: present only while connected; "mixedPort" when it is a port
// number 1..65535, else 7890.
std::optional<std::uint16_t> download_port(AppState& state);
// One download with the state's client and host policy; connected exactly when a port is given.
util::Result<subscription_download::FetchedSubscription> fetch_blocking(AppState& state, std::string_view url,
                                                                      std::string_view channel,
                                                                      std::optional<std::uint16_t> port);
// The plan information of a header text; none for an empty header or one with nothing usable.
std::optional<util::JsonValue> plan_info_of(std::string_view header);

// An add as the command received it.
struct SourceFetchRequest {
  std::string url;
  std::string label;  // display name: the parser's label, the nodes' "source", the snapshot's text
  std::string kind;   // stored as "sourceType"; the name of a new source without a usable name
  std::optional<std::string> name;
  std::optional<std::string> update_channel;
  std::optional<util::JsonValue> auto_update;
  std::optional<util::JsonValue> plan_info;
  bool import_strategy = false;
  bool dont_ask_again = false;
  // Whether the outcome's nodes_text is written: a caller that answers with the count only skips it.
  bool nodes_text = true;
};

// What the list made of a source's nodes: new to it, and merged into nodes it had (duplicates of one
// address, or the source's own nodes updated in place); stored: the source's nodes in the list now.
struct TakenCount {
  std::size_t added = 0;
  std::size_t merged = 0;
  std::size_t stored = 0;
};

struct SourceFetchOutcome {
  // Without its nodes, which went into the list: nodes_text has them as parsed, without the
  // import's stamps, as compact JSON text.
  subscription_parser::ParseResult parsed;
  std::string nodes_text;
  std::size_t node_count = 0;
  TakenCount taken;
  SubSource source;                         // as stored
  // The template import, when asked for and the body brings one: landed with the nodes or not at all.
  std::optional<util::Result<ImportedTemplate>> imported;
  std::optional<StrategyImportResult> strategy;  // what followed `imported`
};

// Snapshot of the node list (with body) first, then, as one change, the merge of the new nodes, region
// presets, the exit pool, the import report, the source, "strategyImportPrompt" and the template the
// body brings (when asked for). Fails, changing nothing, when the snapshot or the change could not be
// put on disk. After a template import the template's rule sets are refreshed in the background and,
// while connected, the configuration is re-applied (a failed re-apply is reported in "error").
util::Result<SourceFetchOutcome> apply_source_fetch(AppHandle* app, AppState& state, std::string_view body,
                                                    const SourceFetchRequest& request);
// What follows a template import once its change is committed: the template's rule sets refreshed in
// the background and, while connected, the configuration re-applied. With report_reapply_error, a
// re-apply that did not restart the kernel puts the application's last error into "error".
StrategyImportResult finish_strategy_import(AppHandle* app, AppState& state,
                                            const util::Result<ImportedTemplate>& imported, bool report_reapply_error);

struct SourceUpdateOutcome {
  std::optional<SubSource> source;  // none when the source was removed while the update ran
  bool has_strategy = false;
  std::string format;
  std::vector<std::string> warnings;
};

// Merges the body's nodes under the source's id and writes the new count, status and plan information
// into the source as it is stored when the job finishes (edits made meanwhile stay). A source removed
// meanwhile gets nothing: no node is merged under its id and it is not stored again. sync_pool: also
// let the exit pool follow the node list. Fails, changing nothing, when the snapshot or the change
// could not be put on disk.
util::Result<SourceUpdateOutcome> apply_source_update(AppState& state, std::string_view body, const std::string& label,
                                                      const std::string& id, std::optional<util::JsonValue> plan_info,
                                                      bool sync_pool = true);

struct UrlImportOutcome {
  subscription_parser::ParseResult parsed;  // without its nodes, which went into the list
  std::size_t node_count = 0;
  TakenCount taken;
  SubSource source;
  std::optional<util::Result<ImportedTemplate>> imported;
  std::optional<StrategyImportResult> strategy;
};

// The one-off import of a downloaded URL, as one change: merge, region presets, the source
// ("sourceType" "subscription", named after this import), the report and the template the body brings
// (when asked for). Fails, changing nothing, when the snapshot or the change could not be put on disk.
util::Result<UrlImportOutcome> apply_url_import(AppState& state, std::string_view body, const std::string& url,
                                                const std::string& name, std::optional<util::JsonValue> plan_info,
                                                bool import_strategy);

struct TextImportOutcome {
  subscription_parser::ParseResult parsed;
  std::optional<util::Result<ImportedTemplate>> imported;
  std::optional<StrategyImportResult> strategy;
};

// A pasted text, as one change: every parsed node appended (no merge, no source, no import id), the
// report, region presets and the template the text brings (when asked for). Fails, changing nothing,
// when the change could not be put on disk.
util::Result<TextImportOutcome> apply_text_import(AppState& state, std::string_view text, const std::string& label,
                                                  bool import_strategy);

}  // namespace zephlin::subscription_import

namespace zephlin::subscription_import {

// One refresh of a stored source on the calling thread, as the automatic updater does it: download
// through the source's channel, then the update job without the exit pool. "订阅源不存在" when no
// source has the id; a failed download or save stores nothing and gives its text.
util::Status update_subscription_source(AppState& state, const std::string& id);

}  // namespace zephlin::subscription_import

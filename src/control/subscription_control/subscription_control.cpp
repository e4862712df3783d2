/*
 * Runs an import job and what has to follow it. fetch_source downloads the body, builds the
 * request and hands both to a job that does its own follow-up. The URL and text imports get their
 * body from the caller, run the job of the same name in subscription_import and, once it has
 * committed, finish the template import here. A job's error returns at once, so nothing follows a
 * failed change.
 */
#include "control/subscription_control/subscription_control.hpp"

#include "config/outbound.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::subscription_control {
namespace {

// The pasted nodes the kernel cannot run are said in the import's answer.
void warn_unrunnable(AppState& st, const std::vector<ProxyNode>& nodes, std::vector<std::string>& warnings) {
  for (std::string& why : config::outbound::kernel_refusals(nodes, st.kernel ? st.kernel->build_tags() : std::nullopt))
    warnings.push_back(std::move(why));
}

}  // namespace

util::Result<SourceFetched> fetch_source(AppHandle* app, AppState& st, const SourceFetchAsk& ask) {
  SourceFetched out;
  auto fetched = subscription_import::fetch_blocking(st, ask.url, ask.update_channel.value_or("direct"),
                                                     subscription_import::download_port(st));
  // A failed download is still an ok Result, with download_error set and done empty; the error
  // path is kept for a failed apply.
  if (!fetched) {
    out.download_error = fetched.error();
    return out;
  }
  subscription_import::SourceFetchRequest rq;
  rq.url = ask.url;
  rq.kind = ask.source.value_or(ask.url);
  // A name of only spaces counts as none; the label then comes from the kind, cut to host and port
  // when that is a URL carrying a secret.
  rq.label = ask.name && !util::text::trim(*ask.name).empty() ? *ask.name : subscription_import::source_label(rq.kind);
  rq.name = ask.name;
  rq.update_channel = ask.update_channel;
  rq.auto_update = ask.auto_update;
  rq.plan_info = subscription_import::plan_info_of(fetched->plan_header);
  rq.import_strategy = ask.import_strategy;
  rq.dont_ask_again = ask.dont_ask_again;
  rq.nodes_text = ask.nodes_text;
  auto done = subscription_import::apply_source_fetch(app, st, fetched->body, rq);
  if (!done.ok()) return std::move(done).take_error();
  out.done = std::move(done).value();
  return out;
}

util::Result<subscription_import::UrlImportOutcome> apply_url_import(AppHandle* app, AppState& st,
                                                                     std::string_view body, const std::string& url,
                                                                     const std::string& name,
                                                                     std::optional<util::JsonValue> plan_info,
                                                                     bool import_strategy) {
  auto done = subscription_import::apply_url_import(st, body, url, name, std::move(plan_info), import_strategy);
  if (!done.ok()) return done;
  auto& out = *done;
  // imported is a Result of its own: a template that failed shows up as the strategy's error while
  // the committed nodes stay. false keeps a failed re-apply out of that error.
  if (out.imported) out.strategy = subscription_import::finish_strategy_import(app, st, *out.imported, false);
  return done;
}

util::Result<subscription_import::TextImportOutcome> apply_text_import(AppHandle* app, AppState& st,
                                                                       std::string_view text, const std::string& label,
                                                                       bool import_strategy) {
  auto done = subscription_import::apply_text_import(st, text, label, import_strategy);
  if (!done.ok()) return done;
  auto& out = *done;
  // The text job leaves its nodes in parsed, so they can be checked here. Its import report is
  // already recorded, so these warnings reach only the answer.
  warn_unrunnable(st, out.parsed.nodes, out.parsed.warnings);
  if (out.imported) out.strategy = subscription_import::finish_strategy_import(app, st, *out.imported, false);
  return done;
}

}  // namespace zephlin::subscription_control

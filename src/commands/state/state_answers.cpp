/*
 * Holds the field tables that turn the state answers into records. Each record_table overload is
 * picked by the type of its pointer argument, which is never read, and keeps its table in a
 * function-local static built on the first call. A required field is present even when its
 * std::optional is empty, and then reads null; an optional field is left out instead.
 */
#include "commands/state/state_answers.hpp"

#include "core/strategies/strategy_engine/strategy_engine_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::state {
namespace r = util::rec;

const r::Table<SelectedNode>& record_table(const SelectedNode*) {
  static const r::Table<SelectedNode> t{"SelectedNode", {r::required("name", &SelectedNode::name)}};
  return t;
}
// The optional-typed members (node, selected_node_id, last_error) are listed as required, so with
// no node picked the answer still has "node": null. Changing them to optional would make the keys
// vanish for the front end.
const r::Table<AppStateView>& record_table(const AppStateView*) {
  using R = AppStateView;
  static const r::Table<R> t{"AppStateView",
                             {r::required("connected", &R::connected), r::required("kernel_running", &R::kernel_running),
                              r::required("connection_state", &R::connection_state), r::required("node", &R::node),
                              r::required("selected_node_id", &R::selected_node_id),
                              r::required("last_error", &R::last_error), r::required("active_groups", &R::active_groups),
                              r::required("tun_active", &R::tun_active)}};
  return t;
}
const r::Table<StatusError>& record_table(const StatusError*) {
  using R = StatusError;
  static const r::Table<R> t{"StatusError", {r::required("code", &R::code), r::required("message", &R::message),
                                             r::required("retryable", &R::retryable)}};
  return t;
}
// message and last_error are required and may be null, while the daemon, TUN, system setting and
// warning fields are absent when unset. A new std::optional member needs a choice between the two
// here, and a member not listed does not reach the answer.
const r::Table<StatusView>& record_table(const StatusView*) {
  using R = StatusView;
  static const r::Table<R> t{"StatusView",
                             {r::required("ok", &R::ok), r::required("service", &R::service),
                              r::required("kernel", &R::kernel), r::required("kernel_running", &R::kernel_running),
                              r::required("connected", &R::connected), r::required("status", &R::status),
                              r::required("message", &R::message), r::optional("kernel_state", &R::kernel_state),
                              r::optional("tun_held", &R::tun_held), r::optional("tun_carrying", &R::tun_carrying),
                              r::optional("tun_active", &R::tun_active), r::optional("system_proxy", &R::system_proxy),
                              r::optional("dns", &R::dns), r::required("last_error", &R::last_error),
                              r::optional("credential_warning", &R::credential_warning),
                              r::optional("generation_warnings", &R::generation_warnings)}};
  return t;
}
const r::Table<FactoryReset>& record_table(const FactoryReset*) {
  static const r::Table<FactoryReset> t{"FactoryReset", {r::required("message", &FactoryReset::message),
                                                         r::required("ok", &FactoryReset::ok)}};
  return t;
}
const r::Table<EngineSnapshot>& record_table(const EngineSnapshot*) {
  static const r::Table<EngineSnapshot> t{"EngineSnapshot", {r::required("groups", &EngineSnapshot::groups),
                                                             r::required("ok", &EngineSnapshot::ok)}};
  return t;
}

}  // namespace zephlin::commands::state

// The macro stands outside the namespace and takes fully qualified names. SelectedNode and
// StatusError have no line here; they occur as fields inside AppStateView and StatusView.
ZEPHLIN_RECORD(zephlin::commands::state::AppStateView);
ZEPHLIN_RECORD(zephlin::commands::state::StatusView);
ZEPHLIN_RECORD(zephlin::commands::state::FactoryReset);
ZEPHLIN_RECORD(zephlin::commands::state::EngineSnapshot);

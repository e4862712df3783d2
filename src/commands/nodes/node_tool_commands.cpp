#include "commands/nodes/node_tool_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/nodes/node_answers.hpp"
#include "commands/table/command_table.hpp"
#include "config/outbound.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_tools/dedupe.hpp"
#include "core/nodes/node_tools/node_export.hpp"
#include "core/nodes/node_tools/share_link.hpp"
#include "util/validate.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"
#include "util/rec.hpp"

namespace zephlin::commands::nodes {

namespace {
using util::OJson;

util::Result<node_tools::ExportNodesResult> export_nodes(AppState& st, node_tools::ExportNodesInput input) {
  std::vector<ProxyNode> nodes = st.node_store->list_nodes();
  // Outbounds as generation writes them; nodes the kernel cannot run are left out of this format.
  std::vector<OJson> outbounds;
  if (input.format == "singbox") {
    std::vector<ProxyNode> runnable;
    for (ProxyNode& n : nodes)
      // One outbound per node: a node that dials through another (ShadowTLS) has no place in it.
      if (auto c = zephlin::config::outbound::node_to_outbound(n); c.outbound && c.companions.empty()) {
        outbounds.push_back(util::to_ordered(*c.outbound));
        runnable.push_back(std::move(n));
      }
    nodes = std::move(runnable);
  }
  std::size_t next = 0;
  auto r = node_tools::export_nodes(nodes, input.format, [&](const ProxyNode&) -> util::Result<OJson> {
    return std::move(outbounds.at(next++));
  });
  return r;
}

util::Result<NodeShared> share_node(AppState& st, ShareNodeInput input) {
  auto n = st.node_store->get_node(input.node_id);
  if (!n) return NodeShared{false, std::string(), not_found("节点", input.node_id)};
  return NodeShared{true, node_tools::share_link(*n, input.masked), std::nullopt};
}

// The most any symbol at the encoder's level M holds (version 40, digits only). Longer texts get the
// answer for a text that does not fit without being encoded at all: the encoder's cost grows with
// the text, and a 10 MB text would take minutes and gigabytes to fail.
constexpr std::size_t kQrMaxText = 5596;

util::Result<QrCode> generate_qr_code(std::string text) {
  return QrCode{text.size() > kQrMaxText ? std::string("data:text/plain;base64,") : node_tools::qr_code_data_url(text)};
}

util::Result<DedupeDone> dedupe_nodes(AppState& st, node_tools::DedupeInput input) {
  namespace v = util::validate;
  // The words the page offers (and "auto", the default method); another word would be stored as the
  // choice made.
  if (auto p = v::first({input.method.empty() ? v::Problem{}
                                              : v::one_of("method", input.method,
                                                          {"auto", node_tools::kFingerprintAndName, node_tools::kFingerprintOnly}),
                         input.priority.empty()
                             ? v::Problem{}
                             : v::one_of("priority", input.priority, {node_tools::kDefaultPriority, "首见优先"})}))
    return util::err(*p);
  node_tools::DedupeOutcome outcome;
  auto run = [&](const std::vector<ProxyNode>& current) {
    outcome = node_tools::dedupe(current, input.method, input.priority, st.now_stamp());
  };
  bool applied = false;
  if (!input.apply) {
    run(st.node_store->list_nodes());
  } else {
    // The list, what named the removed nodes and the choice made land together.
    util::store_file::Batch change(st.data_dir);
    auto changed = node_list::change_nodes_after_snapshot(st, [&](const std::vector<ProxyNode>& current) {
      run(current);
      const auto& r = outcome.report;
      // The survivors are not needed once handed over; a retry computes them again.
      return std::optional<node_list::NodeListChange>(node_list::NodeListChange{
          std::move(outcome.survivors),
          "去重清理：去除 " + std::to_string(r.duplicated) + " 个重复节点，保留 " + std::to_string(r.kept) + " 个",
          true});
    }, &change);
    if (!changed.ok()) return util::err(changed.error());
    // References to removed nodes go as after any other removal.
    util::Status step = node_list::forget_removed_nodes(st, changed->gone, &change);
    if (step.ok())
      if (auto s = st.settings_store->update(settings_store::SettingsPatch()
                                                 .set(&settings_store::Settings::dedupeMethod, outcome.report.method)
                                                 .set(&settings_store::Settings::keepPriority, outcome.report.priority),
                                           &change);
          !s.ok())
        step = util::err(s.error());
    if (!step.ok()) {
      st.reload_stores();
      return util::err(step.error());
    }
    if (auto c = commit_change(st, change, "dedupe"); !c.ok()) return util::err(c.error());
    applied = true;
  }
  return DedupeDone{true, std::move(outcome.report), applied};
}

}  // namespace

void register_node_tool_commands(CommandTable& t) {
  t.add("export_nodes", Mode::inline_call, export_nodes, arg::state(),
        arg::named<node_tools::ExportNodesInput>("input"));
  t.add("share_node", Mode::inline_call, share_node, arg::state(), arg::named<ShareNodeInput>("input"));
  t.add("generate_qr_code", Mode::inline_call, generate_qr_code, arg::named<std::string>("text"));
  t.add_blocking("dedupe_nodes", "内部错误: ", dedupe_nodes, arg::state(),
                 arg::named<node_tools::DedupeInput>("input"));
}

}  // namespace zephlin::commands::nodes

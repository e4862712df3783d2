#include "commands/nodes/node_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/table/command_table.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/nodes/node_list/node_list.hpp"
#include "control/connection.hpp"
#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/templates/profiles/profiles.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/subscriptions/subscription_import/source_artifacts.hpp"
#include "util/ids.hpp"
#include "util/validate.hpp"
#include "util/rec.hpp"
#include "util/record_text.hpp"

namespace zephlin::commands::nodes {
namespace {

constexpr const char* kLegacyImportId = "legacy";
using util::OJson;

OJson ok_result(bool ok) {
  OJson o = OJson::object();
  o["ok"] = ok;
  return o;
}

const std::string& import_record_id(const ProxyNode& n) {
  static const std::string legacy = kLegacyImportId;
  return n.importId ? *n.importId : legacy;
}

// Written as text straight from the stored list (under its lock): no copy of the list and no tree of
// it. A secret that could not be read stays a reference inside the store; outward it is absent, never
// the reference in the secret's place, so only a node that holds one is copied to hand it out.
util::Result<AnswerText> get_nodes(AppState& st) {
  AnswerText a;
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& list) {
    a.json.reserve(list.size() * 512 + 64);
    util::rec::TextOut out(a.json, util::rec::TextOut::Layout::compact);
    out.begin_object();
    out.key("nodes");
    out.begin_array();
    std::vector<std::string> refs;
    for (const ProxyNode& n : list) {
      out.item();
      refs.clear();
      node_secrets::referenced_accounts(n, refs);
      if (refs.empty()) util::rec::write_text(n, out);
      else util::rec::write_text(node_secrets::without_references(n), out);
    }
    out.end_array();
    out.key("count");
    out.unsigned_integer(list.size());
    out.end_object();
  });
  return a;
}

// What a node list shows of each node, one array per node in the order "fields" names ("reality" true
// for a node with REALITY options), without the sources, credentials and protocol options that get_nodes
// carries; import_id narrows it to one import group ("legacy" for nodes without one). Written from the
// stored list under its lock, without copying it.
Answer get_node_rows(AppState& st, std::optional<std::string> import_id) {
  OJson rows = OJson::array();
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& list) {
    rows.get_ref<OJson::array_t&>().reserve(import_id ? 0 : list.size());
    for (const ProxyNode& n : list) {
      if (import_id && import_record_id(n) != *import_id) continue;
      OJson r = OJson::array();
      auto& a = r.get_ref<OJson::array_t&>();
      a.reserve(7);
      a.emplace_back(n.id);
      a.emplace_back(n.name);
      a.emplace_back(n.type);
      a.emplace_back(n.server);
      a.emplace_back(n.port);
      a.emplace_back(n.region ? OJson(*n.region) : OJson(nullptr));
      a.emplace_back(n.reality ? OJson(true) : OJson(nullptr));
      rows.push_back(std::move(r));
    }
  });
  OJson o = OJson::object();
  o["fields"] = OJson::array({"id", "name", "type", "server", "port", "region", "reality"});
  o["count"] = rows.size();
  o["rows"] = std::move(rows);
  return o;
}

Answer get_node(AppState& st, std::string id) {
  auto n = st.node_store->get_node(id);
  if (!n) return OJson(nullptr);
  return util::rec::write(node_secrets::without_references(std::move(*n)));
}

Answer clear_nodes(AppState& st) {
  (void)st.node_store->clear_nodes();
  return ok_result(true);
}

Answer delete_node(AppState& st, std::string id) { return ok_result(node_list::delete_node(st, id)); }

// Why a node cannot be stored, or nothing; `where` names it in the list.
std::optional<std::string> node_problem(const ProxyNode& n, const std::string& where) {
  namespace v = util::validate;
  auto p = v::first({n.id.empty() ? v::Problem{} : v::file_id(where + "id", n.id),
                     v::text(where + "name", n.name, 1024), v::non_empty(where + "type", n.type, 32),
                     v::non_empty(where + "server", n.server, 253), v::port(where + "port", n.port)});
  if (p) return p;
  for (unsigned char c : n.type)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return where + "type 不是有效的节点类型";
  for (const auto* f : {&n.uuid, &n.password, &n.method, &n.flow, &n.network, &n.sni, &n.fingerprint, &n.path,
                        &n.serviceName, &n.source, &n.sourceType})
    if (*f)
      if (auto q = v::text(where + "field", **f, v::kValueText)) return q;
  return std::nullopt;
}

Answer import_nodes(AppState& st, std::vector<ProxyNode> list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (auto p = node_problem(list[i], "nodes[" + std::to_string(i) + "].")) return util::err(*p);
  // A secret the credential store cannot hold would otherwise have to be written in the clear.
  for (const ProxyNode& n : list)
    if (auto why = node_secrets::unstorable(n)) return util::err(*why);
  const std::size_t count = list.size();
  node_list::auto_snapshot(st, "导入节点 · +" + std::to_string(count) + " 个出口");
  // An id the store already holds gets a fresh one: the two nodes would share credential entries.
  st.node_store->append_nodes_with_own_ids(std::move(list), [&st] { return st.ids().uuid(); });
  zephlin::profiles::sync_builtin_pool(st);
  OJson o = OJson::object();
  o["ok"] = true;
  o["count"] = count;
  return o;
}

Answer clear_all_nodes(AppState& st) {
  auto changed = node_list::change_nodes_after_snapshot(st, [](const std::vector<ProxyNode>& current) {
    std::optional<node_list::NodeListChange> change;
    if (!current.empty()) change = node_list::NodeListChange{{}, "清空订阅（手动清空全部节点）", false};
    return change;
  });
  if (!changed.ok()) return util::err(changed.error());
  st.sub_source_store->clear_sources();
  node_list::forget_removed_nodes(st, changed->gone);
  std::set<std::string> distinct;
  for (const auto& n : changed->before) distinct.insert(n.id);
  OJson o = OJson::object();
  o["ok"] = true;
  o["removed"] = changed->planned ? distinct.size() : 0;
  return o;
}

Answer delete_import_record(AppHandle& app, AppState& st, std::string id, std::optional<bool> delete_template) {
  const bool source_exists = st.sub_source_store->get_source(id).has_value();
  std::size_t removed = 0;
  auto changed = node_list::change_nodes_after_snapshot(st, [&](const std::vector<ProxyNode>& current) {
    std::optional<node_list::NodeListChange> change;
    std::vector<ProxyNode> left;
    left.reserve(current.size());
    for (const ProxyNode& n : current)
      if (import_record_id(n) != id) left.push_back(n);
    removed = current.size() - left.size();
    if (removed > 0 || source_exists)
      change = node_list::NodeListChange{std::move(left), "删除导入记录（" + std::to_string(removed) + " 个节点）", false};
    return change;
  });
  if (!changed.ok()) return util::err(changed.error());
  if (!changed->planned) removed = 0;
  const bool source_removed = st.sub_source_store->remove_source(id);
  node_list::forget_removed_nodes(st, changed->gone);
  subscription_import::RemovedArtifacts artifacts;
  if (delete_template.value_or(false)) artifacts = subscription_import::remove_source_artifacts(st, id);
  OJson deleted_templates = OJson::array();
  for (const auto& t : artifacts.templates) deleted_templates.push_back(t);
  if (removed > 0 || artifacts.any()) zephlin::control::apply_config_change(&app, st);
  OJson o = OJson::object();
  o["ok"] = removed > 0 || source_removed || !deleted_templates.empty();
  o["removed"] = removed;
  o["deletedTemplates"] = std::move(deleted_templates);
  return o;
}

}  // namespace

void register_node_commands(CommandTable& t) {
  t.add("get_nodes", Mode::inline_call, get_nodes, arg::state());
  t.add("get_node_rows", Mode::inline_call, get_node_rows, arg::state(),
        arg::named<std::optional<std::string>>("importId"));
  t.add("get_node", Mode::inline_call, get_node, arg::state(), arg::named<std::string>("id"));
  t.add("clear_nodes", Mode::inline_call, clear_nodes, arg::state());
  t.add("delete_node", Mode::inline_call, delete_node, arg::state(), arg::named<std::string>("id"));
  t.add("import_nodes", Mode::inline_call, import_nodes, arg::state(),
        arg::named<std::vector<ProxyNode>>("nodes"));
  t.add_blocking("clear_all_nodes", "内部错误: ", clear_all_nodes, arg::state());
  t.add_blocking("delete_import_record", "内部错误: ", delete_import_record, arg::app(), arg::state(),
                 arg::named<std::string>("id"), arg::named<std::optional<bool>>("deleteTemplate"));
}

}  // namespace zephlin::commands::nodes

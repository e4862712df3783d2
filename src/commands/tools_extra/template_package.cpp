/*
 * Packs the stored templates, on request with nodes and subscription sources, into one JSON text,
 * and merges such a text back into the stores. An import first parses and checks everything, then
 * holds the routing edit lock while it takes a snapshot, merges nodes and sources and stores the
 * templates. At most one template is converted into rules, rule sets and strategies, after which
 * the configuration is applied. The command handlers turn these results into the answers for the
 * front end.
 */
#include "commands/tools_extra/template_package.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "commands/table/command_table.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/nodes/node_list/node_list.hpp"
#include "control/connection.hpp"
#include "control/rulesets.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/templates/template_import/template_convert.hpp"
#include "core/templates/template_import/template_features.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/time_util.hpp"
#include "util/rec.hpp"
#include "util/record.hpp"
// Tables of the records written here beside this file's own.
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/subscriptions/sub_source_store/sub_source_record.hpp"
#include "core/templates/template_store/template_record_table.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::tools_extra {

using util::Json;

// The nodes and sources keys exist only when include_nodes is set; the import accepts a package
// without them. The kind text must stay equal to the one import_template_package compares, or
// exported packages would be refused.
Built build_template_package(AppState& st, bool include_nodes) {
  const auto records = st.template_store->list();
  Json pkg = Json::object();
  pkg["kind"] = "zephlin-template-bundle";
  pkg["version"] = 1;
  pkg["exportedAt"] = st.now_stamp();
  pkg["templates"] = util::to_sorted(util::rec::write(records));
  Built out;
  out.templates = records.size();
  if (include_nodes) {
    const auto nodes = st.node_store->list_nodes();
    pkg["nodes"] = util::to_sorted(util::rec::write(nodes));
    pkg["sources"] = util::to_sorted(util::rec::write(st.sub_source_store->list_sources()));
    out.nodes = nodes.size();
  }
  out.text = util::dump_pretty(pkg);
  return out;
}

// An error result means that no store was touched. Once the merge has begun, failed replacements
// of rules, rule sets or strategies are collected in errors and the result still counts as a
// success.
util::Result<Imported> import_template_package(AppHandle* app, AppState& st, const std::string& text) {
  // Read and check the whole package before any store is written.
  auto parsed = util::parse_json(text);
  if (!parsed.ok()) return util::err("配置包解析失败: " + parsed.error());
  const Json& pkg = parsed.value();
  // The checks run from left to right: the object test comes first because pkg is const, and
  // indexing a const object needs a key that exists.
  if (!pkg.is_object() || !pkg.contains("kind") || pkg["kind"] != "zephlin-template-bundle")
    return util::err("不是 Zephlin 配置包文件");
  std::vector<TemplateRecord> records;
  if (pkg.contains("templates")) {
    auto r = util::rec::read_value<std::vector<TemplateRecord>>(pkg["templates"]);
    if (r.ok()) records = std::move(r).value();
  }
  // A missing, unreadable or empty template list ends here alike, since records is filled only by
  // a successful read.
  if (records.empty()) return util::err("配置包中没有路由模板");
  // The prefix must stand at position 0: "tpl_a" passes, "my_tpl_a" does not. One bad ID refuses
  // the whole package, not just that template.
  for (const auto& r : records)
    if (r.id.rfind("tpl_", 0) != 0) return util::err("配置包中的模板 ID 无效: " + r.id);
  // Nodes and sources are optional. A list that is absent or cannot be read stays empty and the
  // import goes on with the templates.
  std::vector<ProxyNode> nodes;
  if (pkg.contains("nodes"))
    if (auto n = util::rec::read_value<std::vector<ProxyNode>>(pkg["nodes"]); n.ok()) nodes = std::move(n).value();
  std::vector<SubSource> sources;
  if (pkg.contains("sources"))
    if (auto s = util::rec::read_value<std::vector<SubSource>>(pkg["sources"]); s.ok()) sources = std::move(s).value();

  // Held until the function returns, so the count, the snapshot, the merge and the configuration
  // change belong to one edit.
  std::lock_guard edit(st.routing_edits);
  // Count what the merge will add, so the snapshot taken before it can say so.
  std::set<std::string> keys;
  for (const auto& n : st.node_store->list_nodes()) keys.insert(node_store::node_identity_key(n));
  std::uint64_t to_add = 0;
  // The second member of insert's result is true only for a new key, so it adds 1 or 0. With A
  // stored and A, B, B in the package, to_add becomes 1. The nodes must still be in place here, as
  // the merge below moves them away.
  for (const auto& n : nodes) to_add += keys.insert(node_store::node_identity_key(n)).second;
  node_list::auto_snapshot(st, "导入配置包 · " + std::to_string(records.size()) + " 模板 +" + std::to_string(to_add) +
                                   " 节点");

  Imported out;
  out.templates = records.size();
  if (!nodes.empty()) out.nodes_added = st.node_store->merge_nodes(std::move(nodes)).added;
  for (auto& s : sources) st.sub_source_store->upsert_source(std::move(s));

  // Every record is stored; only the one that ends up active is converted into the stores, since
  // each conversion replaces the one before.
  const TemplateRecord* active = nullptr;
  // The first record marked active wins. The pointer refers into records, which therefore must not
  // be resized or moved from before its last use below.
  for (const auto& r : records) {
    if (r.active && !active) active = &r;
  }
  for (const auto& r : records) {
    // A copy is stored so that the record behind the active pointer stays whole for the
    // conversion. With the flags false, true, true, the second record stays active and the third
    // is stored as inactive.
    TemplateRecord stored = r;
    if (active && &r != active) stored.active = false;
    (void)st.template_store->upsert(std::move(stored));
  }
  if (active) {
    // The nodes are listed again after the merge, so the conversion also sees those just imported.
    auto converted = template_import::convert(st.rule_store->list_rules(), st.ruleset_store->list_rule_sets(),
                                              st.strategy_store->list(), *active, st.node_store->list_nodes(), st.clock(),
                                              template_import::default_rule_set_bases());
    // All three replacements run while the braced list is built, before the loop body looks at the
    // first status. A failure in one therefore does not keep the others from being tried.
    for (const util::Status& saved : {st.rule_store->replace_all(std::move(converted.rules)),
                                      st.ruleset_store->replace_rule_sets(std::move(converted.rule_sets)),
                                      st.strategy_store->replace_all(std::move(converted.strategies))})
      if (!saved.ok()) out.errors.push_back(saved.error());
    (void)st.template_store->activate(active->id);
    (void)st.settings_store->update(template_import::features(*active));
  }
  (void)zephlin::control::apply_config_change(app, st);
  // This and the configuration change above run even when no template in the package was active,
  // since nodes and sources may have changed.
  control::spawn_fetch_uncached(app, st);
  return out;
}

}  // namespace zephlin::commands::tools_extra

namespace zephlin::commands::tools_extra {

struct ExportProfileInput {
  bool includeNodes = false;
};
struct ImportProfileInput {
  std::string text;
};

// The overload is chosen by the pointer's type; its value is not used. The static table lives
// until the program ends, so the returned reference stays valid.
const util::rec::Table<ExportProfileInput>& record_table(const ExportProfileInput*) {
  using I = ExportProfileInput;
  static const util::rec::Table<I> t{"ExportProfileInput", {util::rec::defaulted("includeNodes", &I::includeNodes)}};
  return t;
}
const util::rec::Table<ImportProfileInput>& record_table(const ImportProfileInput*) {
  using I = ImportProfileInput;
  static const util::rec::Table<I> t{"ImportProfileInput", {util::rec::required("text", &I::text)}};
  return t;
}

namespace {

// The counts come from the same build as the text, so they match what the package holds.
Answer export_profile(AppState& st, ExportProfileInput input) {
  auto built = commands::tools_extra::build_template_package(st, input.includeNodes);
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  o["text"] = std::move(built.text);
  o["templateCount"] = built.templates;
  o["nodeCount"] = built.nodes;
  return o;
}

Answer import_profile(AppHandle& app, AppState& st, ImportProfileInput input) {
  return import_profile_text(app, st, input.text);
}

}  // namespace

// Only a refused package gives an error result. Failures while storing leave ok true and are
// joined into the error field, so a caller has to look at both.
util::Result<util::OJson> import_profile_text(AppHandle& app, AppState& st, const std::string& text) {
  auto imported = commands::tools_extra::import_template_package(&app, st, text);
  if (!imported.ok()) return util::err(imported.error());
  util::OJson o = util::OJson::object();
  o["ok"] = true;
  o["templates"] = imported.value().templates;
  o["nodes"] = imported.value().nodes_added;
  // The error key is present either way, with null when nothing failed.
  if (auto e = joined_errors(imported.value().errors)) o["error"] = *e;
  else o["error"] = nullptr;
  return o;
}

void register_template_package_commands(CommandTable& t) {
  t.add("export_profile", Mode::inline_call, export_profile, arg::state(), arg::named<ExportProfileInput>("input"));
  t.add_blocking("import_profile", "内部错误: ", import_profile, arg::app(), arg::state(),
                 arg::named<ImportProfileInput>("input"));
}

}  // namespace zephlin::commands::tools_extra

#include "control/package_transfer/package_transfer.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <set>

#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "control/template_apply/template_apply.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/ids.hpp"
#include "util/rec.hpp"
#include "util/record.hpp"
#include "util/store_file.hpp"
// Tables of the records read and written here.
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/subscriptions/sub_source_store/sub_source_record.hpp"
#include "core/templates/template_store/template_record_table.hpp"
#include "util/record_define.hpp"

namespace zephlin::package_transfer {

using util::Json;

namespace {

constexpr const char* kPackageKind = "zephlin-template-bundle";

// A configuration package as exported; the nodes and their sources only when asked for.
struct TemplatePackage {
  std::string exportedAt;
  std::string kind = kPackageKind;
  std::optional<std::vector<ProxyNode>> nodes;
  std::optional<std::vector<SubSource>> sources;
  std::vector<TemplateRecord> templates;
  std::uint32_t version = 1;
};

const util::rec::Table<TemplatePackage>& record_table(const TemplatePackage*) {
  using R = TemplatePackage;
  namespace r = util::rec;
  static const r::Table<R> t{"TemplatePackage",
                             {r::required("exportedAt", &R::exportedAt), r::required("kind", &R::kind),
                              r::optional("nodes", &R::nodes), r::optional("sources", &R::sources),
                              r::required("templates", &R::templates), r::required("version", &R::version)}};
  return t;
}

}  // namespace

Built build_template_package(AppState& st, bool include_nodes) {
  TemplatePackage pkg;
  pkg.exportedAt = st.now_stamp();
  pkg.templates = st.template_store->list();
  Built out;
  out.templates = pkg.templates.size();
  if (include_nodes) {
    pkg.nodes = st.node_store->list_nodes();
    pkg.sources = st.sub_source_store->list_sources();
    out.nodes = pkg.nodes->size();
  }
  // Every object's members in byte order, as the packages of earlier versions.
  out.text = util::dump_pretty(util::to_sorted(util::rec::write(pkg)));
  return out;
}

util::Result<Imported> import_template_package(AppHandle* app, AppState& st, const std::string& text) {
  // Read and check the whole package before any store is written.
  auto parsed = util::parse_json(text);
  if (!parsed.ok()) return util::err("配置包解析失败: " + parsed.error());
  const Json& pkg = parsed.value();
  if (!pkg.is_object() || !pkg.contains("kind") || pkg["kind"] != kPackageKind)
    return util::err("不是 Zephlin 配置包文件");
  std::vector<TemplateRecord> records;
  if (pkg.contains("templates")) {
    auto r = util::rec::read_value<std::vector<TemplateRecord>>(pkg["templates"]);
    if (r.ok()) records = std::move(r).value();
  }
  if (records.empty()) return util::err("配置包中没有路由模板");
  for (const auto& r : records)
    if (r.id.rfind("tpl_", 0) != 0) return util::err("配置包中的模板 ID 无效: " + r.id);
  std::vector<ProxyNode> nodes;
  if (pkg.contains("nodes"))
    if (auto n = util::rec::read_value<std::vector<ProxyNode>>(pkg["nodes"]); n.ok()) nodes = std::move(n).value();
  std::vector<SubSource> sources;
  if (pkg.contains("sources"))
    if (auto s = util::rec::read_value<std::vector<SubSource>>(pkg["sources"]); s.ok()) sources = std::move(s).value();

  // What the package brings gets ids of its own, its nodes' references to its sources following them:
  // an id of the package's never names a record here, so a node can neither take a local node's
  // credential entries nor be counted among a local subscription's nodes (and deleted with them).
  std::map<std::string, std::string> source_ids;
  for (auto& s : sources) {
    std::string fresh = st.ids().id("sub_");
    source_ids[s.id] = fresh;
    s.id = std::move(fresh);
  }
  for (auto& n : nodes) {
    n.id = st.ids().uuid();
    if (n.importId) {
      auto it = source_ids.find(*n.importId);
      if (it != source_ids.end()) n.importId = it->second;
      else n.importId.reset();
    }
  }

  std::lock_guard edit(st.routing_edits);
  // Count what the merge will add, so the snapshot taken before it can say so.
  std::set<std::string> keys;
  for (const auto& n : st.node_store->list_nodes()) keys.insert(node_store::node_identity_key(n));
  std::uint64_t to_add = 0;
  for (const auto& n : nodes) to_add += keys.insert(node_store::node_identity_key(n)).second;
  if (auto snap = node_list::auto_snapshot(st, "导入配置包 · " + std::to_string(records.size()) + " 模板 +" +
                                                   std::to_string(to_add) + " 节点");
      !snap.ok())
    return snap.take_error();

  Imported out;
  out.templates = records.size();
  // The nodes, sources, templates and the active template's routing land together or not at all.
  util::store_file::Batch change(st.data_dir);
  if (!nodes.empty()) {
    // A package is outside input: the list judges its nodes itself.
    for (ProxyNode& n : nodes) n.kernel = KernelVerdict{};
    auto merged = st.node_store->merge_nodes(std::move(nodes), {}, &change);
    if (!merged.ok()) return std::move(merged).take_error();
    out.nodes_added = merged->added;
  }
  for (auto& s : sources) st.sub_source_store->upsert_source(std::move(s), &change);

  // Every record is stored; only the one that ends up active is converted into the stores, since
  // each conversion replaces the one before.
  const TemplateRecord* active = nullptr;
  for (const auto& r : records) {
    if (r.active && !active) active = &r;
  }
  for (const auto& r : records) {
    TemplateRecord stored = r;
    if (active && &r != active) stored.active = false;
    if (auto s = st.template_store->upsert(std::move(stored), &change); !s.ok()) {
      out.errors.push_back(s.error());
      // Routing that names a template which was not kept would point at nothing.
      if (&r == active) active = nullptr;
    }
  }
  if (active) {
    if (auto errors = template_apply::install_routing(st, *active, &change); !errors.empty()) {
      // The routing is refused whole, and the package with it.
      st.reload_stores();
      std::string all;
      for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
      return util::err("配置包导入失败，原有数据未改动: " + all);
    }
  }
  if (auto c = change.commit(); !c.ok()) {
    if (!change.journalled()) {
      // No file took the change: the list and the sources read back as they were.
      st.reload_stores();
      return util::err("配置包导入失败，原有数据未改动: " + c.error());
    }
    out.errors.push_back(c.error());
  }
  (void)connection_control::apply_config_change(app, st);
  ruleset_control::spawn_fetch_uncached(app, st);
  return out;
}

}  // namespace zephlin::package_transfer

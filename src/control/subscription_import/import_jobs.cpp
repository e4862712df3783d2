#include "control/subscription_import/import_jobs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include "config/outbound.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "control/profiles/profiles.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "core/subscriptions/subscription_download/plan_info.hpp"
#include "control/subscription_import/import_report.hpp"
#include "platform/http_client.hpp"
#include "util/ids.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"
#include "util/record_text.hpp"
#include "util/text/unicode.hpp"
#include "util/text/url.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::subscription_import {
namespace {

using subscription_parser::ParseResult;

// The nodes the kernel cannot run are said in the import's answer, not only when a configuration is
// made: they stay in the list, marked, and never reach the kernel. Each is judged here, once; the
// list keeps the verdict.
void note_unrunnable(AppState& st, ParseResult& parsed) {
  config::outbound::judge_incoming(parsed.nodes);
  auto refused = config::outbound::kernel_refusals(parsed.nodes, st.kernel ? st.kernel->build_tags() : std::nullopt);
  for (std::string& why : refused) parsed.warnings.push_back(std::move(why));
}

constexpr std::string_view kNotSaved = "订阅未保存，原有数据未改动: ";

// A step of the change failed: the change is dropped and every store reads back its file.
util::Error dropped(AppState& st, const std::string& why) {
  st.log.warn("subscription import not saved: " + why);
  st.reload_stores();
  return util::err(std::string(kNotSaved) + why);
}


// Stamps the nodes with the source's id (a node without a "source" gets the label), merges them and
// makes the region presets of the list they went into, beside its save. Fails, changing nothing, when
// the list could not be saved.
util::Result<TakenCount> merge_taken(AppState& st, std::vector<ProxyNode> nodes, const std::string& id, const std::string& label,
                                     util::store_file::Batch& change) {
  std::optional<RegionPools> pools;
  TakenCount taken;
  if (!nodes.empty()) {
    for (ProxyNode& n : nodes) {
      n.importId = id;
      if (!n.source) n.source = label;
    }
    const std::size_t given = nodes.size();
    auto merged = st.node_store->merge_nodes(
        std::move(nodes), [&](const std::vector<ProxyNode>& list) { pools = region_pools(list); }, &change);
    if (!merged.ok()) return std::move(merged).take_error();
    const MergeCount& c = *merged;
    taken.added = c.added;
    taken.merged = given - c.added;
    taken.stored = c.added;
  }
  auto presets = pools ? ruleset_ops::set_region_presets(st, std::move(*pools), &change)
                       : ruleset_ops::generate_region_presets(st, &change);
  if (!presets.ok()) return dropped(st, presets.error());
  return taken;
}

// For a source the list already holds: its nodes become the ones it serves now (the nodes it stopped
// serving go, with what names them), instead of the new ones joining the old. Nothing changes when
// it serves nothing, or when the list could not be saved (then the error says why).
util::Result<TakenCount> sync_taken(AppState& st, std::vector<ProxyNode> nodes, const std::string& id,
                                    const std::string& label, util::store_file::Batch& change) {
  if (nodes.empty()) return TakenCount{};
  const std::size_t given = nodes.size();
  for (ProxyNode& n : nodes) {
    n.importId = id;
    if (!n.source) n.source = label;
  }
  std::optional<RegionPools> pools;
  auto synced = st.node_store->sync_source_nodes(
      id, std::move(nodes), [&](const std::vector<ProxyNode>& list) { pools = region_pools(list); }, &change);
  if (!synced.ok()) return std::move(synced).take_error();
  const SyncCount& count = *synced;
  if (auto s = node_list::forget_removed_nodes(st, count.removed, &change); !s.ok()) return dropped(st, s.error());
  auto presets = pools ? ruleset_ops::set_region_presets(st, std::move(*pools), &change)
                       : ruleset_ops::generate_region_presets(st, &change);
  if (!presets.ok()) return dropped(st, presets.error());
  const std::size_t stored = count.kept + count.added;
  return TakenCount{count.added, given > count.added ? given - count.added : 0, stored};
}

util::Result<TakenCount> take_for_source(AppState& st, std::vector<ProxyNode> nodes, const std::string& id, const std::string& label,
                           bool known_source, util::store_file::Batch& change) {
  if (known_source) return sync_taken(st, std::move(nodes), id, label, change);
  return merge_taken(st, std::move(nodes), id, label, change);
}

// The nodes as the compact JSON text of a list.
std::string answer_text(const std::vector<ProxyNode>& nodes) {
  std::string all;
  util::rec::TextOut text(all, util::rec::TextOut::Layout::compact);
  text.begin_array();
  for (const ProxyNode& n : nodes) {
    text.item();
    util::rec::write_text(n, text);
  }
  text.end_array();
  return all;
}

bool is_period(const std::optional<util::JsonValue>& v) {
  return v && v->get().is_string() && is_source_period(v->get().get_ref<const std::string&>());
}

// Count and status of a source after its content (of that format) gave `count` nodes, of which the
// list holds `stored` for it now: an answer without a node keeps the count the source had and records
// why. The nodes themselves went into the list.
void set_outcome(SubSource& s, std::string_view format, std::size_t count, std::size_t stored, const SubSource* current) {
  if (count == 0) {
    s.nodeCount = current ? current->nodeCount : 0;
    s.lastStatus = no_node_status(format);
  } else {
    s.nodeCount = stored;
    s.lastStatus = "ok";
  }
}

// Puts the change in place. Journalled, it stands (the next start puts the rest in place); else no
// file took it: the node list and the sources read back as they were and the error says why.
util::Status commit_or_undo(AppState& st, util::store_file::Batch& change) {
  auto committed = change.commit();
  if (committed.ok()) return committed;
  if (change.journalled()) {
    st.log.warn("subscription import saved, some files follow at the next start: " + committed.error());
    return util::Status::success();
  }
  st.log.warn("subscription import not saved: " + committed.error());
  st.reload_stores();
  return util::err(std::string(kNotSaved) + committed.error());
}

// The snapshot before a change, listed with its body on disk, or the error that refuses the change.
util::Status listed_before(SnapshotAhead& before, std::string label) {
  if (!before.written().ok()) return util::err(std::string(node_list::kSnapshotFailedPrefix) + before.written().error());
  if (auto listed = before.list_saved(std::move(label)); !listed.ok())
    return util::err(std::string(node_list::kSnapshotFailedPrefix) + listed.error());
  return util::Status::success();
}

}  // namespace

std::string no_node_status(std::string_view format) {
  return "error: 订阅内容中没有可用节点（格式：" + std::string(format) + "），已保留原有节点";
}

std::string source_label(std::string_view name) {
  if (name.find("://") == std::string_view::npos || !ruleset_store::url_carries_secret(util::text::trim(name)))
    return std::string(name);
  auto url = util::text::parse_url(util::text::trim(name));
  if (!url || !url->host || url->host->empty()) return "订阅";
  std::string out = *url->host;
  if (url->port) out += ":" + std::to_string(*url->port);
  return out;
}

std::optional<std::uint16_t> download_port(AppState& st) {
  if (st.connection_state() != ConnectionState::connected) return std::nullopt;
  // A value the kernel could not listen on is no port of ours: the default one is.
  return st.settings_store->typed().mixedPort;
}

util::Result<subscription_download::FetchedSubscription> fetch_blocking(AppState& st, std::string_view url,
                                                                      std::string_view channel,
                                                                      std::optional<std::uint16_t> port) {
  return subscription_download::fetch(*st.http, url, channel, port.has_value(), port.value_or(0), st.download_policy());
}

std::optional<util::JsonValue> plan_info_of(std::string_view header) {
  if (header.empty()) return std::nullopt;
  util::Json info = subscription_download::parse_userinfo(header);
  if (info.is_null()) return std::nullopt;
  return util::JsonValue(std::move(info));
}

// The merge of a fetched body, before what follows a template import.
static util::Result<SourceFetchOutcome> merge_fetched_source(AppState& st, std::string_view body,
                                                             const SourceFetchRequest& rq) {
  SourceFetchOutcome out;
  // The snapshot before the merge is of the list as it is now: its body is written while the answer
  // is read, and its record listed once the count it names is known.
  SnapshotAhead before;
  std::string snapshot_id = st.snapshot_store->new_id();
  st.run_beside([&] { out.parsed = subscription_parser::parse_text(body, rq.label, st.ids()); },
                [&] { before = node_list::everything_snapshot_ahead(st, std::move(snapshot_id)); });
  const ParseResult& parsed = out.parsed;
  out.node_count = parsed.nodes.size();
  const auto found = st.sub_source_store->find_by_url(rq.url);
  const std::string id = found ? found->id : st.ids().id("sub_");

  // The answer shows the nodes as parsed: its text is written before the merge takes them over.
  if (rq.nodes_text) out.nodes_text = answer_text(parsed.nodes);
  // Listed before the change, so that rolling back to it undoes this import.
  if (auto snap = listed_before(before, "订阅更新 · +" + std::to_string(out.node_count) + " 出口 · " + rq.label);
      !snap.ok())
    return snap.take_error();
  // The source, its nodes, the presets and pool they feed and the routing it brings land together or
  // not at all.
  util::store_file::Batch change(st.data_dir);
  const std::string now = st.now_stamp();
  // Whether the kernel can run each node is decided here, once, from the nodes as parsed.
  note_unrunnable(st, out.parsed);
  auto taken = take_for_source(st, std::move(out.parsed.nodes), id, rq.label, found.has_value(), change);
  if (!taken.ok()) return std::move(taken).take_error();
  out.taken = *taken;
  out.parsed.nodes.clear();
  out.source = st.sub_source_store->upsert_from(id, [&](const SubSource* cur) {
    SubSource s;
    s.id = id;
    if (rq.name && !util::text::trim(*rq.name).empty()) s.name = *rq.name;
    else s.name = cur ? cur->name : source_label(rq.kind);
    s.url = rq.url;
    s.sourceType = rq.kind;
    if (is_period(rq.auto_update)) s.autoUpdate = rq.auto_update->get().get<std::string>();
    else s.autoUpdate = cur ? cur->autoUpdate : "off";
    if (rq.update_channel && (*rq.update_channel == "direct" || *rq.update_channel == "proxy"))
      s.updateChannel = *rq.update_channel;
    else s.updateChannel = cur ? cur->updateChannel : "direct";
    s.createdAt = cur ? cur->createdAt : now;
    s.lastUpdate = now;
    s.planInfo = rq.plan_info ? rq.plan_info : cur ? cur->planInfo : std::nullopt;
    set_outcome(s, parsed.format, out.node_count, out.taken.stored, cur);
    return s;
  }, &change);

  if (auto s = profiles::sync_builtin_pool(st, &change); !s.ok()) return dropped(st, s.error());
  if (auto s = subscription_import::record_import_report(st, parsed.format, rq.label, out.node_count, parsed.warnings,
                                                           &change);
      !s.ok())
    return dropped(st, s.error());
  if (rq.dont_ask_again)
    if (auto s = st.settings_store->update(
            settings_store::SettingsPatch().set(&settings_store::Settings::strategyImportPrompt, false), &change);
        !s.ok())
      return dropped(st, s.error());
  if (rq.import_strategy && parsed.hasStrategy && parsed.document)
    out.imported = import_subscription_strategy(st, parsed.document->get(), rq.label, id, rq.label, &change);
  if (auto c = commit_or_undo(st, change); !c.ok()) return c.take_error();
  return out;
}

util::Result<SourceUpdateOutcome> apply_source_update(AppState& st, std::string_view body, const std::string& stored_name,
                                        const std::string& id, std::optional<util::JsonValue> plan_info,
                                        bool sync_pool) {
  // Sources of earlier versions may be named by their whole address.
  const std::string label = source_label(stored_name);
  SourceUpdateOutcome out;
  ParseResult parsed = subscription_parser::parse_text(body, label, st.ids());
  out.has_strategy = parsed.hasStrategy;
  out.format = parsed.format;
  out.warnings = parsed.warnings;
  // Removed while the body was downloading: its nodes would carry the id of a source that is gone.
  if (!st.sub_source_store->get_source(id)) return out;
  const std::size_t count = parsed.nodes.size();
  // Nodes the provider stopped serving go: the snapshot before makes that reversible.
  if (count > 0) {
    SnapshotAhead before = node_list::everything_snapshot_ahead(st, st.snapshot_store->new_id());
    if (auto snap = listed_before(before, "订阅更新 · +" + std::to_string(count) + " 出口 · " + label); !snap.ok())
      return snap.take_error();
  }
  // The nodes, what named the dropped ones and the source's count land together.
  util::store_file::Batch change(st.data_dir);
  auto synced = sync_taken(st, std::move(parsed.nodes), id, label, change);
  if (!synced.ok()) return std::move(synced).take_error();
  const TakenCount taken = *synced;
  if (sync_pool)
    if (auto s = profiles::sync_builtin_pool(st, &change); !s.ok()) return dropped(st, s.error());
  const std::string now = st.now_stamp();
  out.source = st.sub_source_store->update_existing(id, [&](SubSource& s) {
    const SubSource before = s;
    set_outcome(s, parsed.format, count, taken.stored, &before);
    s.lastUpdate = now;
    if (plan_info) s.planInfo = plan_info;
  }, &change);
  if (auto c = commit_or_undo(st, change); !c.ok()) return c.take_error();
  return out;
}

util::Result<UrlImportOutcome> apply_url_import(AppState& st, std::string_view body, const std::string& url,
                                  const std::string& name, std::optional<util::JsonValue> plan_info,
                                  bool import_strategy) {
  UrlImportOutcome out;
  out.parsed = subscription_parser::parse_text(body, name, st.ids());
  const ParseResult& parsed = out.parsed;
  out.node_count = parsed.nodes.size();
  const auto found = st.sub_source_store->find_by_url(url);
  const std::string id = found ? found->id : st.ids().id("sub_");
  if (found && out.node_count > 0) {
    SnapshotAhead before = node_list::everything_snapshot_ahead(st, st.snapshot_store->new_id());
    if (auto snap = listed_before(before, "订阅更新 · +" + std::to_string(out.node_count) + " 出口 · " + name);
        !snap.ok())
      return snap.take_error();
  }
  // The nodes, the source and the routing it brings land together or not at all.
  util::store_file::Batch change(st.data_dir);
  // Whether the kernel can run each node is decided here, once, from the nodes as parsed.
  note_unrunnable(st, out.parsed);
  auto taken = take_for_source(st, std::move(out.parsed.nodes), id, name, found.has_value(), change);
  if (!taken.ok()) return std::move(taken).take_error();
  out.taken = *taken;
  out.parsed.nodes.clear();

  const std::string now = st.now_stamp();
  out.source = st.sub_source_store->upsert_from(id, [&](const SubSource* cur) {
    SubSource s;
    s.id = id;
    s.name = name;
    s.url = url;
    s.sourceType = "subscription";
    s.lastUpdate = now;
    s.autoUpdate = cur ? cur->autoUpdate : "off";
    s.updateChannel = cur ? cur->updateChannel : "direct";
    s.createdAt = cur ? cur->createdAt : st.now_stamp();
    s.planInfo = plan_info ? plan_info : cur ? cur->planInfo : std::nullopt;
    set_outcome(s, parsed.format, out.node_count, out.taken.stored, cur);
    return s;
  }, &change);
  if (auto s = subscription_import::record_import_report(st, parsed.format, name, out.node_count, parsed.warnings,
                                                         &change);
      !s.ok())
    return dropped(st, s.error());
  if (import_strategy && parsed.hasStrategy && parsed.document)
    out.imported = import_subscription_strategy(st, parsed.document->get(), name, id, name, &change);
  if (auto c = commit_or_undo(st, change); !c.ok()) return c.take_error();
  return out;
}

util::Result<TextImportOutcome> apply_text_import(AppState& st, std::string_view text, const std::string& label,
                                    bool import_strategy) {
  TextImportOutcome out;
  out.parsed = subscription_parser::parse_text(text, label, st.ids());
  // Judged once, before the list takes them: the import's warnings read the same verdicts.
  config::outbound::judge_incoming(out.parsed.nodes);
  const ParseResult& parsed = out.parsed;
  // The nodes, their presets and the routing they bring land together or not at all.
  util::store_file::Batch change(st.data_dir);
  // Appended as they are; a repeated id gets a fresh one, as two nodes cannot share credential entries.
  if (!parsed.nodes.empty()) {
    auto appended = st.node_store->append_nodes_with_own_ids(parsed.nodes, [&st] { return st.ids().uuid(); }, &change);
    if (!appended.ok()) return std::move(appended).take_error();
  }
  if (auto s = subscription_import::record_import_report(st, parsed.format, label, parsed.nodes.size(), parsed.warnings,
                                                         &change);
      !s.ok())
    return dropped(st, s.error());
  if (auto presets = ruleset_ops::generate_region_presets(st, &change); !presets.ok()) return dropped(st, presets.error());
  if (import_strategy && parsed.hasStrategy && parsed.document)
    out.imported = import_subscription_strategy(st, parsed.document->get(), label, label, label, &change);
  if (auto c = commit_or_undo(st, change); !c.ok()) return c.take_error();
  return out;
}

}  // namespace zephlin::subscription_import

namespace zephlin::subscription_import {

util::Status update_subscription_source(AppState& st, const std::string& id) {
  auto source = st.sub_source_store->get_source(id);
  if (!source) return util::err("订阅源不存在");
  auto fetched = subscription_import::fetch_blocking(st, source->url, source->updateChannel, subscription_import::download_port(st));
  if (!fetched) return util::err(fetched.error());
  auto updated = subscription_import::apply_source_update(st, fetched->body, source->name, id,
                                                         subscription_import::plan_info_of(fetched->plan_header), false);
  if (!updated.ok()) return std::move(updated).take_error();
  return util::Status::success();
}

StrategyImportResult finish_strategy_import(AppHandle* app, AppState& st, const util::Result<ImportedTemplate>& imported,
                                            bool report_reapply_error) {
  StrategyImportResult out;
  if (!imported) {
    out.error = imported.error();
    return out;
  }
  out.templateId = imported->id;
  out.templateName = imported->name;
  for (const std::string& e : imported->errors) out.error = out.error ? *out.error + "; " + e : e;
  ruleset_control::spawn_template_set_refresh(app, st, imported->id);
  if (st.connection_state() == ConnectionState::connected) {
    const bool reloaded = connection_control::apply_config_change(app, st);
    if (!reloaded && report_reapply_error && !out.error)
      if (auto e = st.last_error()) out.error = *e;
  }
  return out;
}

util::Result<SourceFetchOutcome> apply_source_fetch(AppHandle* app, AppState& st, std::string_view body,
                                                    const SourceFetchRequest& rq) {
  auto done = merge_fetched_source(st, body, rq);
  if (!done.ok()) return done;
  auto& out = *done;
  if (out.imported) out.strategy = finish_strategy_import(app, st, *out.imported, true);
  return done;
}

}  // namespace zephlin::subscription_import

/*
 * Implements the commands that fetch, preview, import, list and delete subscriptions. The
 * importing commands check their input, download or take the text, hand it to the control layer to
 * be stored, and shape the outcome into an answer struct. Trouble is reported in two ways: bad
 * input or a failed store returns an error, while a failed download returns a normal answer with
 * ok false and the reason. The listing commands share import_records, which groups the nodes by
 * import and joins them to their sources. Deletion gathers its edits in one batch and touches the
 * running connection after the commit.
 */
#include "commands/subscriptions/subscription_commands.hpp"
#include "commands/subscriptions/subscription_inputs.hpp"
#include "commands/subscriptions/subscription_answers.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/node_list/node_list.hpp"
#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "control/subscription_control/subscription_control.hpp"
#include "control/subscription_import/import_jobs.hpp"
#include "control/subscription_import/source_artifacts.hpp"
#include "util/json_member.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"
#include "util/record_text.hpp"
#include "util/text/unicode.hpp"

#include "util/validate.hpp"

namespace zephlin::commands::subscriptions {

namespace {

using util::Json;
using util::OJson;

// Used when the caller leaves source out; an empty string that is given counts as given and is
// kept.
constexpr const char* kDefaultTextLabel = "导入配置";
constexpr const char* kDefaultUrlName = "远程订阅";
// Group key for nodes without an importId, so that they all fall into one record.
constexpr const char* kLegacyImportId = "legacy";

// The answer of an add (a SubscriptionFetched). Written as text around `nodes`, the parsed nodes as
// compact JSON text (they may be tens of thousands): the answer is made in that text's own buffer.
AnswerTextOf<SubscriptionFetched> fetch_answer(bool ok, std::string nodes, const SubSource* source, bool has_strategy,
                        const OJson& strategy, const std::optional<std::string>& error,
                        const std::vector<std::string>& warnings,
                        const subscription_import::TakenCount& taken = {},
                        std::optional<std::size_t> count = std::nullopt) {
  AnswerTextOf<SubscriptionFetched> a;
  util::rec::TextOut out(a.json, util::rec::TextOut::Layout::compact);
  out.begin_object();
  out.key("ok");
  out.boolean(ok);
  out.key("result");
  out.begin_object();
  // With a count the nodes argument is ignored and may be empty. Without one it must be a complete
  // JSON value, since it goes into the answer unchecked; "[]" stands for no nodes.
  if (count) {
    out.key("count");
    out.unsigned_integer(*count);
  } else {
    out.key("nodes");
    // a.json holds the opening so far, {"ok":true,"result":{"nodes": and goes in front of the node
    // text. Moving the joined string back keeps a.json the same object, which out refers to, so
    // the closing brace lands right after the nodes.
    nodes.insert(0, a.json);
    a.json = std::move(nodes);  // out goes on writing into the same string
  }
  out.end_object();
  out.key("source");
  if (source) util::rec::write_text(*source, out);
  else out.null();
  out.key("hasStrategy");
  out.boolean(has_strategy);
  out.key("strategyResult");
  out.json(strategy);
  out.key("error");
  if (error) out.string(*error);
  else out.null();
  out.key("warnings");
  util::rec::write_text(warnings, out);
  // How many nodes were new and how many merged into ones the list had.
  out.key("added");
  out.unsigned_integer(taken.added);
  out.key("merged");
  out.unsigned_integer(taken.merged);
  out.end_object();
  return a;
}

// With summary the answer's "result" holds the number of nodes fetched ({"count": n}) in place of the
// nodes themselves: the page shows the count, and the list is read as the screens show it.
util::Result<AnswerTextOf<SubscriptionFetched>> fetch_subscription(AppHandle& app, AppState& st, FetchSubscriptionInput in,
                                            std::optional<bool> summary) {
  namespace v = util::validate;
  // Fields left out are checked as empty text, and the first problem found is the one returned,
  // before anything is downloaded.
  if (auto p = v::first({v::text("url", in.url, v::kUrlText), v::text("name", in.name.value_or("")),
                         v::text("source", in.source.value_or(""))}))
    return util::err(*p);
  // The words the source's own fields take; a period left out keeps the stored one.
  v::Problem word;
  // An explicit JSON null is let through without being compared with the allowed periods.
  if (in.autoUpdate && !in.autoUpdate->get().is_null())
    word = v::one_of("autoUpdate", util::text_or(in.autoUpdate->get()), kSourcePeriods);
  if (!word && in.updateChannel) word = v::one_of("updateChannel", *in.updateChannel, {"direct", "proxy"});
  if (word) return util::err(*word);
  // lean also goes to fetch_source, negated, as the last field, so the node text is requested just
  // when the answer will use it.
  const bool lean = summary.value_or(false);
  auto fetched = subscription_control::fetch_source(&app, st,
                                       {in.url, in.source, in.name, in.updateChannel, in.autoUpdate,
                                        in.importStrategy.value_or(false), in.dontAskAgain.value_or(false), !lean});
  // Three outcomes are told apart: an error of the command, a download that failed, and a finished
  // import. done may be read after the first two are ruled out.
  if (!fetched.ok()) return std::move(fetched).take_error();
  if (fetched->download_error) return fetch_answer(false, "[]", nullptr, false, OJson(nullptr), fetched->download_error, {});
  auto& done = *fetched->done;
  // In lean mode the count takes the place of the text: 120 nodes give "result":{"count":120}. The
  // strategy is null when none was imported.
  return fetch_answer(true, lean ? std::string() : std::move(done.nodes_text), &done.source, done.parsed.hasStrategy,
                      done.strategy ? util::rec::write(*done.strategy) : OJson(nullptr), std::nullopt, done.parsed.warnings,
                      done.taken, lean ? std::optional<std::size_t>(done.node_count) : std::nullopt);
}

// Refreshes a stored source by its id, using the address and channel it was saved with. An unknown
// id is an error, but a failed download is an answer whose ok keeps its default of false.
util::Result<SourceUpdated> update_subscription_source(AppState& st, UpdateSourceInput in) {
  auto source = st.sub_source_store->get_source(in.id);
  if (!source) return util::err("订阅源不存在");
  auto fetched =
      subscription_import::fetch_blocking(st, source->url, source->updateChannel, subscription_import::download_port(st));
  if (!fetched) {
    SourceUpdated failed;
    failed.error = fetched.error();
    // The source keeps why as well, for the list.
    st.sub_source_store->set_status(in.id, "error: " + fetched.error());
    return failed;
  }
  // The stored name and id are passed on, so the refreshed nodes stay with this source instead of
  // starting a new import.
  auto updated = subscription_import::apply_source_update(st, fetched->body, source->name, in.id,
                                                         subscription_import::plan_info_of(fetched->plan_header));
  if (!updated.ok()) return util::err(updated.error());
  const auto& done = *updated;
  // A source removed while it was refreshed is not stored again; there is nothing to show.
  return SourceUpdated{done.source.has_value(), done.source, done.has_strategy};
}

// Imports from an address with a fixed "direct" channel, where fetch_subscription lets the caller
// choose one. source serves as the name of the import.
util::Result<UrlImported> fetch_subscription_url(AppHandle& app, AppState& st, std::string url,
                                                 std::optional<std::string> source, std::optional<bool> import_strategy) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("url", url, v::kUrlText), v::text("source", source.value_or(""))}))
    return util::err(*p);
  const std::string name = source ? *source : std::string(kDefaultUrlName);
  auto fetched = subscription_import::fetch_blocking(st, url, "direct", subscription_import::download_port(st));
  UrlImported o;
  // Returning here leaves count at 0 and added and merged empty, so the answer shows the reason
  // and no import figures.
  if (!fetched) {
    o.error = fetched.error();
    return o;
  }
  // plan is used twice, for the import and for the answer, so it may be moved from at the end but
  // not before apply_url_import.
  auto plan = subscription_import::plan_info_of(fetched->plan_header);
  auto imported = subscription_control::apply_url_import(&app, st, fetched->body, url, name, plan, import_strategy.value_or(false));
  if (!imported.ok()) return util::err(imported.error());
  auto& done = *imported;
  o.ok = true;
  o.format = done.parsed.format;
  o.count = done.node_count;
  o.added = done.taken.added;
  o.merged = done.taken.merged;
  o.warnings = done.parsed.warnings;
  o.planInfo = std::move(plan);
  o.hasStrategy = done.parsed.hasStrategy;
  o.strategyResult = done.strategy;
  return o;
}

// Shared by preview and import. It leaves nodes unset and relies on ok being true by default;
// parsed is only read, so a caller can still take the nodes afterwards.
TextParsed text_answer(const subscription_parser::ParseResult& parsed,
                       const std::optional<subscription_import::StrategyImportResult>& strategy) {
  TextParsed o;
  o.format = parsed.format;
  o.count = parsed.nodes.size();
  o.warnings = parsed.warnings;
  o.hasStrategy = parsed.hasStrategy;
  o.strategyResult = strategy;
  return o;
}

// With withNodes the parsed nodes come back too, so that a form can be filled from a link without
// storing anything.
util::Result<TextParsed> preview_subscription(AppState& st, std::string text, std::optional<std::string> source,
                            std::optional<bool> with_nodes) {
  if (auto p = util::validate::text("source", source.value_or(""))) return util::err(*p);
  auto parsed = subscription_parser::parse_text(text, source ? *source : std::string(kDefaultTextLabel), st.ids());
  // The answer comes before the move below because its count is read from parsed.nodes; the other
  // way round it could report 0.
  TextParsed o = text_answer(parsed, std::nullopt);
  if (with_nodes.value_or(false)) o.nodes = std::move(parsed.nodes);
  return o;
}

util::Result<TextParsed> parse_subscription_text(AppHandle& app, AppState& st, std::string text, std::optional<std::string> source,
                               std::optional<bool> import_strategy) {
  // The label becomes every node's "source": held to the length the other roads take.
  if (auto p = util::validate::text("source", source.value_or(""))) return util::err(*p);
  const std::string label = source ? *source : std::string(kDefaultTextLabel);
  // This is where the command parts from the preview: the control layer parses the text and
  // applies the result, and its failure is returned as an error.
  auto done = subscription_control::apply_text_import(&app, st, text, label, import_strategy.value_or(false));
  if (!done.ok()) return util::err(done.error());
  return text_answer(done->parsed, done->strategy);
}

// One record per import group, in the order its first node appears, then every source without a node
// (in the sources' name order). With ids each record lists its nodes' ids.
struct Overview {
  // Owns all its data, so it can outlive the node and source lists it was made from. The sets hold
  // each region and kind once, and their sizes are the numbers shown.
  std::vector<ImportRecord> records;
  std::size_t count = 0;
  std::set<std::string> regions, kinds;
};

Overview import_records(const std::vector<ProxyNode>& nodes, const std::vector<SubSource>& sources, bool with_ids) {
  // Holds pointers into sources, which are good for the length of this call because sources is not
  // changed here.
  std::map<std::string, const SubSource*> by_id;
  for (const auto& s : sources) by_id[s.id] = &s;
  struct Group {
    std::string id;
    std::optional<std::string> first_source;
    std::vector<std::string> node_ids;
    std::size_t count = 0;
  };
  Overview out;
  std::vector<Group> groups;
  // Maps an import id to its position in groups. The vector keeps the order of first appearance,
  // which the map, sorted by key, would lose.
  std::map<std::string, std::size_t> index;
  for (const auto& n : nodes) {
    const std::string& key = n.importId ? *n.importId : std::string(kLegacyImportId);
    // emplace adds the next free position for a new key and leaves a known key alone, so
    // it->second is right either way. Nodes with imports a, b, a give a=0 and b=1, and groups with
    // counts 2 and 1.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) groups.push_back(Group{key, n.source, {}, 0});
    // Taken after the push_back, which may move the vector's elements and would leave an earlier
    // reference dangling.
    Group& g = groups[it->second];
    ++g.count;
    if (with_ids) g.node_ids.push_back(n.id);
    // Nodes with no region or an empty one add nothing: HK, HK, JP and none make 2 regions.
    if (n.region && !n.region->empty()) out.regions.insert(*n.region);
    out.kinds.insert(n.type);
  }
  out.count = nodes.size();
  auto record = [&](const std::string& id, const std::string& name, std::size_t count, const std::vector<std::string>& ids,
                    const SubSource* s) {
    ImportRecord r{id, name, count, std::nullopt, s ? s->planInfo : std::nullopt};
    if (with_ids) r.nodeIds = ids;
    out.records.push_back(std::move(r));
  };
  for (const auto& g : groups) {
    auto s = by_id.find(g.id);
    const SubSource* src = s == by_id.end() ? nullptr : s->second;
    // The name comes from the stored source, else from the source label of the group's first node,
    // else from the group id.
    record(g.id, src ? src->name : g.first_source.value_or(g.id), g.count, g.node_ids, src);
  }
  for (const auto& s : sources)
    if (!index.count(s.id)) {
      // Marks the id as listed, so a repeated source id gives one record. The 0 is not used as a
      // position, since the groups have already been written.
      index.emplace(s.id, 0);
      record(s.id, s.name, 0, {}, &s);
    }
  return out;
}

util::Result<SubscriptionList> get_subscriptions(AppState& st) {
  std::vector<ProxyNode> nodes = st.node_store->list_nodes();
  const std::vector<SubSource> sources = st.sub_source_store->list_sources();
  // Made while nodes is still whole; the records copy what they need, so the nodes can then be
  // rewritten and moved into the answer.
  Overview view = import_records(nodes, sources, true);
  for (ProxyNode& n : nodes) n = node_secrets::without_references(std::move(n));
  return SubscriptionList{std::move(nodes), std::move(view.records)};
}

// What the subscriptions screen shows before a group is opened: the counts and the import records,
// without the nodes (get_node_rows gives a group's rows when it is opened).
util::Result<SubscriptionSummary> get_subscription_summary(AppState& st) {
  const std::vector<SubSource> sources = st.sub_source_store->list_sources();
  Overview view;
  // Works on the list the store passes by reference instead of a copy. view keeps no pointer into
  // it, so nothing refers to the nodes once the visit ends.
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& nodes) { view = import_records(nodes, sources, false); });
  return SubscriptionSummary{view.count, view.regions.size(), view.kinds.size(), std::move(view.records)};
}

util::Result<SourceList> get_subscription_sources(AppState& st) {
  return SourceList{true, st.sub_source_store->list_sources()};
}

// Left out, delete_template counts as true and delete_nodes as false: by default the nodes stay
// and what the source brought goes.
util::Result<SourceDeleted> delete_subscription_source(AppHandle& app, AppState& st, std::string id, std::optional<bool> delete_template,
                                  std::optional<bool> delete_nodes) {
  // The nodes, what names them, the source and what it brought land together or not at all; the
  // nodes go first, so a list that cannot be saved leaves the rest untouched.
  util::store_file::Batch change(st.data_dir);
  std::size_t deleted_nodes = 0;
  if (delete_nodes.value_or(false)) {
    // Collected before the removal because the ids are needed twice: to remove the nodes and then
    // to clear what refers to them.
    std::set<std::string> ids;
    for (const auto& n : st.node_store->list_nodes())
      if (n.importId && *n.importId == id) ids.insert(n.id);
    if (!ids.empty()) {
      auto removed_nodes = st.node_store->remove_nodes(ids, &change);
      if (!removed_nodes.ok()) return util::err(removed_nodes.error());
      deleted_nodes = *removed_nodes;
      if (auto s = node_list::forget_removed_nodes(st, ids, &change); !s.ok()) {
        // The node removal has already gone through the store by now, so giving up means reloading
        // the stores to drop the uncommitted change. The same holds for a failure further down.
        st.reload_stores();
        return util::err("订阅源删除失败，原有数据未改动: " + s.error());
      }
    }
  }
  // False means there was no such source. The deletion goes on regardless, so nodes or templates
  // left under that id can still be removed.
  const bool removed = st.sub_source_store->remove_source(id, &change);
  subscription_import::RemovedArtifacts artifacts;
  if (delete_template.value_or(true)) {
    auto gone = subscription_import::remove_source_artifacts(st, id, &change);
    if (!gone.ok()) {
      st.reload_stores();
      return util::err("订阅源删除失败，原有数据未改动: " + gone.error());
    }
    artifacts = std::move(*gone);
  }
  // Nothing may act on the deletion before this succeeds; a failed commit returns without touching
  // the connection.
  if (auto c = commit_change(st, change, "subscription source deletion"); !c.ok())
    return util::err("订阅源删除失败，原有数据未改动: " + c.error());
  // Whatever went, a running kernel must stop routing through it.
  if (removed || deleted_nodes > 0 || artifacts.any()) zephlin::connection_control::apply_config_change(&app, st);
  // ok tells whether the source existed, not whether anything was deleted. An id with 5 leftover
  // nodes and no source gives ok false, deletedNodes 5 and a not-found error.
  SourceDeleted o{removed, artifacts.templates, deleted_nodes, std::nullopt};
  if (!removed) o.error = not_found("订阅源", id);
  return o;
}

}  // namespace

// The arg entries must follow the order of the handler's parameters. The quoted names are the keys
// callers send, so importStrategy fills import_strategy, and renaming one breaks its callers. The
// three commands that download are added as blocking; the others run inline.
void register_subscription_commands(CommandTable& t) {
  t.add_blocking("fetch_subscription", "内部错误: ", fetch_subscription, arg::app(), arg::state(),
                 arg::named<FetchSubscriptionInput>("input"), arg::named<std::optional<bool>>("summary"));
  t.add_blocking("update_subscription_source", "内部错误: ", update_subscription_source, arg::state(),
                 arg::named<UpdateSourceInput>("input"));
  t.add_blocking("fetch_subscription_url", "内部错误: ", fetch_subscription_url, arg::app(), arg::state(),
                 arg::named<std::string>("url"), arg::named<std::optional<std::string>>("source"),
                 arg::named<std::optional<bool>>("importStrategy"));
  t.add("preview_subscription", Mode::inline_call, preview_subscription, arg::state(), arg::named<std::string>("text"),
        arg::named<std::optional<std::string>>("source"), arg::named<std::optional<bool>>("withNodes"));
  t.add("parse_subscription_text", Mode::inline_call, parse_subscription_text, arg::app(), arg::state(),
        arg::named<std::string>("text"), arg::named<std::optional<std::string>>("source"),
        arg::named<std::optional<bool>>("importStrategy"));
  t.add("get_subscriptions", Mode::inline_call, get_subscriptions, arg::state());
  t.add("get_subscription_summary", Mode::inline_call, get_subscription_summary, arg::state());
  t.add("get_subscription_sources", Mode::inline_call, get_subscription_sources, arg::state());
  t.add("delete_subscription_source", Mode::inline_call, delete_subscription_source, arg::app(), arg::state(),
        arg::named<std::string>("id"), arg::named<std::optional<bool>>("deleteTemplate"),
        arg::named<std::optional<bool>>("deleteNodes"));
}

}  // namespace zephlin::commands::subscriptions

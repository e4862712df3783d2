/*
 * Answers the live views by asking the running kernel's API and combining its reply with stored
 * names and sampled speeds. A stopped kernel is no failure: the live views then return ok with
 * running false and no request is made. A failed request gives ok false with running true and the
 * error text, inside an otherwise successful result. The daily series and the latency history come
 * from locked state alone and need no kernel. Registration at the end ties each handler to its
 * command name.
 */
#include "commands/traffic/traffic_commands.hpp"
#include "commands/traffic/traffic_answers.hpp"

#include <algorithm>

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/rules/rules/rule_set_names.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/log.hpp"
#include "util/time_util.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::commands::traffic {
namespace {
using util::Json;
using namespace std::chrono_literals;

constexpr std::size_t kMaxConnectionRows = 200;

// hasData follows from idle_ms: no value gives false, while 0 ms still gives true. The struct is
// filled by position and its four byte figures share one type, so a swapped upload and download
// would compile unnoticed.
TrafficReply traffic_reply(bool ok, bool running, std::uint64_t up_total, std::uint64_t down_total, std::uint64_t up_speed,
                           std::uint64_t down_speed, std::optional<std::uint64_t> idle_ms,
                           zephlin::traffic::TrafficChart chart, std::optional<std::string> error) {
  const bool has_data = idle_ms.has_value();
  return TrafficReply{ok, running, up_total, down_total, up_speed, down_speed, has_data, idle_ms, std::move(chart),
                      std::move(error)};
}

// A failed endpoint lookup is turned into the same result type as a failed request, so callers
// check once and both cases are logged. The port serves only the log text; the request uses the
// endpoint.
util::Result<clash_api::ClashConnectionsResponse> fetch_connections(AppState& st, const char* command,
                                                                   std::uint16_t port) {
  auto api = app_state::clash_endpoint(st);
  util::Result<clash_api::ClashConnectionsResponse> r =
      api.ok() ? clash_api::fetch_connections_async(*api) : util::Result<clash_api::ClashConnectionsResponse>(util::err(api.error()));
  if (!r.ok())
    st.log.warn(std::string("[") + command + "] fetch_connections_async 失败: port=" + std::to_string(port) +
                ", error=" + r.error());
  return r;
}

util::Result<TrafficReply> get_traffic(AppState& st) {
  const std::uint16_t port = st.settings_store->typed().clashPort;
  if (!st.kernel->process_status().running) return traffic_reply(true, false, 0, 0, 0, 0, std::nullopt, {}, std::nullopt);
  auto conns = fetch_connections(st, "get_traffic", port);
  if (!conns.ok()) return traffic_reply(false, true, 0, 0, 0, 0, std::nullopt, {}, conns.error());

  // Locked only after the request has returned, so a slow kernel does not hold up others that need
  // the traffic state.
  auto t = st.traffic_state.lock();
  // Until the sampler has run, the totals just read are the first sample, so the view shows that
  // the kernel answers and the sampler's next reading measures from them.
  if (!t->last_sample_at) zephlin::traffic::fold_sample(*t, conns->uploadTotal.value_or(0), conns->downloadTotal.value_or(0),
                                              st.clock().steady(), st.clock().now());
  std::optional<std::uint64_t> idle;
  if (t->last_sample_at) {
    auto d = st.clock().steady() - *t->last_sample_at;
    // The age comes from the steady clock, so changing the system time does not disturb it. A
    // negative difference becomes 0 before the cast, which would otherwise turn -1 into a huge
    // unsigned number.
    idle = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }
  auto chart = zephlin::traffic::traffic_chart(*t, st.clock().now());
  // The totals are those just read from the kernel, while the speeds are the ones kept in the
  // traffic state.
  return traffic_reply(true, true, conns->uploadTotal.value_or(0), conns->downloadTotal.value_or(0), t->up_speed,
                       t->down_speed, idle, std::move(chart), std::nullopt);
}

// The name maps are built once per call from the current stores, then used for all rows. Stores
// are read only after the kernel has answered, so a stopped or failing kernel costs no lookups.
util::Result<ConnectionsReply> get_connections(AppState& st) {
  const std::uint16_t port = st.settings_store->typed().clashPort;
  if (!st.kernel->process_status().running) return ConnectionsReply{true, false, {}, 0, 0, std::nullopt};
  auto conns = fetch_connections(st, "get_connections", port);
  if (!conns.ok()) return ConnectionsReply{false, true, {}, 0, 0, conns.error()};
  const auto strategies = st.strategy_store->list();
  const auto active = st.template_store->get_active();
  const auto sets = st.ruleset_store->list_rule_sets();
  const auto presets = st.ruleset_store->list_presets();
  const auto groups = outbound_name_map(strategies, active, presets);
  const auto set_names = rule_set_name_map(sets, active);
  // An answer without a connection list counts as an empty one.
  std::vector<clash_api::ClashConnection> list = conns->connections.value_or(std::vector<clash_api::ClashConnection>{});
  // Largest first; equal traffic keeps the kernel's order. Only the rows kept are annotated.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    // Missing counters count as 0. A row with 300 up and 700 down (1000) comes before one with 600
    // up and none down.
    return a.upload.value_or(0) + a.download.value_or(0) > b.upload.value_or(0) + b.download.value_or(0);
  });
  // The cut has to follow the sort: of 350 connections the 200 with the most traffic remain, not
  // the first 200 listed.
  if (list.size() > kMaxConnectionRows) list.resize(kMaxConnectionRows);
  // This struct takes the download total before the upload total, the reverse of TrafficReply.
  // Both totals are the kernel's own figures, not sums over the rows kept.
  return ConnectionsReply{true, true, zephlin::rules::annotate_connections(list, set_names, groups),
                          conns->downloadTotal.value_or(0), conns->uploadTotal.value_or(0), std::nullopt};
}

constexpr std::size_t kGroupsAskedOneByOne = 8;

// Tries the cheap way first and falls back to the whole proxy list when the group tags are
// unknown, too many or not all readable.
util::Result<ProxyGroups> get_proxy_groups(AppState& st) {
  ProxyGroups out;
  if (!st.kernel->process_status().running) return out;
  out.running = true;
  auto api = app_state::clash_endpoint(st);
  // A few groups are asked for one by one: the whole list is 25,000 entries at a large subscription.
  if (api.ok()) {
    const auto tags = st.kernel->running_group_tags();
    // Eight tags are asked for singly; nine, or none, go to the full list.
    if (!tags.empty() && tags.size() <= kGroupsAskedOneByOne) {
      bool all_read = true;
      for (const auto& tag : tags) {
        auto now = clash_api::get_group_now(*api, tag, 1500ms);
        if (!now.ok()) {
          all_read = false;
          break;
        }
        // A group that names no current member is left out, but it does not count as a failed
        // read.
        if (!now->empty()) out.groups[tag] = std::move(*now);
      }
      if (all_read) return out;
      // Drops what was read before the failure, so the answer comes wholly from the full list and
      // not from two moments.
      out.groups.clear();
    }
  }
  auto doc = api.ok() ? clash_api::get_proxies(*api, 1500ms) : util::Result<Json>(util::err(api.error()));
  if (!doc.ok()) {
    out.ok = false;
    out.error = doc.error();
    return out;
  }
  // find gives end() for a value that is not an object, so the tests are reached without an
  // exception. A document with no proxies object yields an empty map and still ok.
  if (auto it = doc->find("proxies"); doc->is_object() && it != doc->end() && it->is_object())
    for (auto p = it->begin(); p != it->end(); ++p) {
      // GLOBAL is the API's own entry over every outbound, no group of the configuration.
      if (!p->is_object() || p.key() == "GLOBAL") continue;
      // Entries without a non-empty "now" text, such as plain nodes, are skipped.
      auto now = p->find("now");
      if (now != p->end() && now->is_string() && !now->get_ref<const std::string&>().empty())
        out.groups[p.key()] = now->get<std::string>();
    }
  return out;
}

util::Result<std::vector<zephlin::traffic::DailyPoint>> daily_series(AppState& st) { return build_daily_series(st); }

// The temporary lock lives until the end of the return expression, so the result is built while it
// is held.
util::Result<latency_history::PersistData> get_latency_history(AppState& st) { return st.latency_history.lock()->data; }

}  // namespace

std::map<std::string, std::string> outbound_name_map(const std::vector<Strategy>& strategies,
                                                     const std::optional<TemplateRecord>& active,
                                                     const std::vector<OutboundPresetEntry>& presets) {
  std::map<std::string, std::string> m;
  m["strategy"] = "策略组";
  for (const auto& s : strategies)
    if (s.tag) m[*s.tag] = s.name;
  if (active) {
    const auto groups = template_store::rule_layers(*active).importedStrategies;
    // The number is the group's position in the template, counted over unnamed groups too. If the
    // second of three groups has no name, the keys end in _0 and _2; renumbering would attach
    // names to the wrong tags.
    for (std::size_t i = 0; i < groups.size(); ++i)
      if (groups[i].name) m["tplgrp_" + active->id + "_" + std::to_string(i)] = *groups[i].name;
  }
  // A preset is shown under its own tag, so its name maps to itself.
  for (const auto& p : presets) m[p.name] = p.name;
  return m;
}

// With an active template a set is entered under both tags, so a connection is named whichever of
// them its rule carries.
std::map<std::string, std::string> rule_set_name_map(const std::vector<RuleSetEntry>& sets,
                                                     const std::optional<TemplateRecord>& active) {
  std::map<std::string, std::string> m;
  for (const auto& e : sets) {
    m["rs_" + e.id] = e.name;
    if (active) m[ruleset_store::rule_set_tag(e, active->id)] = e.name;
  }
  return m;
}

// Both locks are held until the return, because records is a reference into the locked automation
// state. Code that takes both must keep this order, or two threads could each wait for the other.
std::vector<zephlin::traffic::DailyPoint> build_daily_series(AppState& st) {
  auto automation = st.automation_state.lock();
  auto insights = st.insights_state.lock();
  const auto& records = automation->daily.records;
  auto out = zephlin::traffic::daily_series_points(records);
  const std::string today = time_util::display_date(st.clock().now());
  // Only the last record is compared, which relies on the records ending with the newest day. If
  // it is already today's, nothing is added, so today does not appear twice.
  if (records.empty() || records.back().date != today) {
    zephlin::insights::DailyStatsRecord r;
    r.date = today;
    r.proxy = insights->today_by_action.proxy;
    r.direct = insights->today_by_action.direct;
    r.block = insights->today_by_action.block;
    r.blocked = insights->today_blocked;
    auto point = zephlin::traffic::daily_series_point(r);
    // Set on the finished point, since the temporary record above is not given the byte total.
    point.totalBytes = insights->total_bytes;
    out.push_back(std::move(point));
  }
  return out;
}

void register_traffic_commands(CommandTable& t) {
  t.add("get_traffic", Mode::task, get_traffic, arg::state());
  t.add("get_connections", Mode::task, get_connections, arg::state());
  t.add("get_proxy_groups", Mode::task, get_proxy_groups, arg::state());
  t.add("build_daily_series", Mode::inline_call, daily_series, arg::state());
  t.add("get_latency_history", Mode::inline_call, get_latency_history, arg::state());
}

}  // namespace zephlin::commands::traffic

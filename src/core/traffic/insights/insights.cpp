/*
 * Turns successive samples of the kernel's connection list into running traffic counters and
 * builds the insights answer from them. A sample goes to aggregate_traffic, which measures growth
 * against the totals held in InsightsState::seen and picks the buckets with host_key, exit_name
 * and action_of. restore_snapshot adds stored figures to that same state, and snapshot_of copies
 * them out for saving without the per-connection marks. build_result joins the state with the
 * ranges from traffic_range and the rows its caller supplies. The functions here take no lock
 * themselves, so callers must guard the state.
 */
#include "core/traffic/insights/insights.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/traffic/latency_history/latency_record.hpp"
#include "util/record_define.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"
#include "util/time_util.hpp"

namespace zephlin::insights {
namespace rec = util::rec;

const rec::Table<TrafficEntry>& record_table(const TrafficEntry*) {
  using R = TrafficEntry;
  static const rec::Table<R> t{"TrafficEntry", {rec::required("up", &R::up), rec::required("down", &R::down)}};
  return t;
}

const rec::Table<ActionBytes>& record_table(const ActionBytes*) {
  using R = ActionBytes;
  static const rec::Table<R> t{
      "ActionBytes",
      {rec::required("direct", &R::direct), rec::required("block", &R::block), rec::required("proxy", &R::proxy)}};
  return t;
}

const rec::Table<InsightsSnapshot>& record_table(const InsightsSnapshot*) {
  using R = InsightsSnapshot;
  // "day_key" alone is defaulted, so a file without it still loads and leaves the key empty.
  static const rec::Table<R> t{"InsightsSnapshot",
                               {rec::required("host_traffic", &R::host_traffic),
                                rec::required("exit_traffic", &R::exit_traffic),
                                rec::required("today_by_action", &R::today_by_action),
                                rec::required("today_blocked", &R::today_blocked),
                                rec::required("total_bytes", &R::total_bytes), rec::defaulted("day_key", &R::day_key)}};
  return t;
}

const rec::Table<NamedTraffic>& record_table(const NamedTraffic*) {
  using R = NamedTraffic;
  static const rec::Table<R> t{
      "NamedTraffic", {rec::required("name", &R::name), rec::required("up", &R::up), rec::required("down", &R::down)}};
  return t;
}

const rec::Table<TrafficRange>& record_table(const TrafficRange*) {
  using R = TrafficRange;
  static const rec::Table<R> t{"TrafficRange",
                               {rec::required("total24h", &R::total24h), rec::required("total7d", &R::total7d),
                                rec::required("total30d", &R::total30d)}};
  return t;
}

namespace {

// 128 bits hold any 64-bit count times 100. The __extension__ keeps pedantic builds from warning
// about the non-standard type.
__extension__ using Wide = unsigned __int128;

// A case-sensitive substring test, so the word may stand anywhere in the rule text.
bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// These tags name no real exit; exit_name passes over them to the next chain entry.
bool is_builtin_outbound(std::string_view tag) { return tag == "direct" || tag == "block" || tag == "strategy"; }

// The kernel writes "=> reject" for a rejecting rule as well as "block" for the block outbound.
bool rule_blocks(std::string_view rule) { return contains(rule, "block") || contains(rule, "reject"); }

bool chain_has(const clash_api::ClashConnection& c, std::string_view tag) {
  if (!c.chains) return false;
  return std::find(c.chains->begin(), c.chains->end(), tag) != c.chains->end();
}

// Adds into a table that takes no new names beyond its cap.
TrafficEntry& entry_in(std::unordered_map<std::string, TrafficEntry>& table, const std::string& key, std::size_t cap) {
  // The lookup comes before the cap test, so a name already in a full table keeps its own entry.
  if (auto it = table.find(key); it != table.end()) return it->second;
  // The shared entry may itself be new, so a table can reach cap + 1 entries: with 100000 hosts
  // stored, the next new host creates it and later new ones add to it.
  if (table.size() >= cap) return table[kOverflowName];
  return table[key];
}

}  // namespace

std::string host_key(const clash_api::ClashConnection& c) {
  const auto* md = c.metadata ? &*c.metadata : nullptr;
  std::string key;
  // An empty host counts as absent and falls through to the address. The fallback label returns at
  // once and skips the port cutting below.
  if (md && md->host && !md->host->empty()) key = *md->host;
  else if (md && md->destinationIP && !md->destinationIP->empty()) key = *md->destinationIP;
  else return "未知 IP";
  // Host names ignore case, so Example.com and example.com must share one entry.
  key = util::text::to_lower(key);
  if (!key.empty() && key.front() == '[') {
    // "[v6]" or "[v6]:port": the address between the brackets.
    auto close = key.find(']');
    // For "[2001:db8::1]:443" the closing bracket is at index 12, and substr(1, 11) gives
    // "2001:db8::1". Without a closing bracket, everything after the opening one is kept.
    return close == std::string::npos ? key.substr(1) : key.substr(1, close - 1);
  }
  // "example.com:443" has its only colon at index 11 and is cut to "example.com"; "::1" has two
  // and stays whole.
  auto colon = key.find(':');
  // One colon is "host:port"; more are an IPv6 address written without brackets.
  if (colon != std::string::npos && key.find(':', colon + 1) == std::string::npos) key.resize(colon);
  return key;
}

std::string exit_name(const clash_api::ClashConnection& c) {
  // A named exit wins over anything the rule says. The labels below apply only when the chain is
  // absent, empty or made of built-in tags.
  if (c.chains)
    for (const auto& tag : *c.chains)
      if (!is_builtin_outbound(tag)) return tag;
  const std::string_view rule = c.rule ? std::string_view(*c.rule) : std::string_view();
  // Block is tested before direct, so a connection that shows signs of both is labelled as
  // blocked.
  if (chain_has(c, "block") || rule_blocks(rule)) return "拦截";
  if (chain_has(c, "direct") || contains(rule, "direct")) return "直连";
  return "代理";
}

// Expects the exit from exit_name, because the two labels compared here must match its text
// exactly. The rule text can override a named exit: one reached under a rule containing "direct"
// counts as direct, while its bytes still go to that exit's entry.
Action action_of(const clash_api::ClashConnection& c, std::string_view exit) {
  const std::string_view rule = c.rule ? std::string_view(*c.rule) : std::string_view();
  if (rule_blocks(rule) || exit == "拦截") return Action::block;
  if (exit == "直连" || contains(rule, "direct")) return Action::direct;
  return Action::proxy;
}

void aggregate_traffic(InsightsState& state, const std::vector<clash_api::ClashConnection>& connections,
                       std::chrono::system_clock::time_point now,
                       std::optional<std::pair<std::uint64_t, std::uint64_t>> kernel_totals) {
  // The table is updated in place and what this list no longer names is swept after, which spares
  // building a new table of every open connection each second.
  const std::uint64_t pass = ++state.passes;
  std::size_t listed = 0;
  std::uint64_t counted_up = 0, counted_down = 0;
  for (const auto& c : connections) {
    // Growth cannot be followed without an id. Such bytes can reach the total only through the
    // kernel totals below.
    if (!c.id || c.id->empty()) continue;
    const std::uint64_t up = c.upload.value_or(0), down = c.download.value_or(0);
    auto [it, fresh] = state.seen.try_emplace(*c.id);
    auto& seen = it->second;
    // Counts distinct ids: an id repeated in one list already bears this pass and is not counted
    // again. Its second row is measured against the first.
    if (seen.pass != pass) ++listed;
    // A new id counts its whole totals; a known one its growth, never less than nothing.
    const std::uint64_t d_up = fresh ? up : (up > seen.up ? up - seen.up : 0);
    const std::uint64_t d_down = fresh ? down : (down > seen.down ? down - seen.down : 0);
    // Stored before the skips below, so an idle connection is also marked as listed and survives
    // the sweep.
    seen = {up, down, pass};
    counted_up += d_up;
    counted_down += d_down;
    // An idle connection must stop here, or a blocked one would raise the blocked count at every
    // sample.
    if (d_up == 0 && d_down == 0) continue;
    if (!c.metadata) continue;
    const std::string exit = exit_name(c);
    auto& host = entry_in(state.host_traffic, host_key(c), kMaxHosts);
    host.up += d_up;
    host.down += d_down;
    auto& out = entry_in(state.exit_traffic, exit, kMaxExits);
    out.up += d_up;
    out.down += d_down;
    const std::uint64_t bytes = d_up + d_down;
    switch (action_of(c, exit)) {
      case Action::block:
        state.today_by_action.block += bytes;
        // Goes up once per sample in which the connection grew, so growth in three samples adds 3.
        ++state.today_blocked;
        break;
      case Action::direct: state.today_by_action.direct += bytes; break;
      case Action::proxy: state.today_by_action.proxy += bytes; break;
    }
    state.total_bytes += bytes;
  }
  // Every listed id is in the table, so equal counts mean nothing is stale and the sweep can be
  // skipped. With 3 listed and 5 stored, the two that bear an older pass go. An id that returns
  // after being dropped counts its whole totals as new.
  if (listed != state.seen.size())
    std::erase_if(state.seen, [pass](const auto& kv) { return kv.second.pass != pass; });
  if (kernel_totals) {
    // Totals below the previous ones are a new kernel's: it counted from nothing. The first totals
    // after a connect are only the mark the next sample measures from.
    if (state.kernel_totals) {
      // From 1000 to 1500 gives 500; from 1500 to 200 gives 200, the whole count of the restarted
      // kernel.
      auto grown = [](std::uint64_t now_v, std::uint64_t before) { return now_v >= before ? now_v - before : now_v; };
      const std::uint64_t k_up = grown(kernel_totals->first, state.kernel_totals->first);
      const std::uint64_t k_down = grown(kernel_totals->second, state.kernel_totals->second);
      // If the kernel's upload grew by 500 and the listed connections by 420, the other 80 go to
      // the total alone, as no host, exit or action is known for them. Each direction is held at
      // zero by itself, so a surplus in one cannot hide a shortfall in the other.
      state.total_bytes += (k_up > counted_up ? k_up - counted_up : 0) + (k_down > counted_down ? k_down - counted_down : 0);
    }
    state.kernel_totals = kernel_totals;
  }
  state.last_sample_at = now;
  // Set only when empty, so a sample taken after midnight does not move the counters to a new day;
  // that needs a reset_snapshot first.
  if (state.day_key.empty()) state.day_key = time_util::day_key(now);
}

void reset_snapshot(InsightsState& state) {
  state.host_traffic.clear();
  state.exit_traffic.clear();
  state.today_by_action = {};
  state.today_blocked = 0;
  state.total_bytes = 0;
  // Left empty so the next sample stamps its own day.
  state.day_key.clear();
  state.forget_connections();
}

InsightsSnapshot snapshot_of(const InsightsState& state) {
  InsightsSnapshot s;
  // The snapshot's tables are ordered maps, so entries come out in name order whatever the hash
  // order was.
  s.host_traffic.insert(state.host_traffic.begin(), state.host_traffic.end());
  s.exit_traffic.insert(state.exit_traffic.begin(), state.exit_traffic.end());
  s.today_by_action = state.today_by_action;
  s.today_blocked = state.today_blocked;
  s.total_bytes = state.total_bytes;
  s.day_key = state.day_key;
  return s;
}

void restore_snapshot(InsightsState& state, const InsightsSnapshot& s) {
  for (const auto& [k, e] : s.host_traffic) {
    // Goes through entry_in so that a stored table obeys the same cap as live traffic, with the
    // excess merged into the shared entry.
    auto& t = entry_in(state.host_traffic, k, kMaxHosts);
    t.up += e.up;
    t.down += e.down;
  }
  for (const auto& [k, e] : s.exit_traffic) {
    auto& t = entry_in(state.exit_traffic, k, kMaxExits);
    t.up += e.up;
    t.down += e.down;
  }
  // Everything is added, not replaced: samples folded before the load are kept, and restoring the
  // same snapshot twice would double it.
  state.today_by_action.direct += s.today_by_action.direct;
  state.today_by_action.block += s.today_by_action.block;
  state.today_by_action.proxy += s.today_by_action.proxy;
  state.today_blocked += s.today_blocked;
  state.total_bytes += s.total_bytes;
  // A day already stamped by a live sample wins over the stored one.
  if (state.day_key.empty()) state.day_key = s.day_key;
}

util::Result<InsightsSnapshot> parse_snapshot(std::string_view text) { return rec::read_text<InsightsSnapshot>(text); }

std::string serialize_insights_snapshot(const InsightsSnapshot& s) { return util::dump_compact(rec::write(s)); }

util::Status save_snapshot(const InsightsState& state, const std::filesystem::path& data_dir) {
  return util::store_file::write(data_dir / "insights.json", serialize_insights_snapshot(snapshot_of(state)));
}

std::optional<InsightsSnapshot> load_snapshot(const std::filesystem::path& data_dir, util::Logger& log) {
  // An empty folder would make the path relative to the working directory, so nothing is looked
  // up.
  if (data_dir.empty()) return std::nullopt;
  return util::store_file::load<InsightsSnapshot>(data_dir / "insights.json", parse_snapshot, log);
}

std::vector<NamedTraffic> top_entries(const std::unordered_map<std::string, TrafficEntry>& table, std::size_t limit) {
  using Item = std::pair<std::uint64_t, const std::pair<const std::string, TrafficEntry>*>;
  // Holds pointers into the table instead of copied names, so the table must not change until the
  // rows are built.
  std::vector<Item> items;
  items.reserve(table.size());
  for (const auto& kv : table) items.emplace_back(kv.second.up + kv.second.down, &kv);
  auto larger = [](const Item& a, const Item& b) {
    // Names are unique within a table, so the tie-break leaves no two items equal and the order
    // does not depend on hashing.
    if (a.first != b.first) return a.first > b.first;
    return a.second->first < b.second->first;
  };
  const std::size_t n = std::min(limit, items.size());
  // Puts only the first n in order, which is cheaper than sorting a table of up to 100000 hosts.
  // An empty table or a limit of 0 gives n = 0 and an empty result.
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n), items.end(), larger);
  std::vector<NamedTraffic> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(NamedTraffic{items[i].second->first, items[i].second->second.up, items[i].second->second.down});
  return out;
}

TrafficRange traffic_range(const std::vector<insights::DailyStatsRecord>& records, std::uint64_t today_total,
                           std::chrono::system_clock::time_point now) {
  // Dates of the 29 days before today, nearest first; records are matched by their date text.
  std::map<std::string, std::size_t> back;
  for (std::size_t k = 1; k < 30; ++k) back.emplace(time_util::display_date(now - std::chrono::hours(24 * k)), k);
  back.emplace(time_util::display_date(now), 0);
  // All three ranges start from today's running total, and matching records are added on top.
  TrafficRange r{today_total, today_total, today_total};
  for (const auto& rec : records) {
    auto it = back.find(rec.date);
    if (it == back.end()) continue;
    const std::uint64_t bytes = rec.upload_total + rec.download_total;
    if (it->second == 0) r.total24h += bytes;  // a day closed today under today's date
    // The 7 days are today and the 6 before it. With 100 today, a record of 50 from 3 days back
    // and one of 20 from 10 days back, the ranges are 100, 150 and 170.
    if (it->second < 7) r.total7d += bytes;
    r.total30d += bytes;
  }
  return r;
}

InsightsResult build_result(const InsightsState& state, bool connected, bool tun, std::vector<DailyRow> daily,
                            latency_history::LatencyOverview latency, const TrafficRange& range) {
  InsightsResult r;
  r.ok = true;
  r.connected = connected;
  r.todayTotal = state.total_bytes;
  r.todayByAction = state.today_by_action;
  r.todayBlocked = state.today_blocked;
  // Widened so a large total cannot wrap the product.
  r.proxyRatio = state.total_bytes == 0
                     ? 0
                     : static_cast<std::uint64_t>(std::min<Wide>(
                           100, static_cast<Wide>(state.today_by_action.proxy) * 100 / state.total_bytes));
  r.topDomains = top_entries(state.host_traffic);
  r.topExits = top_entries(state.exit_traffic);
  r.range = range;
  r.daily = std::move(daily);
  r.latency = std::move(latency);
  // The tun flag matters only while connected; a disconnected state is "off" either way.
  r.status = !connected ? "off" : tun ? "tun" : "proxy";
  return r;
}

const rec::Table<DailyRow>& record_table(const DailyRow*) {
  using R = DailyRow;
  static const rec::Table<R> t{"DailyRow", {rec::required("block", &R::block), rec::required("date", &R::date),
                                            rec::required("direct", &R::direct), rec::required("proxy", &R::proxy),
                                            rec::required("totalBytes", &R::totalBytes)}};
  return t;
}

const rec::Table<InsightsResult>& record_table(const InsightsResult*) {
  using R = InsightsResult;
  static const rec::Table<R> t{
      "InsightsResult",
      {rec::required("ok", &R::ok), rec::required("connected", &R::connected),
       rec::required("todayTotal", &R::todayTotal), rec::required("todayByAction", &R::todayByAction),
       rec::required("todayBlocked", &R::todayBlocked), rec::required("proxyRatio", &R::proxyRatio),
       rec::required("topDomains", &R::topDomains), rec::required("topExits", &R::topExits),
       rec::required("range", &R::range), rec::required("daily", &R::daily), rec::required("latency", &R::latency),
       rec::required("status", &R::status)}};
  return t;
}

util::OJson to_json(const InsightsResult& r) { return rec::write(r); }

std::string csv_field(std::string_view text) {
  std::string v(text);
  // Done before the quoting test, so the added apostrophe ends up inside the quotes: =A1,B1
  // becomes "'=A1,B1". A negative number gets the apostrophe too.
  if (!v.empty() && (v.front() == '=' || v.front() == '+' || v.front() == '-' || v.front() == '@')) v.insert(0, "'");
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char ch : v) {
    // A quote inside the field is doubled, so a"b is written as "a""b".
    if (ch == '"') out += "\"\"";
    else out.push_back(ch);
  }
  out += "\"";
  return out;
}

}  // namespace zephlin::insights

ZEPHLIN_RECORD(zephlin::insights::TrafficEntry);
ZEPHLIN_RECORD(zephlin::insights::ActionBytes);
ZEPHLIN_RECORD(zephlin::insights::InsightsSnapshot);
ZEPHLIN_RECORD(zephlin::insights::NamedTraffic);
ZEPHLIN_RECORD(zephlin::insights::TrafficRange);
ZEPHLIN_RECORD(zephlin::insights::InsightsResult);

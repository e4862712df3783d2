#include "core/templates/snapshot_store/snapshot_store.hpp"

#include "core/templates/snapshot_store/snapshot_copies.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "core/state/list_salvage/list_salvage.hpp"
#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "platform/secret_backend.hpp"
#include "util/file_name.hpp"
#include "util/ids.hpp"
#include "util/json_limits.hpp"
#include "util/log.hpp"
#include "util/json_parts.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"
#include "util/rec.hpp"
#include "util/record_text.hpp"

namespace zephlin {
namespace fs = std::filesystem;
using util::Json;

namespace snapshot_store {

bool is_body_id(std::string_view id) {
  if (!util::is_safe_file_component(id)) return false;
  return std::none_of(id.begin(), id.end(), [](char c) { return c == '.'; });
}

std::string body_account(std::string_view snapshot_id, std::size_t position, std::string_view node_id,
                         std::string_view field) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), position).ptr;
  const std::string_view pos(digits, static_cast<std::size_t>(end - digits));
  constexpr std::string_view kind = "snapshot:";
  std::string a;
  a.reserve(kind.size() + snapshot_id.size() + pos.size() + node_id.size() + field.size() + 3);
  a += kind;
  a += snapshot_id;
  a += ':';
  a += pos;
  a += ':';
  a += node_id;
  a += ':';
  a += field;
  return a;
}

node_secrets::Owner body_owner(std::string_view snapshot_id, std::size_t position, std::string_view node_id) {
  node_secrets::Owner o;
  o.own = body_account(snapshot_id, position, node_id, "");
  o.source = "snapshot:" + std::string(snapshot_id) + ":source:";
  o.also = node_secrets::node_owner(node_id).own;
  return o;
}

}  // namespace snapshot_store

namespace {

// The list in snapshots.json; salvaged: only some records read (the file is copied aside).
std::vector<Snapshot> load_list(const fs::path& data_dir, util::Logger& log, bool& salvaged) {
  if (data_dir.empty()) return {};
  auto list = util::store_file::load_salvaging<std::vector<Snapshot>>(
      data_dir / snapshot_store::kFileName, &util::rec::read_text<std::vector<Snapshot>>,
      [&salvaged](std::string_view text) {
        salvaged = true;
        return list_salvage::salvage_list<Snapshot>(
            text, [](const Json& j) { return util::rec::read_value<Snapshot>(j); });
      },
      log);
  if (!list) {
    salvaged = false;
    return {};
  }
  return std::move(*list);
}

// The settings copy in its stored form: a secret setting holds its reference, never its value.
std::optional<util::JsonValue> stored_settings(std::optional<util::JsonValue> settings) {
  if (!settings || !settings->get().is_object()) return std::nullopt;
  Json s = settings->get();
  bool changed = false;
  for (const auto& key : settings_store::SECRET_KEYS) {
    auto it = s.find(key);
    if (it == s.end() || !it->is_string()) continue;
    const auto& v = it->get_ref<const std::string&>();
    if (v.empty() || secret_store::is_ref(v)) continue;
    *it = secret_store::make_ref("settings:" + key);
    changed = true;
  }
  if (!changed) return settings;
  return util::JsonValue(std::move(s));
}

std::optional<util::JsonValue> stored_rules(std::optional<util::JsonValue> rules) {
  if (!rules) return std::nullopt;
  if (!rules->get().is_array()) return util::JsonValue();  // recorded as a copy that failed
  return rules;
}

// References of a body text that point at the body's own entries; none when the text is not JSON.
std::optional<std::vector<std::string>> own_accounts(const std::string& text, const std::string& id) {
  auto parsed = util::parse_json(text);
  if (!parsed.ok()) return std::nullopt;
  std::vector<std::string> accounts;
  snapshot_store::referenced_accounts(*parsed, secret_store::make_ref("snapshot:" + id + ":"), accounts);
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  return accounts;
}

// Positions 0..n-1 in the order of their text followed by ':', which sorts after every digit: each
// number comes after the numbers it starts (10..19 before 1), "0" alone.
void in_text_order(std::size_t n, std::size_t p, std::vector<std::size_t>& out) {
  for (std::size_t c = p * 10, last = p * 10 + 9; p != 0 && c <= last && c < n; ++c) in_text_order(n, c, out);
  out.push_back(p);
}

// The body's entries of every node in one map. A node's own accounts ("snapshot:<id>:<position>:")
// are its alone and sort by the position's text followed by ':', so taking the nodes in that order
// makes each entry the successor of the one before. Subscription accounts may be shared: they go in
// after, node by node, the later node's value winning as when each node added its entries in turn.
void gather_entries(std::vector<platform::SecretMap>& own, const std::string& shared_prefix, platform::SecretMap& out) {
  std::vector<std::size_t> order;
  order.reserve(own.size());
  for (std::size_t d = 0; d < 10 && d < own.size(); ++d) in_text_order(own.size(), d, order);
  auto hint = out.end();
  for (std::size_t i : order) {
    for (auto it = own[i].begin(); it != own[i].end();) {
      if (it->first.starts_with(shared_prefix)) {
        ++it;
        continue;
      }
      auto entry = own[i].extract(it++);
      auto at = out.insert(hint, std::move(entry));
      if (!entry.empty()) at->second = std::move(entry.mapped());
      hint = std::next(at);
    }
  }
  for (auto& entries : own)
    for (auto& [account, value] : entries) out.insert_or_assign(account, std::move(value));
}

}  // namespace

SnapshotStore::SnapshotStore(const fs::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                             util::Logger& log, const util::Clock& clock, util::IdSource& ids)
    : data_dir_(data_dir),
      secrets_(std::move(secrets)),
      log_(log),
      clock_(clock),
      ids_(ids),
      list_("snapshots") {
  bool salvaged = false;
  list_.set(load_list(data_dir, log, salvaged));
  // The copy aside keeps the original; the records that read are the file from now on.
  if (salvaged)
    if (auto st = save(); !st.ok()) log_.warn(std::string(snapshot_store::kFileName) + " not saved: " + st.error());
}

void SnapshotStore::reload() {
  bool salvaged = false;
  list_.set(load_list(data_dir_, log_, salvaged));
}

util::Status SnapshotStore::save(util::store_file::Batch* change) {
  if (data_dir_.empty()) return util::Status::success();
  std::lock_guard<std::mutex> g(save_mutex_);
  std::string text;
  {
    auto l = list_.lock();
    text = util::dump_pretty(util::rec::write(*l));
  }
  return util::store_file::write(data_dir_ / snapshot_store::kFileName, text, change);
}

void SnapshotStore::save_or_warn(util::store_file::Batch* change) {
  if (auto s = save(change); !s.ok()) log_.warn(std::string(snapshot_store::kFileName) + ": " + s.error());
}

Snapshot SnapshotStore::make(std::uint64_t node_count, std::string label, bool full,
                             std::optional<util::JsonValue> settings, std::optional<util::JsonValue> rules,
                             std::uint64_t dns_log_count, std::string id) {
  Snapshot s;
  s.id = std::move(id);
  s.at = time_util::to_rfc3339_local(clock_.now());
  s.nodeCount = node_count;
  s.diff = label;
  s.by = std::move(label);
  if (full) {
    s.includes = {"nodes", "settings", "rules", "dnsLogs"};
    s.settings = stored_settings(std::move(settings));
    s.rules = stored_rules(std::move(rules));
    s.dnsLogCount = dns_log_count;
  } else {
    s.includes = {"nodes"};
  }
  return s;
}

util::Result<Snapshot> SnapshotStore::put_first_saved(Snapshot s, util::store_file::Batch* change) {
  std::vector<std::string> dropped, accounts;
  std::vector<Snapshot> before;
  {
    auto l = list_.lock();
    before = *l;
    std::uint64_t top = 0;
    for (const auto& x : *l) top = std::max(top, x.v);
    s.v = top == std::numeric_limits<std::uint64_t>::max() ? top : top + 1;
    l->insert(l->begin(), s);
    // The oldest of the new record's kind goes: automatic snapshots never push out the user's own.
    const bool manual = s.manual.value_or(false);
    std::size_t of_kind = 0;
    for (const auto& x : *l) of_kind += x.manual.value_or(false) == manual;
    for (auto it = l->end(); of_kind > snapshot_store::kKeep && it != l->begin();) {
      --it;
      if (it->manual.value_or(false) != manual) continue;
      dropped.push_back(it->id);
      for (auto& a : snapshot_store::record_accounts(*it)) accounts.push_back(std::move(a));
      it = l->erase(it);
      --of_kind;
    }
  }
  // The file stays as it was: so does the list, with the records this one would have pushed out.
  if (auto st = save(change); !st.ok()) {
    *list_.lock() = std::move(before);
    return util::err("快照列表写入失败: " + st.error());
  }
  // Inside a change the file on disk lists the pushed-out records until its commit: their bodies and
  // entries go only once the new list stands, so a change dropped or cut off loses no snapshot.
  util::store_file::after_commit(change, [this, dropped = std::move(dropped), accounts = std::move(accounts)] {
    drop_bodies(dropped, accounts);
  });
  return s;
}

std::string SnapshotStore::new_id() { return ids_.id("snap_"); }

SnapshotAhead SnapshotStore::write_ahead(std::string id, const std::vector<ProxyNode>& nodes,
                                         std::optional<util::JsonValue> settings,
                                         std::optional<util::JsonValue> rules, std::uint64_t dns_log_count,
                                         util::store_file::Batch* change) {
  SnapshotAhead a;
  a.store_ = this;
  a.id_ = std::move(id);
  a.node_count_ = nodes.size();
  a.settings_ = std::move(settings);
  a.rules_ = std::move(rules);
  a.dns_log_count_ = dns_log_count;
  if (!snapshot_store::is_body_id(a.id_)) {
    a.written_ = util::err(snapshot_store::kUnsafeIdPrefix + a.id_);
  } else if (!data_dir_.empty()) {
    std::lock_guard<std::mutex> g(bodies_mutex_);
    a.written_ = write_body_file(a.id_, nodes, change);
  }
  return a;
}

SnapshotAhead SnapshotStore::write_nodes_ahead(std::string id, const std::vector<ProxyNode>& nodes, util::store_file::Batch* change) {
  SnapshotAhead a = write_ahead(std::move(id), nodes, std::nullopt, std::nullopt, 0, change);
  a.full_ = false;
  return a;
}

SnapshotAhead::SnapshotAhead(SnapshotAhead&& o) noexcept { *this = std::move(o); }

SnapshotAhead& SnapshotAhead::operator=(SnapshotAhead&& o) noexcept {
  if (this != &o) {
    drop();
    store_ = std::exchange(o.store_, nullptr);
    id_ = std::move(o.id_);
    node_count_ = o.node_count_;
    settings_ = std::move(o.settings_);
    rules_ = std::move(o.rules_);
    strategies_ = std::move(o.strategies_);
    stores_ = std::exchange(o.stores_, std::nullopt);
    dns_log_count_ = o.dns_log_count_;
    full_ = o.full_;
    written_ = std::move(o.written_);
  }
  return *this;
}

SnapshotAhead::~SnapshotAhead() { drop(); }

void SnapshotAhead::drop() {
  // Never listed: the body and its entries belong to nothing.
  if (store_ != nullptr && (written_.ok() || stores_))
    store_->drop_bodies({id_}, stores_ ? stores_->accounts : std::vector<std::string>{});
  store_ = nullptr;
  stores_.reset();
}

Snapshot SnapshotAhead::list(std::string label, bool manual) {
  SnapshotStore* store = store_;
  auto listed = list_saved(std::move(label), manual);
  if (listed.ok()) return std::move(listed).value();
  if (store != nullptr) store->log_.warn("snapshot " + id_ + " not kept: " + listed.error());
  return Snapshot{};
}

util::Result<Snapshot> SnapshotAhead::list_saved(std::string label, bool manual, util::store_file::Batch* change) {
  SnapshotStore* store = store_;
  if (store == nullptr) return util::err(snapshot_store::kUnknownIdPrefix + id_);
  // A record without its body would promise a restore point that is not there.
  if (!written_.ok()) {
    drop();
    return util::err("快照内容未能写入: " + written_.error());
  }
  Snapshot made = store->make(node_count_, std::move(label), full_, std::move(settings_), std::move(rules_),
                              dns_log_count_, id_);
  if (manual) made.manual = true;
  if (full_ && strategies_ && strategies_->get().is_array()) {
    made.strategies = std::move(strategies_);
    made.includes.push_back("strategies");
  }
  if (full_ && stores_) {
    made.ruleSets = std::move(stores_->rule_sets);
    made.presets = std::move(stores_->presets);
    made.defaultPresetId = std::move(stores_->default_preset_id);
    made.subSources = std::move(stores_->sub_sources);
    made.templates = std::move(stores_->templates);
    for (const char* word : {"ruleSets", "presets", "subSources", "templates"}) made.includes.push_back(word);
  }
  auto s = store->put_first_saved(std::move(made), change);
  // Not listed: the body and the copies' entries go with this object.
  if (!s.ok()) {
    drop();
    return util::err(s.error());
  }
  store_ = nullptr;
  stores_.reset();
  return s;
}

void SnapshotStore::append_legacy(Snapshot snapshot) {
  snapshot.settings = stored_settings(std::move(snapshot.settings));
  snapshot.rules = stored_rules(std::move(snapshot.rules));
  std::vector<std::string> dropped, accounts;
  {
    auto l = list_.lock();
    l->push_back(std::move(snapshot));
    while (l->size() > snapshot_store::kKeepLegacy) {
      dropped.push_back(l->back().id);
      for (auto& a : snapshot_store::record_accounts(l->back())) accounts.push_back(std::move(a));
      l->pop_back();
    }
  }
  save_or_warn();
  drop_bodies(dropped, accounts);
}

void SnapshotStore::clear(util::store_file::Batch* change) {
  platform::SecretChanges records;
  {
    auto l = list_.lock();
    for (const auto& x : *l)
      for (auto& a : snapshot_store::record_accounts(x)) records.remove.push_back(std::move(a));
    l->clear();
  }
  // The records' own entries go after the list and the bodies: a kill before leaves them to the next
  // start's sweep.
  if (data_dir_.empty()) return forget_entries(records);
  // Inside a change across stores the empty list lands with the rest; the file, the bodies and the
  // entries go once it stands (a body left without its record is swept at the next start).
  if (util::store_file::in_batch(change, data_dir_ / snapshot_store::kFileName)) save_or_warn(change);
  util::store_file::after_commit(change, [this, records = std::move(records)] { remove_files(records); });
}

void SnapshotStore::forget_entries(const platform::SecretChanges& records) {
  if (records.empty()) return;
  if (auto st = secrets_->apply(records); !st.ok()) log_.warn("snapshots: " + st.error());
}

// The list first, then the bodies, then their entries: whatever a kill leaves is consistent.
void SnapshotStore::remove_files(const platform::SecretChanges& records) {
  {
    std::lock_guard<std::mutex> s(save_mutex_);
    std::error_code ec;
    fs::remove(data_dir_ / snapshot_store::kFileName, ec);
    if (ec) log_.warn(std::string(snapshot_store::kFileName) + ": " + ec.message());
    util::store_file::remove_stale_temporaries(data_dir_ / snapshot_store::kFileName);
  }
  std::lock_guard<std::mutex> g(bodies_mutex_);
  const fs::path folder = data_dir_ / snapshot_store::kBodyFolder;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    for (const auto& e : fs::directory_iterator(folder, ec)) {
      const fs::path& p = e.path();
      if (p.extension() != ".json") continue;
      const std::string id = p.stem().string();
      if (!snapshot_store::is_body_id(id)) continue;
      purge_body(id);
    }
  }
  fs::remove_all(folder, ec);
  if (ec) log_.warn("snapshots: " + ec.message());
  forget_entries(records);
}

std::vector<Snapshot> SnapshotStore::list() { return list_.copy(); }

bool SnapshotStore::listed(std::string_view id) {
  auto l = list_.lock();
  return std::any_of(l->begin(), l->end(), [&](const Snapshot& s) { return s.id == id; });
}

fs::path SnapshotStore::body_path(std::string_view id) const {
  return data_dir_ / snapshot_store::kBodyFolder / (std::string(id) + ".json");
}

void SnapshotStore::drop_bodies(const std::vector<std::string>& ids, const std::vector<std::string>& record_accounts) {
  if (ids.empty()) return;
  std::lock_guard<std::mutex> g(bodies_mutex_);
  if (!data_dir_.empty())
    for (const auto& id : ids) {
      // A record with the same id may still be listed (an old snapshot carried twice).
      if (!snapshot_store::is_body_id(id) || listed(id)) continue;
      purge_body(id);
    }
  platform::SecretChanges gone;
  constexpr std::string_view prefix = "snapshot:";
  for (const auto& account : record_accounts) {
    const auto end = account.find(':', prefix.size());
    if (!account.starts_with(prefix) || end == std::string::npos) continue;
    if (!listed(std::string_view(account).substr(prefix.size(), end - prefix.size()))) gone.remove.push_back(account);
  }
  if (gone.empty()) return;
  if (auto st = secrets_->apply(gone); !st.ok())
    log_.warn("snapshots: " + st.error() + "; the entries are swept at the next start");
}

// Deletes the body, then its own credential entries: a kill in between leaves entries without a
// body, which the next start sweeps, never a body whose entries are gone. Called with bodies_mutex_
// held.
bool SnapshotStore::purge_body(const std::string& id) {
  const fs::path path = body_path(id);
  auto r = util::store_file::read(path);
  if (r.status == util::store_file::ReadStatus::missing) return true;
  std::optional<std::vector<std::string>> accounts;
  if (r.status == util::store_file::ReadStatus::ok) accounts = own_accounts(r.text, id);
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    log_.warn("snapshot " + id + ": " + ec.message());
    return false;
  }
  if (!accounts) {
    log_.warn("snapshot " + id + ": body is not JSON; its credential entries are swept at the next start");
    return true;
  }
  platform::SecretChanges gone;
  gone.remove = std::move(*accounts);
  if (auto d = secrets_->apply(gone); !d.ok()) {
    log_.warn("snapshot " + id + ": " + d.error() + "; its credential entries are swept at the next start");
  }
  return true;
}

util::Status SnapshotStore::write_body_file(std::string_view id, const std::vector<ProxyNode>& nodes,
                                            util::store_file::Batch* change) {
  const fs::path path = body_path(id);
  std::error_code ec;
  if (fs::exists(path, ec)) return util::err(snapshot_store::kBodyExistsPrefix + std::string(id));

  // Each node's references first; then the entries are stored and the body written and flushed, and
  // renamed into place only once they are in: a kill in between leaves
  // entries (and a temporary) of a snapshot without a body, which the next start sweeps.
  platform::SecretChanges entries;
  auto take_back = [&] {
    platform::SecretChanges undo;
    for (const auto& [a, v] : entries.set) undo.remove.push_back(a);
    if (auto u = secrets_->apply(undo); !u.ok())
      log_.warn("snapshot " + std::string(id) + ": entries written before the failure stay: " + u.error());
  };
  // Each node's entries on their own first: put together afterwards in account order, each goes in
  // beside the one before it instead of being searched for among thousands of long accounts.
  std::vector<platform::SecretMap> own(nodes.size());
  std::vector<node_secrets::References> refs(nodes.size());
  const std::string sid(id);
  const std::string source_prefix = "snapshot:" + sid + ":";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ProxyNode& n = nodes[i];
    auto account = [&](std::string_view where, const std::string& value) {
      if (where == "source") return node_secrets::source_account(source_prefix, value);
      return snapshot_store::body_account(sid, i, n.id, where);
    };
    auto r = node_secrets::references_for(n, account, own[i], nullptr, snapshot_store::body_owner(sid, i, n.id));
    if (!r.ok()) return util::err(r.error());
    refs[i] = std::move(*r);
  }
  gather_entries(own, source_prefix + "source:", entries.set);
  own = {};

  auto text = [&](std::string& out, const util::store_file::Spill& spill) {
    return node_secrets::write_stored_list(nodes, refs, out, spill);
  };
  const fs::path folder = path.parent_path();
  const bool had_folder = fs::exists(folder, ec);
  auto give_up = [&](util::Status st, bool stored) {
    if (stored) take_back();
    if (!had_folder) fs::remove(folder, ec);  // made for this body alone, and empty: nothing is left
    return st;
  };
  std::optional<util::Result<util::store_file::PendingWrite>> body;
  const util::Status stored = node_secrets::apply_beside(
      *secrets_, entries, [&] { body.emplace(util::store_file::prepare_streamed(path, text)); });
  if (!stored.ok()) {
    body.reset();
    return give_up(util::err("写入凭据失败: " + stored.error()), true);
  }
  if (!body->ok()) return give_up(util::err(body->error()), !entries.set.empty());
  if (auto st = (*body)->commit(change); !st.ok()) return give_up(st, !entries.set.empty());
  return util::Status::success();
}

util::Result<std::optional<std::vector<ProxyNode>>> SnapshotStore::read_body(std::string_view id) {
  using Out = std::optional<std::vector<ProxyNode>>;
  if (data_dir_.empty() || !snapshot_store::is_body_id(id)) return Out();
  auto r = util::store_file::read(body_path(id));
  if (r.status == util::store_file::ReadStatus::missing) return Out();
  if (r.status != util::store_file::ReadStatus::ok) return util::err(r.error);
  auto nodes = util::rec::read_text<std::vector<ProxyNode>>(r.text);
  if (!nodes.ok()) return util::err(nodes.error());
  // Each node reads only the entries of its own place in this body.
  std::vector<node_secrets::Owner> owners;
  owners.reserve(nodes->size());
  for (std::size_t i = 0; i < nodes->size(); ++i) owners.push_back(snapshot_store::body_owner(id, i, (*nodes)[i].id));
  std::vector<std::string> refs;
  for (std::size_t i = 0; i < nodes->size(); ++i) node_secrets::referenced_accounts((*nodes)[i], refs, owners[i]);
  if (!refs.empty()) {
    auto entries = secrets_->get_many(refs);
    if (!entries.ok()) return util::err("读取凭据失败: " + entries.error());
    // An entry that is gone leaves its field without a value, never the reference in its place.
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      ProxyNode& n = (*nodes)[i];
      node_secrets::resolve(n, *entries, owners[i]);
      n = node_secrets::without_references(std::move(n), owners[i]);
    }
  }
  return Out(std::move(nodes).value());
}

std::vector<ProxyNode> SnapshotStore::load_body(std::string_view id) {
  auto body = read_body(id);
  if (!body.ok()) {
    log_.warn("snapshot " + std::string(id) + ": " + body.error());
    return {};
  }
  return body->value_or(std::vector<ProxyNode>{});
}

bool SnapshotStore::has_body_aside(std::string_view id) const {
  const std::string prefix = std::string(id) + ".json.corrupt-";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir_ / snapshot_store::kBodyFolder, ec))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

void SnapshotStore::sweep_entries(std::optional<std::vector<std::string>> accounts) {
  if (data_dir_.empty()) return;
  std::set<std::string> listed_ids, set_aside_ids;
  for (const auto& s : list_.copy()) listed_ids.insert(s.id);
  {
    // Bodies whose record left the list before a kill let them go.
    std::lock_guard<std::mutex> g(bodies_mutex_);
    const fs::path folder = data_dir_ / snapshot_store::kBodyFolder;
    std::error_code ec;
    std::vector<std::string> unlisted;
    if (fs::is_directory(folder, ec))
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        const fs::path& p = e.path();
        if (p.extension() == ".json") {
          const std::string id = p.stem().string();
          if (snapshot_store::is_body_id(id) && !listed_ids.count(id)) unlisted.push_back(id);
        } else {
          const std::string name = p.filename().string();
          auto dot = name.find(".json.tmp");
          if (dot != std::string::npos) util::store_file::remove_stale_temporaries(folder / name.substr(0, dot + 5));
        }
      }
    for (const auto& id : unlisted) purge_body(id);
    // A listed body that no reader could take is set aside like a store file, found now rather
    // than at the rollback that needs it. A scan of its brackets builds nothing.
    for (const auto& id : listed_ids) {
      if (!snapshot_store::is_body_id(id)) continue;
      auto r = util::store_file::read(body_path(id));
      if (r.status == util::store_file::ReadStatus::missing) continue;
      std::optional<std::string> why;
      if (r.status == util::store_file::ReadStatus::unreadable) why = r.error;
      else if (auto parts = util::split_parts(r.text, util::PartsShape::list); !parts.ok()) why = parts.error();
      if (why && util::store_file::set_aside(body_path(id), *why, log_)) set_aside_ids.insert(id);
    }
  }
  if (!accounts) {
    auto all = secrets_->load_all();
    if (!all.ok()) return;
    accounts.emplace();
    for (auto& [account, value] : *all) accounts->push_back(account);
  }
  platform::SecretChanges gone;
  constexpr std::string_view prefix = "snapshot:";
  for (const auto& account : *accounts) {
    if (!account.starts_with(prefix)) continue;
    auto end = account.find(':', prefix.size());
    std::string sid = account.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    // Only a listed snapshot's body needs entries: one that was never written (a kill before it)
    // leaves entries nobody reads.
    std::error_code ec;
    if (listed_ids.count(sid) && snapshot_store::is_body_id(sid) && fs::exists(body_path(sid), ec)) continue;
    // The body set aside still names them: kept for a rescue by hand.
    if (set_aside_ids.count(sid) || has_body_aside(sid)) continue;
    gone.remove.push_back(account);
  }
  if (gone.empty()) return;
  if (auto st = secrets_->apply(gone); !st.ok()) log_.warn("snapshots: entries without a snapshot: " + st.error());
}

}  // namespace zephlin

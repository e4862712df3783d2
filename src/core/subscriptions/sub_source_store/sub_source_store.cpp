/*
 * Keeps the sources in a map behind one lock and mirrors each change to a JSON file. Operations
 * edit the map under the lock, let it go and call save_or_reread, since save takes the lock
 * itself; when the save fails, the map is loaded again. With a credential backend, urls are plain
 * text in memory: save swaps them for references in a copy, and load resolves them back.
 * stored_urls_ is covered by the sources_ lock too and holds the urls known to be in the
 * credential store, which lets save skip unchanged ones and find those to remove.
 */
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"

#include <optional>
#include <set>

#include "core/state/record_lists/keyed_records.hpp"
#include "core/state/list_salvage/list_salvage.hpp"
#include "core/subscriptions/sub_source_store/sub_source_record.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "platform/secret_backend.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"

namespace zephlin {

using SourceMap = std::map<std::string, SubSource>;

SubSourceStore::SubSourceStore(std::filesystem::path file, const util::Clock& clock, util::Logger& log,
                               std::shared_ptr<platform::SecretBackend> secrets)
    : file_(std::move(file)), secrets_(std::move(secrets)), clock_(&clock), log_(&log) {
  load();
}

void SubSourceStore::reload() { load(); }

void SubSourceStore::load(const std::string* from) {
  if (file_.empty()) return;
  bool salvaged = false;
  std::optional<SourceMap> parsed;
  // A change's own text of the file, written by this store a moment ago.
  if (from)
    if (auto read = util::rec::read_text<SourceMap>(*from); read.ok()) parsed = std::move(read).value();
  if (!parsed) {
    parsed = util::store_file::load_salvaging<SourceMap>(
        file_, [](std::string_view text) { return util::rec::read_text<SourceMap>(text); },
        [&salvaged](std::string_view text) {
          // Remembers that the strict read was not enough, so that the salvaged map is written
          // back at the end.
          salvaged = true;
          return list_salvage::salvage_map<SubSource>(text,
                                                      [](const util::Json& j) { return util::rec::read_value<SubSource>(j); });
        },
        *log_);
  }
  // Nothing readable: the store starts empty and writes nothing until it changes.
  const bool read_some = parsed.has_value();
  if (!read_some) parsed.emplace();
  std::map<std::string, std::string> urls;
  if (secrets_) {
    for (auto& [key, s] : *parsed) {
      // The kind is the url itself for a source added without a name: it points at the same entry.
      const bool kind_is_url = s.sourceType == s.url;
      // Only the source's own entry: any other text is its address as written.
      if (s.url != secret_store::make_ref(sub_source_store::url_account(key))) continue;
      auto plain = secret_store::resolve_ref(*secrets_, s.url);
      // An entry that cannot be read keeps its reference, so no save loses the url.
      if (!plain) {
        // The account also stays out of urls, so a later save neither sets this entry nor counts
        // it among those to delete.
        log_->warn(file_.filename().string() + ": the url of source " + key + " is not in the credential store");
        continue;
      }
      urls[sub_source_store::url_account(key)] = *plain;
      s.url = *plain;
      if (kind_is_url) s.sourceType = *plain;
    }
  }
  {
    // Both are replaced under one lock, after the credential lookups, so no other thread sees a
    // new map with old stored_urls_.
    auto l = sources_.lock();
    *l = std::move(*parsed);
    stored_urls_ = std::move(urls);
  }
  // The copy aside keeps the original; the sound part is the file from now on.
  if (salvaged && read_some) save_quietly();
}

// Holds the lock to the end, so no edit slips in between the text written and the stored_urls_
// that describes it. The references go into a copy; the map in memory keeps its plain urls.
util::Status SubSourceStore::save(util::store_file::Batch* change) {
  if (file_.empty()) return util::Status::success();
  auto l = sources_.lock();
  if (!secrets_) return util::store_file::write(file_, util::dump_pretty(util::rec::write(*l)), change);
  // Urls first, the file with their references next, the entries of removed sources last.
  SourceMap stored = *l;
  std::map<std::string, std::string> wanted;
  for (auto& [key, s] : stored) {
    const std::string account = sub_source_store::url_account(key);
    // Nothing to store for an empty url, nor for one that is still its own reference because load
    // could not resolve it. Storing the latter would overwrite the entry with a reference to
    // itself.
    if (s.url.empty() || s.url == secret_store::make_ref(account)) continue;
    auto known = stored_urls_.find(account);
    // The backend is called only for a new or changed url, so saving a status leaves the entries
    // alone.
    if (known == stored_urls_.end() || known->second != s.url)
      if (auto st = secret_store::set_entry(*secrets_, account, s.url); !st.ok()) return st;
    wanted[account] = s.url;
    // Must come before s.url is replaced: afterwards the two would differ and the plain url would
    // reach the file through sourceType.
    if (s.sourceType == s.url) s.sourceType = secret_store::make_ref(account);
    s.url = secret_store::make_ref(account);
  }
  if (auto st = util::store_file::write(file_, util::dump_pretty(util::rec::write(stored)), change); !st.ok())
    return st;
  // Worked out before stored_urls_ is replaced. If it names the accounts of a and b and only a is
  // left in the map, wanted holds a and gone holds b.
  std::vector<std::string> gone;
  for (const auto& [account, url] : stored_urls_)
    if (!wanted.count(account)) gone.push_back(account);
  stored_urls_ = std::move(wanted);
  if (gone.empty()) return util::Status::success();
  // Outside a change the new file is already in place and no longer names these accounts, so they
  // can go at once.
  if (!util::store_file::in_batch(change, file_)) {
    secret_store::delete_unnamed(*secrets_, gone, *log_);
    return util::Status::success();
  }
  // Within a change across stores the file in place names them until the commit; a source stored
  // again by then keeps its entry.
  util::store_file::after_commit(change, [this, gone = std::move(gone)] {
    // Runs after save has returned, hence the lock of its own; the store must still exist when the
    // change commits.
    auto held = sources_.lock();
    std::vector<std::string> unnamed;
    for (const auto& account : gone)
      if (!stored_urls_.count(account)) unnamed.push_back(account);
    secret_store::delete_unnamed(*secrets_, unnamed, *log_);
  });
  return util::Status::success();
}

void SubSourceStore::sweep_entries(const std::vector<std::string>& listed) {
  if (!secrets_ || file_.empty()) return;
  // Filled when the first candidate turns up, so a sweep with nothing to remove does not look for
  // files set aside.
  std::optional<std::set<std::string, std::less<>>> aside;
  platform::SecretChanges gone;
  {
    auto l = sources_.lock();
    for (const auto& account : listed) {
      if (!account.starts_with("subsource:") || !account.ends_with(":url")) continue;
      // 10 is the length of "subsource:" and 14 adds that of ":url". For "subsource:sub_1:url", 19
      // characters, this takes 5 from position 10: "sub_1".
      const std::string key = account.substr(10, account.size() - 14);
      // The key alone is enough to keep an entry, so a source whose url could not be resolved does
      // not lose it here.
      if (l->count(key) || stored_urls_.count(account)) continue;
      // A file set aside still names its sources' entries: they stay until the user lets it go.
      if (!aside) aside = secret_store::accounts_named_aside(file_);
      if (aside->contains(account)) continue;
      gone.remove.push_back(account);
    }
  }
  // The backend is called once for all accounts and with the lock released; a failure is only
  // logged.
  if (gone.empty()) return;
  if (auto st = secrets_->apply(gone); !st.ok())
    log_->warn(file_.filename().string() + ": entries without a source could not be removed: " + st.error());
}

void SubSourceStore::save_quietly() {
  auto st = save();
  if (!st.ok()) log_->warn(file_.filename().string() + " could not be saved: " + st.error());
}

void SubSourceStore::save_or_reread(util::store_file::Batch* change) {
  auto st = save(change);
  if (st.ok()) return;
  log_->warn(file_.filename().string() + " could not be saved, the change is dropped: " + st.error());
  // What the file does not hold is not kept either; within a change, what it saved before is.
  const auto staged = change ? change->staged_text(file_) : std::nullopt;
  // If a change has saved source A and then fails on B, the staged text brings back A without B.
  load(staged ? &*staged : nullptr);
}

std::vector<SubSource> SubSourceStore::list_sources() {
  std::vector<SubSource> out = map_values(*sources_.lock());
  stable_sort_by_name(out);
  return out;
}

std::optional<SubSource> SubSourceStore::get_source(const std::string& id) {
  auto l = sources_.lock();
  auto it = l->find(id);
  if (it == l->end()) return std::nullopt;
  return it->second;
}

// Goes through the map in key order, so of two sources with the same url the one with the smaller
// key is found. A url that load could not resolve is still a reference and does not match its
// plain text.
std::optional<SubSource> SubSourceStore::find_by_url(std::string_view url) {
  auto l = sources_.lock();
  for (const auto& [key, s] : *l)
    if (s.url == url) return s;
  return std::nullopt;
}

SubSource SubSourceStore::upsert_source(SubSource source, util::store_file::Batch* change) {
  sources_.lock()->insert_or_assign(source.id, source);
  save_or_reread(change);
  return source;
}

SubSource SubSourceStore::upsert_from(const std::string& id,
                                     const std::function<SubSource(const SubSource* current)>& build,
                                     util::store_file::Batch* change) {
  SubSource stored;
  {
    auto l = sources_.lock();
    auto it = l->find(id);
    // build runs with the lock held, so it must not call this store, and its pointer is good only
    // during the call.
    stored = build(it == l->end() ? nullptr : &it->second);
    // Set after build, so the record's id and its key agree whatever build returned.
    stored.id = id;
    l->insert_or_assign(id, stored);
  }
  save_or_reread(change);
  return stored;
}

std::optional<SubSource> SubSourceStore::update_existing(const std::string& id,
                                                         const std::function<void(SubSource&)>& edit,
                                                         util::store_file::Batch* change) {
  std::optional<SubSource> out;
  {
    auto l = sources_.lock();
    auto it = l->find(id);
    if (it == l->end()) return std::nullopt;
    // edit works on the stored record itself, under the lock. It should leave id alone, because
    // the map key does not follow.
    edit(it->second);
    out = it->second;
  }
  save_or_reread(change);
  return out;
}

bool SubSourceStore::set_status(const std::string& id, const std::string& status, util::store_file::Batch* change) {
  {
    auto l = sources_.lock();
    auto it = l->find(id);
    if (it == l->end()) return false;
    it->second.lastStatus = status;
    // Set for an error as well as for "ok", so it tells when the last outcome was recorded, not
    // the last success.
    it->second.lastUpdate = time_util::to_rfc3339_local(clock_->now());
  }
  save_or_reread(change);
  return true;
}

bool SubSourceStore::remove_source(const std::string& id, util::store_file::Batch* change) {
  const bool removed = sources_.lock()->erase(id) > 0;
  // The url's credential entry is dropped by save, which finds the account no longer wanted.
  if (removed) save_or_reread(change);
  return removed;
}

void SubSourceStore::clear_sources(util::store_file::Batch* change) {
  sources_.lock()->clear();
  save_or_reread(change);
}

namespace sub_source_store {
std::unique_ptr<SubSourceStore> load(const std::filesystem::path& data_dir, const util::Clock& clock,
                                     util::Logger& log, std::shared_ptr<platform::SecretBackend> secrets) {
  return std::make_unique<SubSourceStore>(data_dir / "subscription_sources.json", clock, log, std::move(secrets));
}

// load and save compare references built from this name and sweep_entries cuts it apart by fixed
// lengths, so a new format has to change there too and would no longer match references already in
// files.
std::string url_account(std::string_view source_key) { return "subsource:" + std::string(source_key) + ":url"; }
}  // namespace sub_source_store

}  // namespace zephlin

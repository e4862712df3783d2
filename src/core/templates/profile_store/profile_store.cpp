/*
 * Stores routing profiles as one JSON document per id, beside an index that names the active one.
 * When a credential store is given, saving moves secret rule set urls into it and leaves
 * references in the document, and loading puts the urls back. Both sides are kept in step by
 * order: entries are written before the document that refers to them, and removed only once it no
 * longer does. The mutex documents_ covers reading and changing documents and their entries, while
 * the active id has its own lock.
 */
#include "core/templates/profile_store/profile_store.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "core/state/secret_store/secret_store.hpp"
#include "core/templates/template_store/template_secrets.hpp"
#include "platform/secret_backend.hpp"
#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/store_file.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

const rec::Table<ProfileIndex>& record_table(const ProfileIndex*) {
  static const rec::Table<ProfileIndex> t{"ProfileIndex", {rec::optional("active", &ProfileIndex::active, true)}};
  return t;
}

const rec::Table<ProfileSnapshot>& record_table(const ProfileSnapshot*) {
  using P = ProfileSnapshot;
  static const rec::Table<P> t{"ProfileSnapshot",
                               {rec::defaulted("strategies", &P::strategies), rec::defaulted("ruleSets", &P::ruleSets),
                                rec::defaulted("rules", &P::rules), rec::defaulted("settings", &P::settings),
                                rec::optional("defaultPresetId", &P::defaultPresetId),
                                rec::defaulted("savedAt", &P::savedAt)}};
  return t;
}

namespace profile_store {

bool is_valid_profile_id(std::string_view id) {
  // No dots either: the file name is the id itself, so two ids never share a document.
  if (!util::is_safe_file_component(id)) return false;
  for (char c : id)
    if (c == '.') return false;
  return true;
}

}  // namespace profile_store

namespace {
// The closing colon keeps ids apart: "profile:a:" is no prefix of an account of profile "ab",
// which starts with "profile:ab:".
std::string own_prefix(std::string_view id) { return "profile:" + std::string(id) + ":"; }

// The rule sets' urls of a document: each element's "url" member that is a text.
template <class F>
void each_url(std::vector<util::JsonValue>& sets, F&& f) {
  // f returns a new url to put in place or nullopt to leave the element as it is. Elements that
  // are no object or have no text url are passed over, and a changed one keeps its other members
  // because the whole object is copied first.
  for (auto& set : sets) {
    const util::Json& j = set.get();
    auto u = j.is_object() ? j.find("url") : j.end();
    if (!j.is_object() || u == j.end() || !u->is_string()) continue;
    if (auto changed = f(u->get<std::string>())) {
      util::Json copy = j;
      copy["url"] = std::move(*changed);
      set = util::JsonValue(std::move(copy));
    }
  }
}

std::optional<std::string> load_active(const std::filesystem::path& folder, util::Logger& log) {
  if (folder.empty()) return std::nullopt;
  auto index = util::store_file::load<ProfileIndex>(folder / profile_store::kIndexFile,
                                                    &util::rec::read_text<ProfileIndex>, log);
  if (!index) return std::nullopt;
  return index->active;
}
}  // namespace

// folder_ and log_ are declared before active_ in the class, and must stay so, because active_ is
// loaded through them.
ProfileStore::ProfileStore(const std::filesystem::path& data_dir, util::Logger& log,
                           std::shared_ptr<platform::SecretBackend> secrets)
    : folder_(data_dir.empty() ? std::filesystem::path() : data_dir / profile_store::kFolder),
      log_(log),
      secrets_(std::move(secrets)),
      active_("profiles", load_active(folder_, log)) {}

std::optional<std::string> ProfileStore::active_id() { return active_.copy(); }

util::Status ProfileStore::set_active(std::optional<std::string> id, util::store_file::Batch* change) {
  // The lock spans the file write and the assignment. A failed write returns before the
  // assignment, so the id in memory stays the old one. Within a batch the id changes here already,
  // ahead of the commit; reload brings back what the file says if the batch falls through.
  auto l = active_.lock();
  if (!folder_.empty())
    if (auto s = util::store_file::write(folder_ / profile_store::kIndexFile,
                                         util::dump_pretty(util::rec::write(ProfileIndex{id})), change);
        !s.ok())
      return s;
  *l = std::move(id);
  return util::Status::success();
}

void ProfileStore::reload() { active_.set(load_active(folder_, log_)); }

std::optional<std::filesystem::path> ProfileStore::profile_path(std::string_view id) const {
  if (folder_.empty() || !profile_store::is_valid_profile_id(id)) return std::nullopt;
  return folder_ / (std::string(id) + ".json");
}

std::optional<ProfileSnapshot> ProfileStore::load_profile(std::string_view id) {
  auto path = profile_path(id);
  if (!path) return std::nullopt;
  std::lock_guard<std::mutex> g(documents_);
  auto doc = util::store_file::load<ProfileSnapshot>(*path, &util::rec::read_text<ProfileSnapshot>, log_);
  if (!doc || !secrets_) return doc;
  // Only the document's own entries are looked up: a reference to any other account stays as written.
  const std::string prefix = secret_store::make_ref(own_prefix(id));
  // An entry that cannot be resolved gives a warning and nullopt, so the profile still loads with
  // the reference standing in that url.
  each_url(doc->ruleSets, [&](const std::string& url) -> std::optional<std::string> {
    if (!url.starts_with(prefix)) return std::nullopt;
    auto plain = secret_store::resolve_ref(*secrets_, url);
    if (!plain) log_.warn("profiles/" + std::string(id) + ".json: a rule set's url is not in the credential store");
    return plain;
  });
  return doc;
}

// Takes no lock itself: callers hold documents_, so the file does not change between this reading
// and what they do with it. A missing or unreadable document gives an empty list.
std::vector<std::string> ProfileStore::accounts_on_disk(std::string_view id) const {
  std::vector<std::string> out;
  auto path = profile_path(id);
  if (!path) return out;
  auto read = util::store_file::read(*path);
  if (read.status != util::store_file::ReadStatus::ok) return out;
  const std::string ref = secret_store::make_ref(own_prefix(id));
  // The references are plain texts in the file: found without reading the document.
  for (std::size_t at = read.text.find(ref); at != std::string::npos; at = read.text.find(ref, at + 1)) {
    // The account runs from behind the reference prefix to the closing quote: kRefPrefix followed
    // by profile:p1:url:ab gives "profile:p1:url:ab". An account named twice is listed twice.
    const std::size_t end = read.text.find('"', at);
    if (end != std::string::npos) out.push_back(read.text.substr(at + secret_store::kRefPrefix.size(), end - at - secret_store::kRefPrefix.size()));
  }
  return out;
}

util::Status ProfileStore::save_profile(std::string_view id, const ProfileSnapshot& profile, util::store_file::Batch* change) {
  if (folder_.empty()) return util::Status::success();
  auto path = profile_path(id);
  if (!path) return util::err(profile_store::kUnsafeIdPrefix + std::string(id));
  std::lock_guard<std::mutex> g(documents_);
  if (!secrets_) return util::store_file::write(*path, util::dump_pretty(util::rec::write(profile)), change);
  // The entries first, the document with their references next, the entries it no longer names last.
  ProfileSnapshot stored = profile;
  // Accounts the new document will refer to. Rule sets that share an account write its entry once.
  std::set<std::string> wanted;
  util::Status failed = util::Status::success();
  each_url(stored.ruleSets, [&](const std::string& url) -> std::optional<std::string> {
    // each_url cannot be stopped early, so after a first failure the remaining calls do nothing
    // and the error is returned below, before the document is touched.
    if (!failed.ok() || secret_store::is_ref(url) || !template_store::is_secret_url(url)) return std::nullopt;
    const std::string account = template_store::url_account(own_prefix(id), url);
    if (!wanted.count(account))
      if (auto st = secret_store::set_entry(*secrets_, account, url); !st.ok()) failed = st;
    wanted.insert(account);
    return secret_store::make_ref(account);
  });
  if (!failed.ok()) return failed;
  // Has to be read before the write, which may replace the only record of the old references. With
  // A and B named before and B and C wanted now, only A is forgotten.
  const std::vector<std::string> before = accounts_on_disk(id);
  if (auto st = util::store_file::write(*path, util::dump_pretty(util::rec::write(stored)), change); !st.ok())
    return st;
  std::vector<std::string> gone;
  for (const auto& account : before)
    if (!wanted.count(account)) gone.push_back(account);
  forget_entries(*path, std::move(gone), change);
  return util::Status::success();
}

util::Status ProfileStore::delete_profile(std::string_view id, util::store_file::Batch* change) {
  auto path = profile_path(id);
  if (!path) return util::Status::success();  // such an id never had a document
  std::lock_guard<std::mutex> g(documents_);
  // The accounts are known only from the document, so they are collected before it is removed.
  const std::vector<std::string> named = secrets_ ? accounts_on_disk(id) : std::vector<std::string>();
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  // Removing a file that does not exist sets no error, so deleting a profile twice succeeds.
  if (ec) return util::err(ec.message());
  forget_entries(*path, named, change);
  return util::Status::success();
}

void ProfileStore::forget_entries(const std::filesystem::path& document, std::vector<std::string> accounts,
                                  util::store_file::Batch* change) {
  // This also covers a store without credentials: its callers then pass no accounts or do not get
  // here, so secrets_ is set below.
  if (accounts.empty()) return;
  // Within a change across stores the document in place names them until the commit; one saved again
  // by then may name some of them once more.
  if (util::store_file::in_batch(change, document)) {
    // The callback runs after the caller has released documents_, so it locks for itself; the
    // commit must not run while this thread holds that mutex. It captures this, so the store has
    // to outlive the batch. Ids contain no dots, so the stem of "p1.json" is the whole id.
    util::store_file::after_commit(change, [this, id = document.stem().string(), accounts = std::move(accounts)] {
      std::lock_guard<std::mutex> g(documents_);
      // Read afresh at commit time: an account that was dropped by one save and named again by a
      // later one in the same batch is kept.
      const auto named = accounts_on_disk(id);
      std::vector<std::string> unnamed;
      for (const auto& account : accounts)
        if (std::find(named.begin(), named.end(), account) == named.end()) unnamed.push_back(account);
      secret_store::delete_unnamed(*secrets_, unnamed, log_);
    });
    return;
  }
  secret_store::delete_unnamed(*secrets_, accounts, log_);
}

void ProfileStore::sweep_entries(const std::vector<std::string>& listed) {
  if (!secrets_ || folder_.empty()) return;
  std::lock_guard<std::mutex> g(documents_);
  // Filled on first need, so a document is read once per sweep however many accounts its profile
  // has.
  std::map<std::string, std::set<std::string>> named;  // profile id → accounts its document names
  platform::SecretChanges gone;
  for (const auto& account : listed) {
    if (!account.starts_with("profile:")) continue;
    // The id starts behind the 8 characters of "profile:". In "profile:p1:url:ab" the next colon
    // is at 10, so substr(8, 2) gives "p1"; without a second colon the rest of the account is the
    // id.
    const std::size_t end = account.find(':', 8);
    const std::string id = account.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    auto it = named.find(id);
    if (it == named.end()) {
      auto on_disk = accounts_on_disk(id);
      it = named.emplace(id, std::set<std::string>(on_disk.begin(), on_disk.end())).first;
    }
    if (it->second.count(account)) continue;
    // A document set aside still names its entries: they stay until the user lets it go.
    if (auto path = profile_path(id); path && secret_store::accounts_named_aside(*path).contains(account)) continue;
    gone.remove.push_back(account);
  }
  if (gone.empty()) return;
  // The removals go to the credential store as one change, and a failure is only logged, so it
  // does not stop the start-up.
  if (auto st = secrets_->apply(gone); !st.ok()) log_.warn("profiles: entries without a profile could not be removed: " + st.error());
}

}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::ProfileIndex);
ZEPHLIN_RECORD(zephlin::ProfileSnapshot);

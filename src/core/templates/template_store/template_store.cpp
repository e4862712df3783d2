/*
 * Keeps a list of template records in memory and in a JSON file, moving urls that carry a login or
 * a query into a credential backend when one is given. Loading swaps the references in the file
 * for their urls, so the list in memory holds urls while the file holds references. The changing
 * methods take the records' lock, keep a copy of the list, edit it and pass both to
 * saved_or_taken_back, which saves or restores. stored_ mirrors the entries in use, and
 * save_locked compares the list with it to decide what to add and what to delete.
 */
#include "core/templates/template_store/template_store.hpp"

#include <algorithm>
#include <set>

#include "core/state/secret_store/secret_store.hpp"
#include "core/templates/template_store/template_secrets.hpp"
#include "platform/secret_backend.hpp"
#include "util/file_name.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"

namespace zephlin {
namespace {

util::Status safe_id(const TemplateRecord& t) {
  if (!util::is_safe_file_component(t.id)) return util::err("template id `" + t.id + "` cannot name a file");
  return util::Status::success();
}

// All or nothing: the first unsafe id fails the whole text, so a list never loads with a single
// record silently dropped.
util::Result<std::vector<TemplateRecord>> read_records(std::string_view text) {
  auto r = util::rec::read_text<std::vector<TemplateRecord>>(text);
  if (!r.ok()) return r;
  for (const auto& t : *r)
    if (auto st = safe_id(t); !st.ok()) return st.take_error();
  return r;
}

util::Result<TemplateRecord> read_one(const util::Json& value) {
  auto r = util::rec::read_value<TemplateRecord>(value);
  if (r.ok())
    if (auto st = safe_id(*r); !st.ok()) return st.take_error();
  return r;
}

std::string write_template_list(const std::vector<TemplateRecord>& list) { return util::dump_pretty(util::rec::write(list)); }

constexpr const char* kTemplatesWarning = "templates.json: ";

}  // namespace

TemplateStore::TemplateStore(const std::filesystem::path& data_dir, util::Logger& log,
                             std::shared_ptr<platform::SecretBackend> secrets)
    : secrets_(std::move(secrets)),
      log_(log),
      records_(data_dir.empty() ? std::filesystem::path() : data_dir / template_store::kFileName, "templates",
               read_records, read_one, write_template_list, kTemplatesWarning, log) {
  // Runs in the body because it needs both the backend and the list that records_ has just read.
  resolve_loaded();
}

void TemplateStore::resolve_loaded() {
  if (!secrets_ || path().empty()) return;
  auto l = records_.lock();
  std::vector<std::string> accounts;
  bool clear = false;
  // Each record is searched with the prefix of its own id, so a reference naming another
  // template's account is neither fetched nor resolved.
  for (const auto& t : *l) {
    template_store::referenced_accounts(t, template_store::account_prefix(t.id), accounts);
    clear = clear || template_store::holds_secret_url(t);
  }
  platform::SecretMap entries;
  bool read = true;
  // A list without references never asks the credential store for anything while loading.
  if (!accounts.empty()) {
    // The same url twice under one id gives the same account twice; sorting brings repeats
    // together so that unique can drop them.
    std::sort(accounts.begin(), accounts.end());
    accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
    auto got = secrets_->get_many(accounts);
    read = got.ok();
    if (read) entries = std::move(*got);
    else log_.warn(std::string(kTemplatesWarning) + "the credential store could not be read (" + got.error() + "); " +
                   std::to_string(accounts.size()) + " url references kept unresolved");
  }
  std::size_t unresolved = 0;
  // Also runs after a failed read: entries is then empty and each reference stays in its record.
  // The test of read below keeps that case from being warned about twice.
  for (auto& t : *l) t = template_store::resolved(t, template_store::account_prefix(t.id), entries, unresolved);
  if (unresolved > 0 && read)
    log_.warn(std::string(kTemplatesWarning) + std::to_string(unresolved) +
              " url references have no entry in the credential store; kept unresolved");
  // Holds just the entries that were found. Accounts that stayed unresolved are missing here, and
  // save_locked protects them through held instead.
  stored_ = std::move(entries);
  // A file from before keeps its urls in the clear: they move now, not at some later change.
  if (clear) save_logged_locked(*l);
}

std::vector<TemplateRecord> TemplateStore::list() { return records_.list(); }

std::optional<TemplateRecord> TemplateStore::get(std::string_view id) { return records_.get(id); }

std::optional<TemplateRecord> TemplateStore::get_active() {
  return records_.find_first([](const TemplateRecord& t) { return t.active; });
}

util::Status TemplateStore::activate(std::string_view id, util::store_file::Batch* change) {
  auto l = records_.lock();
  bool found = false;
  for (const auto& t : *l) found = found || t.id == id;
  // An unknown id must not leave the program without its active template.
  if (!found) return util::err(template_store::kNotFound);
  std::vector<TemplateRecord> before = *l;
  // Sets and clears in one pass, so records of any other id lose their flag; if several records
  // share this id, all of them become active.
  for (auto& t : *l) t.active = t.id == id;
  return saved_or_taken_back(*l, std::move(before), change);
}

util::Status TemplateStore::deactivate_all(util::store_file::Batch* change) {
  auto l = records_.lock();
  std::vector<TemplateRecord> before = *l;
  for (auto& t : *l) t.active = false;
  return saved_or_taken_back(*l, std::move(before), change);
}

util::Result<bool> TemplateStore::remove(std::string_view id, util::store_file::Batch* change) {
  auto l = records_.lock();
  std::vector<TemplateRecord> before = *l;
  // Nothing matched means nothing changed, so this returns before any save.
  if (std::erase_if(*l, [&](const TemplateRecord& t) { return t.id == id; }) == 0) return false;
  if (auto s = saved_or_taken_back(*l, std::move(before), change); !s.ok()) return util::err(s.error());
  return true;
}

util::Status TemplateStore::upsert(TemplateRecord record, util::store_file::Batch* change) {
  // Both checks come before the lock and the first change, so a refusal has nothing to take back.
  if (!util::is_safe_file_component(record.id)) return util::err(template_store::kUnsafeIdPrefix + record.id);
  if (auto st = storable(record); !st.ok()) return st;
  auto l = records_.lock();
  std::vector<TemplateRecord> before = *l;
  auto it = std::find_if(l->begin(), l->end(), [&](const TemplateRecord& t) { return t.id == record.id; });
  if (it != l->end()) *it = std::move(record);
  else l->push_back(std::move(record));
  return saved_or_taken_back(*l, std::move(before), change);
}

util::Status TemplateStore::replace_all(std::vector<TemplateRecord> records, util::store_file::Batch* change) {
  // The whole incoming list is checked before the current one is touched; one bad record refuses
  // them all.
  for (const auto& t : records) {
    if (!util::is_safe_file_component(t.id)) return util::err(template_store::kUnsafeIdPrefix + t.id);
    if (auto st = storable(t); !st.ok()) return st;
  }
  auto l = records_.lock();
  // Moved, not copied, since the next line overwrites the list anyway. From here on, before is the
  // sole copy of the old records.
  std::vector<TemplateRecord> before = std::move(*l);
  *l = std::move(records);
  return saved_or_taken_back(*l, std::move(before), change);
}

// list must be the locked list itself, and before its content ahead of the change. Only the list
// is rolled back: credential entries already written remain in stored_, and the next save that
// succeeds drops those no record uses.
util::Status TemplateStore::saved_or_taken_back(std::vector<TemplateRecord>& list, std::vector<TemplateRecord> before,
                                               util::store_file::Batch* change) {
  auto s = save_locked(list, change);
  if (s.ok()) return s;
  list = std::move(before);
  log_.warn(kTemplatesWarning + s.error());
  return util::err(kTemplatesWarning + s.error());
}

void TemplateStore::reload() {
  // The file is read first, then its references are resolved, which also rebuilds stored_ from
  // what the file names now.
  records_.reload();
  resolve_loaded();
}

util::Status TemplateStore::storable(const TemplateRecord& record) const {
  if (!secrets_) return util::Status::success();
  // Runs the same replacement a save would, just to collect the urls; the rewritten record is
  // thrown away.
  std::map<std::string, std::string> entries;
  (void)template_store::with_references(record, template_store::account_prefix(record.id), entries);
  for (const auto& [account, url] : entries)
    if (auto p = secret_store::entry_problem(account, url)) return util::err("模板链接无法存入凭据存储: " + *p);
  return util::Status::success();
}

util::Status TemplateStore::save(util::store_file::Batch* change) {
  auto l = records_.lock();
  return save_locked(*l, change);
}

// Used on loading, where no caller could receive the error.
void TemplateStore::save_logged_locked(const std::vector<TemplateRecord>& list) {
  if (auto s = save_locked(list); !s.ok()) log_.warn(kTemplatesWarning + s.error());
}

// The caller holds the records' lock. Example: stored_ has A and B and the list now uses B and C.
// C is written to the credential store, the file naming B and C follows, then A is deleted.
// Stopping between steps leaves a spare entry, not a file naming a missing one.
util::Status TemplateStore::save_locked(const std::vector<TemplateRecord>& list, util::store_file::Batch* change) {
  if (path().empty()) return util::Status::success();
  if (!secrets_) return util::store_file::write(path(), write_template_list(list), change);
  std::map<std::string, std::string> wanted;
  std::set<std::string> held;  // references that stayed unresolved: the file goes on naming them
  std::vector<TemplateRecord> stored;
  stored.reserve(list.size());
  for (const auto& t : list) {
    const std::string prefix = template_store::account_prefix(t.id);
    std::vector<std::string> refs;
    template_store::referenced_accounts(t, prefix, refs);
    held.insert(refs.begin(), refs.end());
    // wanted gathers the urls of all records as a side effect; the prefix with the id keeps their
    // accounts apart.
    stored.push_back(template_store::with_references(t, prefix, wanted));
  }
  platform::SecretChanges changes;
  for (const auto& [account, url] : wanted) {
    // Checked for every url before apply, so one refused url means no entry is written.
    if (auto p = secret_store::entry_problem(account, url)) return util::err(*p);
    auto known = stored_.find(account);
    // Unchanged urls are left out, so a save that merely flips a flag does not write to the
    // credential store.
    if (known == stored_.end() || known->second != url) changes.set[account] = url;
  }
  if (!changes.empty())
    if (auto st = secrets_->apply(changes); !st.ok()) return util::err("写入凭据失败: " + st.error());
  // Recorded before the file is written: if that write fails, these entries are still known and a
  // later save can delete them.
  for (auto& [account, url] : changes.set) stored_[account] = url;
  if (auto st = util::store_file::write(path(), write_template_list(stored), change); !st.ok()) return st;
  std::vector<std::string> gone;
  for (auto it = stored_.begin(); it != stored_.end();) {
    // An account in held has no url in memory but is still named by the file, so it must not count
    // as gone.
    if (wanted.count(it->first) || held.count(it->first)) {
      ++it;
      continue;
    }
    gone.push_back(it->first);
    it = stored_.erase(it);
  }
  forget(std::move(gone), change);
  return util::Status::success();
}

// Called with the records' lock held, after the file write was accepted. A failed deletion is only
// logged, because the save itself has succeeded.
void TemplateStore::forget(std::vector<std::string> gone, util::store_file::Batch* change) {
  if (gone.empty()) return;
  auto remove = [this](const std::vector<std::string>& accounts) {
    platform::SecretChanges changes;
    changes.remove = accounts;
    if (auto st = secrets_->apply(changes); !st.ok())
      log_.warn(std::string(kTemplatesWarning) + "url entries could not be deleted: " + st.error());
  };
  if (!util::store_file::in_batch(change, path())) return remove(gone);
  // Within a change across stores the file in place names them until the commit; a record stored
  // again by then keeps its entry.
  util::store_file::after_commit(change, [this, remove, gone = std::move(gone)] {
    std::vector<std::string> unused;
    {
      auto l = records_.lock();
      for (const auto& account : gone)
        if (!stored_.count(account)) unused.push_back(account);
    }
    // Outside the lock's scope, so the credential store is not called while the list is locked.
    if (!unused.empty()) remove(unused);
  });
}

// Combines two sources of names: stored_ for resolved urls, and the references still in the list
// for those that could not be resolved. Without the second, a failed read at loading would get
// live entries deleted here.
void TemplateStore::sweep_entries(const std::vector<std::string>& listed) {
  if (!secrets_ || path().empty()) return;
  std::set<std::string, std::less<>> named;
  {
    auto l = records_.lock();
    for (const auto& [account, url] : stored_) named.insert(account);
    std::vector<std::string> refs;
    for (const auto& t : *l) template_store::referenced_accounts(t, template_store::account_prefix(t.id), refs);
    named.insert(refs.begin(), refs.end());
  }
  // Looked up at the first candidate for removal and reused for the rest, so a start with nothing
  // to sweep skips that work.
  std::optional<std::set<std::string, std::less<>>> aside;
  platform::SecretChanges gone;
  for (const auto& account : listed) {
    // The list covers every kind of account, so those without this prefix are passed over.
    if (!account.starts_with("template:") || named.contains(account)) continue;
    // A list set aside still names its templates' entries: they stay until the user lets it go.
    if (!aside) aside = secret_store::accounts_named_aside(path());
    if (aside->contains(account)) continue;
    gone.remove.push_back(account);
  }
  if (gone.empty()) return;
  if (auto st = secrets_->apply(gone); !st.ok())
    log_.warn(std::string(kTemplatesWarning) + "entries without a template could not be removed: " + st.error());
}

}  // namespace zephlin

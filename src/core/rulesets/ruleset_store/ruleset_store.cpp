/*
 * Keeps rule sets and outbound presets in memory as maps by id and writes both, with the default
 * preset id, into one file. A changing operation edits its map under that map's lock, lets the
 * lock go and then saves, since the save takes the locks itself; when the save fails, the store is
 * read again so that memory and file agree. Urls with a login or a query are plain in memory but
 * become references into the credential store on their way to the file, and loading turns them
 * back. stored_urls_ remembers the entries known to be stored, so a save can skip unchanged ones
 * and delete those no set needs.
 */
#include "core/rulesets/ruleset_store/ruleset_store.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/state/record_lists/keyed_records.hpp"
#include "core/state/list_salvage/list_salvage.hpp"
#include "core/state/record_lists/record_source.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry_record.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "platform/secret_backend.hpp"
#include "util/file_name.hpp"
#include "util/json.hpp"
#include "util/json_limits.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/text/ascii.hpp"
#include "util/text/unicode.hpp"
#include "util/time_util.hpp"
#include "util/record_define.hpp"
#include "util/record_text.hpp"

namespace zephlin {
namespace rec = util::rec;

namespace ruleset_store {

const rec::Table<PersistData>& record_table(const PersistData*) {
  using D = PersistData;
  // Built once, on the first call, and shared afterwards. The default preset id is written as null
  // when there is none, so a saved file has the key in either case.
  static const rec::Table<D> t{"PersistData",
                               {
                                   rec::required("rule_sets", &D::rule_sets),
                                   rec::required("presets", &D::presets),
                                   rec::optional("default_preset_id", &D::default_preset_id, /*write_null=*/true),
                               }};
  return t;
}

// One record that does not read fails the whole text here; load then hands the text to
// salvage_persist_text, which takes the records one at a time.
util::Result<PersistData> read_persist_text(std::string_view text) {
  return rec::read_text<PersistData>(text);
}

// Splits the top level into its parts, then reads each set and preset alone. With three sets of
// which one is malformed, two are kept and dropped is 1. A key other than the three known ones is
// passed over without being counted.
util::Result<util::store_file::Salvaged<PersistData>> salvage_persist_text(std::string_view text) {
  auto parts = list_salvage::split(text, list_salvage::Shape::map);
  if (!parts.ok()) return std::move(parts).take_error();
  util::store_file::Salvaged<PersistData> out;
  bool kept = false;
  // The records of one section (a map two levels inside the file) through read_one.
  auto section = [&](std::string_view section_text, auto& into, auto read_one) {
    // The callback's answer tells the walk whether the record was kept: a record that read_one
    // refuses leaves the map as it was, and one with a key seen before replaces the earlier.
    auto dropped = list_salvage::each_record(
        section_text, list_salvage::Shape::map, 2, [&](const std::string& key, const util::Json& j) {
          auto r = read_one(j);
          if (!r.ok()) return false;
          into.insert_or_assign(key, std::move(r).value());
          kept = true;
          return true;
        });
    // A section that cannot be walked at all counts as one loss, however many records it held.
    out.dropped += dropped.ok() ? *dropped : 1;
  };
  for (const auto& part : *parts) {
    if (part.key == "rule_sets") {
      section(part.text, out.value.rule_sets, [](const util::Json& j) { return rec::read_value<RuleSetEntry>(j); });
    } else if (part.key == "presets") {
      section(part.text, out.value.presets, [](const util::Json& j) { return rec::read_value<OutboundPresetEntry>(j); });
    } else if (part.key == "default_preset_id") {
      // A null default is a normal value and not a loss; a number, an object or text that does not
      // parse is counted as dropped.
      auto id = util::parse_json(part.text);
      if (id.ok() && id->is_string()) out.value.default_preset_id = id->get<std::string>();
      else if (!id.ok() || !id->is_null()) ++out.dropped;
    }
  }
  // Only a set or a preset sets kept. A file from which nothing but the default preset id could be
  // read is therefore answered as an error, not as an empty store.
  if (!kept) return util::err(std::string(list_salvage::kNothingKept));
  return out;
}


// The name decides before the id does: "GeoSite-CN" gives "geosite_cn", while a set named "My
// list" with id "a1" gives "rs_a1". Two sets can so end up with one tag, which list_rule_sets
// marks as shadowed.
std::string default_tag(const RuleSetEntry& entry) {
  std::string lower = util::text::to_lower(entry.name);
  std::string_view l = lower;
  if (l.size() >= 8 && l.starts_with("geosite-")) return "geosite_" + std::string(l.substr(8));
  if (l.size() >= 6 && l.starts_with("geoip-")) return "geoip_" + std::string(l.substr(6));
  return "rs_" + entry.id;
}

// With template "t1", "tplset_t1_3" gives 3. An id of template "t1_b", such as "tplset_t1_b_3",
// also passes the prefix test for "t1", but leaves "b_3", which is no number, so it is not taken
// for a set of "t1".
std::optional<std::uint64_t> parse_tplset_index(std::string_view id, std::string_view template_id) {
  const std::string prefix = "tplset_" + std::string(template_id) + "_";
  if (!id.starts_with(prefix)) return std::nullopt;
  return util::text::parse_u64(std::string_view(id).substr(prefix.size()));
}

// All three must hold for the template form: a template is active, the set came from it, and its
// id has a readable index. Otherwise the tag comes from the name or id, so the same set can change
// its tag when the active template changes.
std::string rule_set_tag(const RuleSetEntry& entry, const std::optional<std::string>& active_template_id) {
  if (active_template_id && entry.sourceTemplateId && *entry.sourceTemplateId == *active_template_id)
    if (auto n = parse_tplset_index(entry.id, *active_template_id))
      return "rs_tpl_" + *active_template_id + "_" + std::to_string(*n);
  return default_tag(entry);
}

util::Result<std::string> id_file_name(std::string_view id, std::string_view suffix) {
  // The id becomes a file name in the rule-set folder; anything but one plain component could
  // reach outside it.
  if (!util::is_safe_file_component(id)) return util::err("规则集 ID 不能用作文件名: " + std::string(id));
  return std::string(id) + std::string(suffix);
}

// The built-in flag alone is not enough for a fixed name: a flagged set whose id is not in the
// table falls through to the id and ".txt", with the same check of the id.
util::Result<std::string> cache_file_name(const RuleSetEntry& entry) {
  if (entry.builtin) {
    for (const auto& b : BUILTIN_RULE_SETS)
      if (entry.id == b.id) return std::string(b.file_name);
  }
  return id_file_name(entry.id, ".txt");
}

std::string fetch_error_text(std::string_view client_error) { return "拉取失败: " + std::string(client_error); }

std::unique_ptr<RuleSetStore> load(const std::filesystem::path& data_dir, const util::Clock& clock, util::Logger& log,
                                   std::shared_ptr<platform::SecretBackend> secrets) {
  return std::make_unique<RuleSetStore>(data_dir, clock, log, std::move(secrets));
}

bool url_carries_secret(std::string_view url) {
  if (url.find('?') != std::string_view::npos) return true;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/#")).find('@') != std::string_view::npos;
}

// sweep_entries takes the id out of this form again by the lengths of the two fixed parts, 8 and
// 4, so a change here must be made there too.
std::string url_account(std::string_view id) { return "ruleset:" + std::string(id) + ":url"; }

// Only a url that the save would move to the credential store is examined. A url that is already
// the set's own reference passes, because the save leaves it as it stands.
std::optional<std::string> url_problem(const RuleSetEntry& entry) {
  if (!entry.url || *entry.url == secret_store::make_ref(url_account(entry.id)) || !url_carries_secret(*entry.url))
    return std::nullopt;
  if (auto p = secret_store::entry_problem(url_account(entry.id), *entry.url))
    return "规则集「" + entry.name + "」的地址无法存入凭据存储: " + *p;
  return std::nullopt;
}

}  // namespace ruleset_store

std::string RuleSetStore::now_stamp() const { return time_util::to_rfc3339_local(clock_.now()); }

RuleSetStore::RuleSetStore(const std::filesystem::path& data_dir, const util::Clock& clock, util::Logger& log,
                           std::shared_ptr<platform::SecretBackend> secrets)
    : data_dir_(data_dir), clock_(clock), log_(log), secrets_(std::move(secrets)) {
  load();
}

// stored_urls_ is cleared in a scope of its own because load may save, and the save takes
// save_mutex_, which cannot be locked twice by one thread. The data is emptied first since load
// returns early when nothing could be read, and old values would otherwise remain.
void RuleSetStore::reload(const std::string* from) {
  {
    std::lock_guard<std::mutex> writer(save_mutex_);
    stored_urls_.clear();
  }
  rule_sets_.set({});
  presets_.set({});
  default_preset_id_.set(std::nullopt);
  load(from);
}

void RuleSetStore::load(const std::string* from) {
  if (data_dir_.empty()) return;
  bool salvaged = false;
  std::optional<ruleset_store::PersistData> loaded;
  // A change's own text of the file, written by this store a moment ago.
  if (from)
    if (auto read = ruleset_store::read_persist_text(*from); read.ok()) loaded = std::move(read).value();
  // Also reached when the text handed in did not read: the file is then the fallback.
  if (!loaded) {
    loaded = util::store_file::load_salvaging<ruleset_store::PersistData>(
        data_dir_ / "rulesets.json", ruleset_store::read_persist_text,
        [&salvaged](std::string_view text) {
          salvaged = true;
          return ruleset_store::salvage_persist_text(text);
        },
        log_);
  }
  if (!loaded) return;
  if (secrets_) {
    for (auto& [key, e] : loaded->rule_sets) {
      // Only the set's own entry: any other text is its address as written.
      if (!e.url || *e.url != secret_store::make_ref(ruleset_store::url_account(key))) continue;
      auto plain = secret_store::resolve_ref(*secrets_, e.url);
      // An entry that cannot be read keeps its reference, so no save loses the url.
      if (!plain) {
        log_.warn("rulesets.json: the url of rule set " + key + " is not in the credential store");
        continue;
      }
      // Remembering the plain url lets the next save see that the entry is already up to date and
      // skip the write. An entry that could not be read is not remembered, so forget_urls will not
      // delete it either.
      stored_urls_[ruleset_store::url_account(key)] = *plain;
      e.url = std::move(plain);
    }
  }
  rule_sets_.set(std::move(loaded->rule_sets));
  presets_.set(std::move(loaded->presets));
  default_preset_id_.set(std::move(loaded->default_preset_id));
  // The copy aside keeps the original; the sound part is the file from now on.
  if (salvaged) save_logged();
}

// An account stays when a set in memory has its id, when stored_urls_ lists it, or when a file set
// aside names it. The removals are collected under the locks but applied after them, in one call;
// a failure is only logged.
void RuleSetStore::sweep_entries(const std::vector<std::string>& listed) {
  if (!secrets_ || data_dir_.empty()) return;
  const std::filesystem::path file = data_dir_ / "rulesets.json";
  // Filled at the first account that neither check above keeps, so the files set aside are looked
  // at once at most, and not at all when every entry has its set.
  std::optional<std::set<std::string, std::less<>>> aside;
  platform::SecretChanges gone;
  {
    std::lock_guard<std::mutex> g(save_mutex_);
    auto sets = rule_sets_.lock();
    for (const auto& account : listed) {
      if (!account.starts_with("ruleset:") || !account.ends_with(":url")) continue;
      // Cuts the 8 characters of "ruleset:" and the 4 of ":url": "ruleset:abc:url" has 15
      // characters, so 3 are taken from position 8, giving "abc".
      const std::string id = account.substr(8, account.size() - 12);
      if (sets->count(id) || stored_urls_.count(account)) continue;
      // A file set aside still names its sets' entries: they stay until the user lets it go.
      if (!aside) aside = secret_store::accounts_named_aside(file);
      if (aside->contains(account)) continue;
      gone.remove.push_back(account);
    }
  }
  if (gone.empty()) return;
  if (auto st = secrets_->apply(gone); !st.ok())
    log_.warn("rulesets.json: entries without a rule set could not be removed: " + st.error());
}

util::Result<std::filesystem::path> RuleSetStore::cache_file_path(const RuleSetEntry& entry) const {
  auto name = ruleset_store::cache_file_name(entry);
  if (!name.ok()) return std::move(name).take_error();
  return rulesets_dir() / *name;
}

// Must be called without save_mutex_ or a data lock held, as it takes them all. With an empty data
// folder it succeeds without writing, which is what keeps such a store in memory only.
util::Status RuleSetStore::save(util::store_file::Batch* change) {
  if (data_dir_.empty()) return util::Status::success();
  std::lock_guard<std::mutex> writer(save_mutex_);
  std::string text;
  std::map<std::string, std::string> wanted;  // url accounts the file will name
  bool too_deep = false;
  {
    auto sets = rule_sets_.lock();
    auto presets = presets_.lock();
    auto def = default_preset_id_.lock();
    // The text is written straight from the maps, lent to a record for the moment (no copy of the
    // presets' node lists, no JSON value built), and the file written after the locks are let go.
    ruleset_store::PersistData lent;
    lent.default_preset_id = *def;
    // From here until give_back is destroyed the live maps are moved out, so the data locks must
    // stay held: a reader let in now would find no sets and no presets.
    lent.rule_sets = std::move(*sets);
    lent.presets = std::move(*presets);
    // A destructor does the return so that the maps come back also when writing the text throws.
    // It is declared after the locks and after lent, so it runs first, while both still exist.
    struct GiveBack {
      ruleset_store::PersistData& from;
      std::map<std::string, RuleSetEntry>& sets;
      std::map<std::string, OutboundPresetEntry>& presets;
      std::vector<std::pair<std::string, std::string>> urls;  // set id → its url, under a reference meanwhile
      // The plain urls go back into the lent sets before the maps move home; in the other order
      // the subscript would create empty sets in the emptied map and the real ones would keep
      // their references.
      ~GiveBack() {
        for (auto& [id, url] : urls) from.rule_sets[id].url = std::move(url);
        sets = std::move(from.rule_sets);
        presets = std::move(from.presets);
      }
    } give_back{lent, *sets, *presets, {}};
    give_back.urls = urls_for_file(lent.rule_sets, wanted);
    util::rec::TextOut out(text);
    util::rec::write_text(lent, out);
    too_deep = out.deepest() > util::kMaxNesting;  // the writer counted it: no second scan of the text
  }
  // Checked before the credential store or the file is touched, so a refused save leaves both as
  // they were.
  if (too_deep) return util::err(util::too_deep_message());
  // The urls first, the file with their references next, the entries no set names any more last.
  if (auto st = store_urls(wanted); !st.ok()) return st;
  if (auto st = util::store_file::write_bytes(data_dir_ / "rulesets.json", text, change); !st.ok()) return st;
  forget_urls(std::move(wanted), change);
  return util::Status::success();
}

// Swaps each url that carries a secret for its reference, in place, and fills wanted with what the
// credential store must hold. The caller has to put the returned originals back, or the store
// would keep references in memory.
std::vector<std::pair<std::string, std::string>> RuleSetStore::urls_for_file(
    std::map<std::string, RuleSetEntry>& sets, std::map<std::string, std::string>& wanted) {
  std::vector<std::pair<std::string, std::string>> originals;
  if (!secrets_) return originals;
  for (auto& [id, e] : sets) {
    const std::string account = ruleset_store::url_account(id);
    // A url that is still the set's own reference is one load could not resolve. It goes to the
    // file unchanged and must not be put in wanted, or the reference text itself would overwrite
    // the entry.
    if (!e.url || *e.url == secret_store::make_ref(account) || !ruleset_store::url_carries_secret(*e.url)) continue;
    wanted[account] = *e.url;
    // The exchange puts the reference in the set and hands the plain url to originals in one step.
    originals.emplace_back(id, std::exchange(*e.url, secret_store::make_ref(account)));
  }
  return originals;
}

util::Status RuleSetStore::store_urls(const std::map<std::string, std::string>& wanted) {
  for (const auto& [account, url] : wanted) {
    auto known = stored_urls_.find(account);
    // Saves happen at every change, so without this test each would write every entry again
    // although most urls are the same.
    if (known != stored_urls_.end() && known->second == url) continue;
    if (auto st = secret_store::set_entry(*secrets_, account, url); !st.ok()) return util::err("凭据存储写入失败: " + st.error());
    // Recorded only after the write succeeded, so that an entry that failed is not taken for
    // stored.
    stored_urls_[account] = url;
  }
  return util::Status::success();
}

// Deletes the entries that stored_urls_ has and the file just written does not name: with a and b
// stored and only b wanted, a goes. That covers a deleted set as well as one whose new url carries
// no secret.
void RuleSetStore::forget_urls(std::map<std::string, std::string> wanted, util::store_file::Batch* change) {
  if (!secrets_) return;
  std::vector<std::string> gone;
  for (const auto& [account, url] : stored_urls_)
    if (!wanted.count(account)) gone.push_back(account);
  if (gone.empty()) return;
  // Needs save_mutex_ held, as it changes stored_urls_. The accounts come as an argument because
  // the call may happen later, after this method has returned.
  auto forget = [this](const std::vector<std::string>& accounts) {
    for (const auto& account : accounts) {
      if (auto st = secret_store::delete_entry(*secrets_, account); !st.ok())
        log_.warn("rulesets.json: the url entry " + account + " could not be deleted: " + st.error());
      // The account is dropped from the memory even when the deletion failed, so later saves do
      // not try it again.
      stored_urls_.erase(account);
    }
  };
  // Called with save_mutex_ held; within a change across stores the file stands only at its commit.
  if (!util::store_file::in_batch(change, data_dir_ / "rulesets.json")) return forget(gone);
  // Until the commit the old file still counts and may name these entries, so deleting them now
  // would lose its urls if the change is given up. The callback locks again because the save that
  // queued it has let go by then, and it holds this store's pointer, so the store must live until
  // the commit.
  util::store_file::after_commit(change, [this, forget, gone = std::move(gone)] {
    std::lock_guard<std::mutex> writer(save_mutex_);
    forget(gone);
  });
}

void RuleSetStore::save_logged() {
  if (auto s = save(); !s.ok()) log_.warn("rulesets.json not saved: " + s.error());
}

// Callers must have released their data locks: both the save and the reload take them. After a
// failure the edit just made is gone from memory, so iterators or references into the maps no
// longer hold.
util::Status RuleSetStore::save_reported(util::store_file::Batch* change) {
  auto s = save(change);
  if (s.ok()) return s;
  log_.warn("rulesets.json not saved: " + s.error());
  // What the file does not hold is not kept either; within a change, what it saved before is.
  const auto staged = change ? change->staged_text(data_dir_ / "rulesets.json") : std::nullopt;
  reload(staged ? &*staged : nullptr);
  return util::err("rulesets.json not saved: " + s.error());
}

// Names decide the order of the answer, rank decides who wins a tag. A built-in "GeoSite-CN" and a
// user's "geosite-cn" both want "geosite_cn": the built-in claims it and the user's copy is marked
// shadowed, wherever the two stand in the list.
std::vector<RuleSetEntry> RuleSetStore::list_rule_sets() {
  std::vector<RuleSetEntry> list = map_values(*rule_sets_.lock());
  stable_sort_by_name(list);

  // Lower wins: built-in sets, then sets with no source, then those a subscription or template
  // brought.
  auto rank = [](const RuleSetEntry& e) {
    if (e.builtin) return 0;
    if (!e.sourceSubscriptionId && !e.sourceTemplateId) return 1;
    return 2;
  };
  // Indexes are sorted instead of the sets, so the list itself keeps its name order. The sort is
  // stable, so within one rank the first by name claims the tag.
  std::vector<std::size_t> priority(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) priority[i] = i;
  std::stable_sort(priority.begin(), priority.end(),
                   [&](std::size_t a, std::size_t b) { return rank(list[a]) < rank(list[b]); });

  std::set<std::string> claimed;
  std::vector<char> shadowed(list.size(), 0);
  for (std::size_t i : priority) {
    if (!claimed.insert(ruleset_store::default_tag(list[i])).second) shadowed[i] = 1;
  }
  for (std::size_t i = 0; i < list.size(); ++i) list[i].shadowed = shadowed[i] != 0;
  return list;
}

std::optional<RuleSetEntry> RuleSetStore::get_rule_set(const std::string& id) {
  auto l = rule_sets_.lock();
  auto it = l->find(id);
  if (it == l->end()) return std::nullopt;
  return it->second;
}

util::Result<RuleSetEntry> RuleSetStore::upsert_rule_set(RuleSetEntry entry, util::store_file::Batch* change) {
  // The lock is a temporary that ends with this statement, which frees it before the save needs
  // it.
  rule_sets_.lock()->insert_or_assign(entry.id, entry);
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return entry;
}

util::Status RuleSetStore::put_rule_set(RuleSetEntry entry, util::store_file::Batch* change) {
  {
    auto l = rule_sets_.lock();
    // The id is copied first because the entry it belongs to is moved away in the same call.
    std::string id = entry.id;
    l->insert_or_assign(std::move(id), std::move(entry));
  }
  return save_reported(change);
}

util::Result<bool> RuleSetStore::delete_rule_set(const std::string& id, util::store_file::Batch* change) {
  {
    auto l = rule_sets_.lock();
    auto it = l->find(id);
    if (it == l->end() || it->second.builtin) return false;
    l->erase(it);
  }
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return true;
}

// A missing text leaves its field alone, while an empty one is stored as given. False means an
// unknown id and comes without a save; an error means the save failed and the edit was undone.
util::Result<bool> RuleSetStore::update_settings(const std::string& id, const std::optional<std::string>& auto_update,
                                   const std::optional<std::string>& channel, util::store_file::Batch* change) {
  {
    auto l = rule_sets_.lock();
    auto it = l->find(id);
    if (it == l->end()) return false;
    if (auto_update) it->second.autoUpdate = *auto_update;
    if (channel) it->second.channel = *channel;
  }
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return true;
}

util::Result<std::size_t> RuleSetStore::remove_by_source(const std::string& subscription_id,
                                           const std::vector<std::string>& template_ids, util::store_file::Batch* change) {
  std::size_t removed;
  {
    auto l = rule_sets_.lock();
    removed =
        std::erase_if(*l, [&](const auto& kv) { return from_source(kv.second, subscription_id, template_ids); });
  }
  // With no match the file is not written and the answer is 0.
  if (removed > 0)
    if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return removed;
}

// Every url is checked before the map is cleared, so one that cannot be kept refuses the whole
// list and the old sets stay.
util::Status RuleSetStore::replace_rule_sets(std::vector<RuleSetEntry> entries, util::store_file::Batch* change) {
  for (const auto& e : entries)
    if (auto p = ruleset_store::url_problem(e)) return util::err(*p);
  {
    auto l = rule_sets_.lock();
    l->clear();
    for (auto& e : entries) {
      std::string id = e.id;
      l->insert_or_assign(std::move(id), std::move(e));
    }
  }
  return save_reported(change);
}

void RuleSetStore::remove_unflagged_builtin_entries() {
  bool removed = false;
  for (const auto& b : ruleset_store::BUILTIN_RULE_SETS) {
    // Locked anew for each id and released at the end of each round, so no lock is held when the
    // save below starts.
    auto l = rule_sets_.lock();
    auto it = l->find(std::string(b.id));
    if (it == l->end() || it->second.builtin) continue;
    l->erase(it);
    removed = true;
  }
  if (removed) save_logged();
}

std::optional<std::string> RuleSetStore::default_preset_id() { return default_preset_id_.copy(); }

util::Status RuleSetStore::set_default_preset_id(std::optional<std::string> id, util::store_file::Batch* change) {
  // The id is stored without a look at the presets, so it may name one that does not exist; no
  // value clears the default.
  default_preset_id_.set(std::move(id));
  return save_reported(change);
}

std::vector<OutboundPresetEntry> RuleSetStore::list_presets() {
  std::vector<OutboundPresetEntry> list = map_values(*presets_.lock());
  stable_sort_by_name(list);
  return list;
}

util::Result<OutboundPresetEntry> RuleSetStore::upsert_preset(OutboundPresetEntry preset, util::store_file::Batch* change) {
  presets_.lock()->insert_or_assign(preset.id, preset);
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return preset;
}

// The edit runs with the presets locked, so it must not call back into the store. It should leave
// the preset's id alone, since the map key does not follow.
util::Result<bool> RuleSetStore::update_preset_named(const std::string& name,
                                       const std::function<void(OutboundPresetEntry&)>& edit, util::store_file::Batch* change) {
  {
    auto l = presets_.lock();
    // Presets are listed by name with ties in id order, which is this map's order.
    auto it = std::find_if(l->begin(), l->end(), [&](const auto& e) { return e.second.name == name; });
    if (it == l->end()) return false;
    edit(it->second);
  }
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return true;
}

util::Result<bool> RuleSetStore::update_preset(const std::string& id, const std::function<void(OutboundPresetEntry&)>& edit,
                                               util::store_file::Batch* change) {
  {
    auto l = presets_.lock();
    auto it = l->find(id);
    if (it == l->end()) return false;
    edit(it->second);
  }
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return true;
}

util::Result<bool> RuleSetStore::delete_outbound_preset(const std::string& id, util::store_file::Batch* change) {
  {
    auto l = presets_.lock();
    if (l->erase(id) == 0) return false;
  }
  {
    // Reached only when a preset was really erased. Both edits come before the single save, so the
    // file is not written with a default that names the deleted preset.
    auto def = default_preset_id_.lock();
    if (*def && **def == id) def->reset();
  }
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return true;
}

// With n1 removed, a preset of n1 and n2 that had n1 selected keeps n2 and loses its selection,
// and a preset of n1 alone is erased. The stored default preset id is not touched; gone_presets
// lets the caller clear it.
util::Result<bool> RuleSetStore::prune_preset_nodes(const std::set<std::string>& removed, std::vector<std::string>* gone_presets,
                                                    util::store_file::Batch* change) {
  // Leaves before the clean-up of empty presets, so a call with no ids never erases one.
  if (removed.empty()) return false;
  bool changed = false;
  {
    auto l = presets_.lock();
    for (auto& [id, p] : *l) {
      std::size_t dropped = std::erase_if(p.nodeIds, [&](const std::string& n) { return removed.count(n) > 0; });
      if (dropped > 0) changed = true;
      if (p.selectedNodeId && removed.count(*p.selectedNodeId)) {
        p.selectedNodeId.reset();
        changed = true;
      }
    }
    // Takes any preset without nodes, also one that was empty before this call, and that alone is
    // enough to cause a save.
    for (auto it = l->begin(); it != l->end();) {
      if (!it->second.nodeIds.empty()) {
        ++it;
        continue;
      }
      // Noted before the erase, which ends the iterator's key, and before the save, so the ids are
      // there even when the save fails and the presets come back.
      if (gone_presets) gone_presets->push_back(it->first);
      it = l->erase(it);
      changed = true;
    }
  }
  if (!changed) return false;
  if (auto s = save_reported(change); !s.ok()) return util::err(s.error());
  return true;
}

}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::ruleset_store::PersistData);

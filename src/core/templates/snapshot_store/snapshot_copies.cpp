/*
 * Moves the urls of a snapshot's store copies into credential entries of its own, and puts them
 * back when the record is read. SnapshotAhead::include_stores runs after the body is written and
 * before list_saved, which moves the prepared copies into the record. SnapshotStore::read_copies
 * takes the opposite path, from a listed record to typed lists. Both sides build account names
 * from own_prefix, and record_accounts finds the same names again when a record is dropped, so the
 * three must agree on that form.
 */
#include "core/templates/snapshot_store/snapshot_copies.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "core/templates/template_store/template_secrets.hpp"
#include "platform/secret_backend.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace snapshot_store {
using util::Json;

namespace {

// The closing colon keeps ids apart: "snapshot:snap_1:" is no prefix of an account of snap_12.
std::string own_prefix(std::string_view id) { return "snapshot:" + std::string(id) + ":"; }

// Puts the values in place of the references to them.
void resolve(Json& j, const std::string& ref_prefix, const platform::SecretMap& values) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!s.starts_with(ref_prefix)) return;
    // Accounts are keyed without the reference marker, so only kRefPrefix is cut off; the
    // snapshot's own prefix stays part of the key.
    auto it = values.find(s.substr(secret_store::kRefPrefix.size()));
    // The assignment overwrites the string that s refers to, so s must not be used after it. A
    // reference with no value in the map stays as it is.
    if (it != values.end()) j = it->second;
  } else if (j.is_array() || j.is_object()) {
    for (auto& x : j) resolve(x, ref_prefix, values);
  }
}

template <class T>
Json sorted(const std::vector<T>& list) {
  return util::to_sorted(util::rec::write(list));
}

template <class T>
util::Status read_member(const std::optional<util::JsonValue>& member, const Json* resolved, const char* key,
                         std::optional<std::vector<T>>& into) {
  if (!member) return util::Status::success();
  // The resolved copy wins when there is one; otherwise the member is read as recorded. An absent
  // member returned above and leaves the target none.
  auto r = util::rec::read_value<std::vector<T>>(resolved ? *resolved : member->get());
  if (!r.ok()) return util::err(std::string("快照中的 ") + key + " 无法读取: " + r.error());
  into = std::move(r).value();
  return util::Status::success();
}

}  // namespace

void referenced_accounts(const Json& j, const std::string& ref_prefix, std::vector<std::string>& out) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s.starts_with(ref_prefix)) out.push_back(s.substr(secret_store::kRefPrefix.size()));
  } else if (j.is_array() || j.is_object()) {
    for (const auto& x : j) referenced_accounts(x, ref_prefix, out);
  }
}

// Presence counts, not content: a recorded empty array still makes this true.
bool holds_stores(const Snapshot& s) { return s.ruleSets || s.presets || s.subSources || s.templates; }

std::vector<std::string> record_accounts(const Snapshot& s) {
  std::vector<std::string> out;
  const std::string ref_prefix = secret_store::make_ref(own_prefix(s.id));
  // Presets are left out because include_stores creates no entries for them.
  for (const auto* member : {&s.ruleSets, &s.subSources, &s.templates})
    if (*member) referenced_accounts((*member)->get(), ref_prefix, out);
  // A source named by its address refers to it twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace snapshot_store

util::Status SnapshotAhead::include_stores(const snapshot_store::StoreCopies& c) {
  // store_ is null once the snapshot was listed, dropped or moved from, so copies can be added
  // only before that.
  if (store_ == nullptr) return util::err(snapshot_store::kUnknownIdPrefix + id_);
  if (!written_.ok()) return written_;
  const std::string own = snapshot_store::own_prefix(id_);
  platform::SecretChanges entries;

  std::vector<RuleSetEntry> sets = c.rule_sets;
  for (auto& e : sets) {
    if (!e.url || secret_store::is_ref(*e.url) || !ruleset_store::url_carries_secret(*e.url)) continue;
    // For rule set r1 of snapshot snap_1 the account is "snapshot:snap_1:ruleset:r1:url"; the url
    // becomes a reference to it.
    const std::string account = own + "ruleset:" + e.id + ":url";
    entries.set[account] = *e.url;
    e.url = secret_store::make_ref(account);
  }
  // The source store keeps every address in the credential store, tokens or not: so does this.
  std::vector<SubSource> sources;
  sources.reserve(c.sub_sources.size());
  for (const auto& original : c.sub_sources) {
    SubSource s = sub_source_store::clone_source(original);
    if (!s.url.empty() && !secret_store::is_ref(s.url)) {
      const std::string account = own + "subsource:" + s.id + ":url";
      entries.set[account] = s.url;
      // Compared before s.url is replaced: afterwards the two would no longer match, and the
      // address would stay readable in sourceType.
      if (s.sourceType == s.url) s.sourceType = secret_store::make_ref(account);
      s.url = secret_store::make_ref(account);
    }
    sources.push_back(std::move(s));
  }

  // Template urls with a login or a query, as templates.json keeps them, under this snapshot's name.
  std::vector<TemplateRecord> templates;
  templates.reserve(c.templates.size());
  for (const auto& t : c.templates)
    templates.push_back(template_store::with_references(t, own + "template:" + t.id + ":", entries.set));

  Stores st;
  st.rule_sets = util::JsonValue(snapshot_store::sorted(sets));
  st.presets = util::JsonValue(snapshot_store::sorted(c.presets));
  st.default_preset_id = c.default_preset_id;
  st.sub_sources = util::JsonValue(snapshot_store::sorted(sources));
  st.templates = util::JsonValue(snapshot_store::sorted(templates));
  // Collected before the write, so that a failure can take back every account, whichever of them
  // got in.
  for (const auto& [account, value] : entries.set) st.accounts.push_back(account);
  if (!entries.empty())
    if (auto w = store_->secrets_->apply(entries); !w.ok()) {
      platform::SecretChanges undo;
      undo.remove = st.accounts;
      if (auto u = store_->secrets_->apply(undo); !u.ok())
        store_->log_.warn("snapshot " + id_ + ": entries written before the failure stay: " + u.error());
      // Half a snapshot of everything is none: the body goes too, and it is listed without it.
      store_->drop_bodies({id_});
      // The error makes list_saved refuse this snapshot, and a second call here returns it at
      // once.
      written_ = util::err("写入凭据失败: " + w.error());
      return written_;
    }
  // Set only after the entries are stored: from here on drop() removes them too if the snapshot is
  // never listed.
  stores_ = std::move(st);
  return util::Status::success();
}

util::Result<snapshot_store::RecordedStores> SnapshotStore::read_copies(const Snapshot& s) {
  snapshot_store::RecordedStores out;
  // Settings that are not an object are passed over without an error, unlike the members below,
  // whose read errors fail the whole call.
  if (s.settings && s.settings->get().is_object()) out.settings = s.settings->get();
  const std::string ref_prefix = secret_store::make_ref(snapshot_store::own_prefix(s.id));
  std::optional<util::Json> sets, sources, templates;
  // Without accounts the three copies stay none, and the members are read straight from the
  // record.
  if (const auto accounts = snapshot_store::record_accounts(s); !accounts.empty()) {
    auto values = secrets_->get_many(accounts);
    if (!values.ok()) return util::err("读取凭据失败: " + values.error());
    // One missing entry fails the whole read, so no reference is handed out in place of a url.
    for (const auto& a : accounts)
      if (!values->count(a)) return util::err("快照保存的凭据已不存在: " + a);
    // emplace makes a copy to resolve, so the record itself keeps its references.
    if (s.ruleSets) snapshot_store::resolve(sets.emplace(s.ruleSets->get()), ref_prefix, *values);
    if (s.subSources) snapshot_store::resolve(sources.emplace(s.subSources->get()), ref_prefix, *values);
    if (s.templates) snapshot_store::resolve(templates.emplace(s.templates->get()), ref_prefix, *values);
  }
  using snapshot_store::read_member;
  // The braced list is built in full first: all six members are read, in this order, before the
  // first status is checked, and the earliest error is the one returned.
  for (auto st : {read_member(s.rules, nullptr, "rules", out.rules),
                  read_member(s.strategies, nullptr, "strategies", out.strategies),
                  read_member(s.ruleSets, sets ? &*sets : nullptr, "ruleSets", out.rule_sets),
                  read_member(s.presets, nullptr, "presets", out.presets),
                  read_member(s.subSources, sources ? &*sources : nullptr, "subSources", out.sub_sources),
                  read_member(s.templates, templates ? &*templates : nullptr, "templates", out.templates)})
    if (!st.ok()) return st.take_error();
  if (out.presets) out.default_preset_id = s.defaultPresetId;
  return out;
}

}  // namespace zephlin

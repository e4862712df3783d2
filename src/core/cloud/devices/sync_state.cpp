/*
 * Keeps the pairing and account summary in memory, mirrors it to devices.json and puts the secrets
 * that go with it into the credential store. load_sync_state builds the DeviceStore from the file,
 * and the apply functions turn server replies into edits that run through DeviceStore::change. An
 * edit happens under the state lock and is followed by a save under a separate lock. Secrets a
 * reply brings are written before the state is edited. unpair_device goes through update instead,
 * because it reports a failed save to its caller.
 */
#include "core/cloud/devices/sync_state.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud/auth_service.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"
#include "util/record_define.hpp"
#include "platform/env.hpp"

namespace zephlin::devices {
namespace rec = util::rec;
using util::Json;

// The pointer parameter only selects the overload and is never read. The quoted names are the keys
// in devices.json, so renaming one loses that value from files already written.
const rec::Table<SyncState>& record_table(const SyncState*) {
  using R = SyncState;
  static const rec::Table<R> t{"SyncState",
                               {rec::defaulted("paired", &R::paired), rec::optional("deviceId", &R::deviceId, true),
                                rec::optional("deviceName", &R::deviceName, true),
                                rec::optional("platform", &R::platform, true),
                                rec::optional("identity", &R::identity, true), rec::optional("plan", &R::plan, true),
                                rec::optional("pairedAt", &R::pairedAt, true),
                                rec::optional("lastSyncAt", &R::lastSyncAt, true),
                                rec::optional("lastError", &R::lastError, true), rec::optional("email", &R::email, true),
                                rec::optional("displayName", &R::displayName, true),
                                rec::optional("anon", &R::anon, true), rec::defaulted("limits", &R::limits)}};
  return t;
}

}  // namespace zephlin::devices

ZEPHLIN_RECORD(zephlin::devices::SyncState);

namespace zephlin::devices {

// unpair_device walks this list, so an entry missing here would stay in the credential store after
// unpairing.
const std::vector<std::string>& credential_entries() {
  static const std::vector<std::string> e = {kDeviceIdEntry,     kDeviceTokenEntry, kAccessTokenEntry,
                                             kRefreshTokenEntry, kGuestTokenEntry,  kRecoveryCodeEntry};
  return e;
}

// The clock and the logger are held by reference and must outlive the store.
DeviceStore::DeviceStore(std::filesystem::path path, std::shared_ptr<platform::SecretBackend> secrets,
                         const util::Clock& clock, util::Logger& log, platform::EnvLookup env, SyncState initial)
    : path_(std::move(path)),
      secrets_(std::move(secrets)),
      clock_(clock),
      log_(log),
      env_(std::move(env)),
      state_("device_store", std::move(initial)) {}

std::string DeviceStore::now() const { return time_util::to_rfc3339_local(clock_.now()); }

// Returns a copy; the lock is released when the statement ends, so the caller never holds it.
SyncState DeviceStore::snapshot() { return *state_.lock(); }

// fn runs with the state locked, so it must not call snapshot, change, update or save on the same
// store, which lock the state again.
SyncState DeviceStore::change(const std::function<void(SyncState&)>& fn) {
  SyncState snap;
  {
    // The inner scope releases the state before save(), which locks it again through snapshot().
    // The copy is taken under the same lock as the edit, so the caller sees its own change even if
    // another thread edits straight afterwards.
    auto l = state_.lock();
    fn(*l);
    snap = *l;
  }
  (void)save();  // logged by save()
  return snap;
}

util::Status DeviceStore::update(const std::function<void(SyncState&)>& fn, util::store_file::Batch* change) {
  // The lock lasts for this statement only, so save() can take it again.
  fn(*state_.lock());
  return save(change);
}

util::Status DeviceStore::save(util::store_file::Batch* change) {
  // Taken before the snapshot, so that writes reach the file in the order of their snapshots.
  // Otherwise one thread could copy the state, a second could change and write it, and the first
  // would then put the older copy over the newer file.
  std::lock_guard saving(save_m_);
  SyncState snap = snapshot();
  // Only the copy is altered: the file gets what store_ref returns, while the state in memory
  // keeps the id itself. load_sync_state turns the reference back into the id.
  if (snap.deviceId) snap.deviceId = secret_store::store_ref(*secrets_, kDeviceIdEntry, snap.deviceId);
  auto s = util::store_file::write(path_, write_sync_state(snap), change);
  if (!s.ok()) log_.warn("devices.json 写入失败: " + s.error());
  return s;
}

util::Result<SyncState> parse_sync_state(std::string_view text) { return rec::read_text<SyncState>(text); }

std::string write_sync_state(const SyncState& s) { return util::dump_pretty(rec::write(s)); }

// A file that yields no state leaves the default, unpaired one. The id is resolved before
// `secrets` is moved into the store.
std::unique_ptr<DeviceStore> load_sync_state(const std::filesystem::path& data_dir,
                                             std::shared_ptr<platform::SecretBackend> secrets,
                                             const util::Clock& clock, util::Logger& log, platform::EnvLookup env) {
  const auto path = data_dir / "devices.json";
  SyncState s;
  if (auto loaded = util::store_file::load<SyncState>(path, parse_sync_state, log)) s = std::move(*loaded);
  // Only the device's own entry is looked up: any other text is the id as written.
  if (s.paired && s.deviceId && *s.deviceId == secret_store::make_ref(kDeviceIdEntry))
    s.deviceId = secret_store::resolve_ref(*secrets, s.deviceId);
  return std::make_unique<DeviceStore>(path, std::move(secrets), clock, log, std::move(env), std::move(s));
}

SyncState current_sync_state(DeviceStore& store) { return store.snapshot(); }

std::optional<std::string> current_device_id(DeviceStore& store) { return store.snapshot().deviceId; }

namespace {
// An entry the credential store refused leaves the device paired in this run only: the log says why.
void keep_entry(DeviceStore& store, const char* entry, const std::string& value) {
  if (auto w = secret_store::set_entry(store.secrets(), entry, value); !w.ok())
    store.log().warn(std::string(entry) + " 未能写入系统凭据库: " + w.error());
}
}  // namespace

// Credentials go first, and a refused one is only logged, so the pairing still takes effect. A
// claim without a device token leaves the stored token entry as it was. The email, display name
// and anonymous overview are not touched.
SyncState apply_claim_result(DeviceStore& store, const cloud::ClaimResult& claim, const std::string& name) {
  keep_entry(store, kDeviceIdEntry, claim.device_id);
  if (claim.device_token) keep_entry(store, kDeviceTokenEntry, *claim.device_token);
  const std::string now = store.now();
  const std::string fallback_name = cloud::device_name(store.env());
  return store.change([&](SyncState& s) {
    s.paired = true;
    s.deviceId = claim.device_id;
    // The first name available wins: the caller's, then the claim's, then this computer's own.
    // With an empty `name` and a claim named "Desk", the result is "Desk".
    s.deviceName = !name.empty() ? name : claim.name ? *claim.name : fallback_name;
    s.platform = claim.platform.value_or(platform::kPlatformName);
    s.identity = claim.identity;
    s.plan = claim.plan;
    // A claim without limits resets them to the defaults instead of keeping those of an earlier
    // pairing.
    s.limits = claim.limits.value_or(cloud::PlanLimits{});
    s.pairedAt = now;
    s.lastSyncAt = now;
    s.lastError.reset();
  });
}

SyncState store_guest_identity(DeviceStore& store, const cloud::ClaimResult& claim, const std::string& name,
                               const std::optional<std::string>& guest_token,
                               const std::optional<std::string>& recovery_code) {
  if (guest_token) keep_entry(store, kGuestTokenEntry, *guest_token);
  if (recovery_code) keep_entry(store, kRecoveryCodeEntry, *recovery_code);
  return apply_claim_result(store, claim, name);
}

namespace {
// Gives nothing for an absent row, a row that is not an object, a missing key or a value that is
// not a string, null included. An empty string is still a value and is returned.
std::optional<std::string> row_text(const std::optional<Json>& row, const char* key) {
  if (!row || !row->is_object()) return std::nullopt;
  auto it = row->find(key);
  if (it == row->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// Saves twice, once for the claim and once for the account fields. The claim must come first: it
// sets the plan, which the profile row then overrides if it has one.
SyncState apply_account_session(DeviceStore& store, const cloud::ClaimResult& claim, const std::string& name,
                                const cloud::CloudSession& session, const std::optional<Json>& profile_row) {
  keep_entry(store, kAccessTokenEntry, session.access_token);
  if (!session.refresh_token.empty()) keep_entry(store, kRefreshTokenEntry, session.refresh_token);
  apply_claim_result(store, claim, name);
  return store.change([&](SyncState& s) {
    // The row's email is preferred to the session's; with neither, the old one is cleared so that
    // it cannot outlive a change of account. The display name is likewise cleared when the row has
    // none.
    if (auto e = row_text(profile_row, "email")) s.email = *e;
    else if (!session.email.empty()) s.email = session.email;
    else s.email.reset();
    s.displayName = row_text(profile_row, "display_name");
    if (auto p = row_text(profile_row, "plan")) s.plan = *p;
  });
}

// An absent argument keeps the stored value, so this call can replace a field but not clear it.
SyncState apply_account_profile(DeviceStore& store, const std::optional<std::string>& email,
                                const std::optional<std::string>& display_name, const std::optional<std::string>& plan) {
  const std::string now = store.now();
  return store.change([&](SyncState& s) {
    if (email) s.email = *email;
    if (display_name) s.displayName = *display_name;
    if (plan) s.plan = *plan;
    s.lastSyncAt = now;
  });
}

SyncState apply_profile_row(DeviceStore& store, const Json& row) {
  // row_text takes an optional, so wrapping the row once avoids a fresh copy for each of the three
  // calls.
  const std::optional<Json> r = row;
  return apply_account_profile(store, row_text(r, "email"), row_text(r, "display_name"), row_text(r, "plan"));
}

SyncState apply_anon_overview(DeviceStore& store, const cloud::AnonOverview& overview) {
  const std::string now = store.now();
  return store.change([&](SyncState& s) {
    s.anon = overview;
    s.lastSyncAt = now;
  });
}

// Absent identity or limits keep the stored ones, but the plan is copied as given, so an absent
// plan clears it. The last error is dropped as well.
SyncState apply_device_status(DeviceStore& store, const std::optional<std::string>& identity,
                              const std::optional<std::string>& plan, const std::optional<cloud::PlanLimits>& limits) {
  const std::string now = store.now();
  return store.change([&](SyncState& s) {
    if (identity) s.identity = *identity;
    s.plan = plan;
    if (limits) s.limits = *limits;
    s.lastSyncAt = now;
    s.lastError.reset();
  });
}

void set_last_error(DeviceStore& store, const std::string& message) {
  store.change([&](SyncState& s) { s.lastError = message; });
}

std::vector<std::string> unpair_device(DeviceStore& store) {
  std::vector<std::string> failed;
  // The state in memory is reset even when the file cannot be written. A failure here or at one
  // entry does not stop the removal of the rest.
  if (auto saved = store.update([](SyncState& s) { s = SyncState{}; }); !saved.ok())
    failed.push_back("devices.json: " + saved.error());
  for (const auto& entry : credential_entries()) {
    auto r = secret_store::delete_entry(store.secrets(), entry);
    if (!r.ok()) failed.push_back(entry + ": " + r.error());
  }
  return failed;
}

}  // namespace zephlin::devices

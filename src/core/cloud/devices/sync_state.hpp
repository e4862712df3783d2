#pragma once
// This computer's pairing with the account web site and the account summary the front end shows,
// kept in devices.json; the secrets that go with it live in the credential store.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/cloud/plan_records.hpp"
#include "core/cloud/cloud/transport.hpp"
#include "platform/env.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin::platform {
class SecretBackend;
}
namespace zephlin::util {
class Clock;
class Logger;
}  // namespace zephlin::util

namespace zephlin::devices {

struct SyncState {
  bool paired = false;
  std::optional<std::string> deviceId;
  std::optional<std::string> deviceName;
  std::optional<std::string> platform;
  std::optional<std::string> identity;
  std::optional<std::string> plan;
  std::optional<std::string> pairedAt;
  std::optional<std::string> lastSyncAt;
  std::optional<std::string> lastError;
  std::optional<std::string> email;
  std::optional<std::string> displayName;
  std::optional<cloud::AnonOverview> anon;
  cloud::PlanLimits limits;
};
const util::rec::Table<SyncState>& record_table(const SyncState*);

// Credential entries of the pairing and the account, in the order unpairing removes them.
inline constexpr const char* kDeviceIdEntry = "device:id";
inline constexpr const char* kDeviceTokenEntry = "device:token";
inline constexpr const char* kAccessTokenEntry = "auth:access_token";
inline constexpr const char* kRefreshTokenEntry = "auth:refresh_token";
inline constexpr const char* kGuestTokenEntry = "guest:token";
inline constexpr const char* kRecoveryCodeEntry = "guest:recovery_code";
const std::vector<std::string>& credential_entries();

class DeviceStore {
 public:
  DeviceStore(std::filesystem::path path, std::shared_ptr<platform::SecretBackend> secrets, const util::Clock& clock,
              util::Logger& log, platform::EnvLookup env, SyncState initial);

  const std::filesystem::path& path() const { return path_; }
  platform::SecretBackend& secrets() const { return *secrets_; }
  const platform::EnvLookup& env() const { return env_; }
  util::Logger& log() const { return log_; }
  // The present moment as a local RFC 3339 stamp.
  std::string now() const;

  SyncState snapshot();
  // Changes the state under its lock, saves and returns the state as changed. A failed save is
  // logged; the state stands in memory until the next save.
  SyncState change(const std::function<void(SyncState&)>& fn);
  // The same for a caller that answers for the save: its result (the save part of `change` when
  // handed one).
  util::Status update(const std::function<void(SyncState&)>& fn, util::store_file::Batch* change = nullptr);
  // Writes devices.json from the current state; serialised with every other save.
  util::Status save(util::store_file::Batch* change = nullptr);

  // Held across one token refresh at a time.
  std::mutex refresh_lock;

 private:
  std::filesystem::path path_;
  std::shared_ptr<platform::SecretBackend> secrets_;
  const util::Clock& clock_;
  util::Logger& log_;
  platform::EnvLookup env_;
  util::Guarded<SyncState> state_;
  std::mutex save_m_;
};

// devices.json text as written (pretty, deviceId as given) and read (the default state on any fault).
util::Result<SyncState> parse_sync_state(std::string_view text);
std::string write_sync_state(const SyncState& s);

std::unique_ptr<DeviceStore> load_sync_state(const std::filesystem::path& data_dir,
                                             std::shared_ptr<platform::SecretBackend> secrets,
                                             const util::Clock& clock, util::Logger& log, platform::EnvLookup env);
SyncState current_sync_state(DeviceStore& store);
std::optional<std::string> current_device_id(DeviceStore& store);

SyncState apply_claim_result(DeviceStore& store, const cloud::ClaimResult& claim, const std::string& name);
SyncState store_guest_identity(DeviceStore& store, const cloud::ClaimResult& claim, const std::string& name,
                               const std::optional<std::string>& guest_token,
                               const std::optional<std::string>& recovery_code);
SyncState apply_account_session(DeviceStore& store, const cloud::ClaimResult& claim, const std::string& name,
                                const cloud::CloudSession& session, const std::optional<util::Json>& profile_row);
SyncState apply_account_profile(DeviceStore& store, const std::optional<std::string>& email,
                                const std::optional<std::string>& display_name, const std::optional<std::string>& plan);
// The row's "email", "display_name" and "plan", each only when it is a string.
SyncState apply_profile_row(DeviceStore& store, const util::Json& row);
SyncState apply_anon_overview(DeviceStore& store, const cloud::AnonOverview& overview);
SyncState apply_device_status(DeviceStore& store, const std::optional<std::string>& identity,
                              const std::optional<std::string>& plan, const std::optional<cloud::PlanLimits>& limits);
void set_last_error(DeviceStore& store, const std::string& message);

// Forgets the pairing and the account: the default state, the six entries removed. Answers the
// entries that could not be removed and a devices.json that could not be written, with why (empty
// when all went).
std::vector<std::string> unpair_device(DeviceStore& store);

}  // namespace zephlin::devices

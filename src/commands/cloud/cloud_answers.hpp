#pragma once
// The answers of the cloud account's commands, with their field tables (in cloud_answers.cpp). A
// failure of the account service is an answer too: ok false, the error's code and its text.
// Included only by the cloud commands' .cpp files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/cloud/cloud/cloud_error.hpp"
#include "core/cloud/devices/sync_state.hpp"
#include "util/json_value.hpp"
#include "util/record.hpp"

namespace zephlin::commands::cloud {

// A success, or a failure with its code and text (unpair_device).
struct CloudOutcome {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::string> message;
};
// The same, always with a text (sending a code, signing out, deleting a backup).
struct CloudMessage {
  bool ok = true;
  std::optional<std::string> error;
  std::string message;
};
// A sign-in or a pairing: the binding it made, or why there is none.
struct SignInReply {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<devices::SyncState> sync;
  std::optional<std::string> recoveryCode;  // a new guest identity's
};
struct DeviceList {
  bool ok = true;
  devices::SyncState sync;
  std::vector<util::JsonValue> devices;  // always empty: the account page lists the devices
};
struct DeviceStatusReply {
  bool ok = true;
  devices::SyncState sync;
  bool unbound = false;
  std::optional<std::string> error;
};
// Keys in byte order.
struct HeartbeatReply {
  std::optional<std::string> error;
  bool ok = true;
  std::optional<std::optional<std::string>> plan;  // the plan (or null) after a beat that went through
  std::optional<bool> unbound;                     // the site let go of this device
};
// Keys in byte order.
struct RecoveryCode {
  std::optional<std::string> code;
  bool ok = false;
};
struct BackupRow {
  std::string id;
  std::string name;
  std::string createdAt;
};
struct BackupList {
  bool ok = true;
  std::vector<BackupRow> snapshots;  // empty on a failure
  std::optional<std::string> error;
  std::optional<std::string> message;
};
struct BackupUploaded {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<BackupRow> snapshot;
  std::string message;
};
struct BackupRestored {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::string> name;
  std::optional<std::string> summary;
  std::string message;
  std::optional<bool> passphraseSaved;  // another device's passphrase, kept here once it opened the backup
  std::optional<std::string> notice;    // the backup is of the old, service-readable format
};
struct PassphraseStatus {
  bool set = false;
};
struct PassphraseSet {
  bool ok = true;
  bool set = false;
  std::string message;
};

const util::rec::Table<CloudOutcome>& record_table(const CloudOutcome*);
const util::rec::Table<CloudMessage>& record_table(const CloudMessage*);
const util::rec::Table<SignInReply>& record_table(const SignInReply*);
const util::rec::Table<DeviceList>& record_table(const DeviceList*);
const util::rec::Table<DeviceStatusReply>& record_table(const DeviceStatusReply*);
const util::rec::Table<HeartbeatReply>& record_table(const HeartbeatReply*);
const util::rec::Table<RecoveryCode>& record_table(const RecoveryCode*);
const util::rec::Table<BackupRow>& record_table(const BackupRow*);
const util::rec::Table<BackupList>& record_table(const BackupList*);
const util::rec::Table<BackupUploaded>& record_table(const BackupUploaded*);
const util::rec::Table<BackupRestored>& record_table(const BackupRestored*);
const util::rec::Table<PassphraseStatus>& record_table(const PassphraseStatus*);
const util::rec::Table<PassphraseSet>& record_table(const PassphraseSet*);

// The failure answer of a record with ok, error and message.
template <class R>
R cloud_failed(const zephlin::cloud::CloudError& e) {
  R r;
  r.ok = false;
  r.error = e.code;
  r.message = e.message;
  return r;
}
template <class R>
R cloud_failed(const char* code, const std::string& message) {
  return cloud_failed<R>(zephlin::cloud::CloudError{code, message});
}

}  // namespace zephlin::commands::cloud

/*
 * Defines the field tables of the cloud answers: which member goes under which key, in what order,
 * and whether it is required or optional. The pointer parameter of record_table only selects the
 * overload by type and is never read, so a null one will do. Each table is a function-local
 * static, built once on the first call, even with several threads, and then returned by reference.
 * A field added to a struct stays out of its table until it is listed here as well.
 */
#include "commands/cloud/cloud_answers.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::cloud {
namespace r = util::rec;

const r::Table<CloudOutcome>& record_table(const CloudOutcome*) {
  using R = CloudOutcome;
  // Both texts are optional, so a default-constructed outcome is just {"ok": true}.
  static const r::Table<R> t{"CloudOutcome", {r::required("ok", &R::ok), r::optional("error", &R::error),
                                              r::optional("message", &R::message)}};
  return t;
}
const r::Table<CloudMessage>& record_table(const CloudMessage*) {
  using R = CloudMessage;
  // Unlike in CloudOutcome, message is required: a success carries a text too.
  static const r::Table<R> t{"CloudMessage", {r::required("ok", &R::ok), r::optional("error", &R::error),
                                              r::required("message", &R::message)}};
  return t;
}
const r::Table<SignInReply>& record_table(const SignInReply*) {
  using R = SignInReply;
  // A failure made by cloud_failed sets only ok, error and message, so sync and recoveryCode have
  // to be optional.
  static const r::Table<R> t{"SignInReply",
                             {r::required("ok", &R::ok), r::optional("error", &R::error), r::optional("message", &R::message),
                              r::optional("sync", &R::sync), r::optional("recoveryCode", &R::recoveryCode)}};
  return t;
}
const r::Table<DeviceList>& record_table(const DeviceList*) {
  using R = DeviceList;
  // There is no error key: get_devices fills this from the local store and has no failing path.
  static const r::Table<R> t{"DeviceList", {r::required("ok", &R::ok), r::required("sync", &R::sync),
                                            r::required("devices", &R::devices)}};
  return t;
}
const r::Table<DeviceStatusReply>& record_table(const DeviceStatusReply*) {
  using R = DeviceStatusReply;
  // sync and unbound are required, so a failed refresh still tells what the device's state is now.
  static const r::Table<R> t{"DeviceStatusReply", {r::required("ok", &R::ok), r::required("sync", &R::sync),
                                                   r::required("unbound", &R::unbound), r::optional("error", &R::error)}};
  return t;
}
const r::Table<HeartbeatReply>& record_table(const HeartbeatReply*) {
  using R = HeartbeatReply;
  // The keys are listed in byte order, and a new one belongs at its sorted place. plan is an
  // optional inside an optional: an unset outer one leaves the key out, a set one with nothing
  // inside gives null.
  static const r::Table<R> t{"HeartbeatReply", {r::optional("error", &R::error), r::required("ok", &R::ok),
                                                r::optional("plan", &R::plan), r::optional("unbound", &R::unbound)}};
  return t;
}
const r::Table<RecoveryCode>& record_table(const RecoveryCode*) {
  using R = RecoveryCode;
  // Also in byte order, which puts code before ok.
  static const r::Table<R> t{"RecoveryCode", {r::optional("code", &R::code), r::required("ok", &R::ok)}};
  return t;
}
const r::Table<BackupRow>& record_table(const BackupRow*) {
  using R = BackupRow;
  // Rows appear nested, as the elements of BackupList's snapshots and as BackupUploaded's
  // snapshot.
  static const r::Table<R> t{"BackupRow", {r::required("id", &R::id), r::required("name", &R::name),
                                           r::required("createdAt", &R::createdAt)}};
  return t;
}
const r::Table<BackupList>& record_table(const BackupList*) {
  using R = BackupList;
  // snapshots is required, so a failed listing still carries an empty array.
  static const r::Table<R> t{"BackupList", {r::required("ok", &R::ok), r::required("snapshots", &R::snapshots),
                                            r::optional("error", &R::error), r::optional("message", &R::message)}};
  return t;
}
const r::Table<BackupUploaded>& record_table(const BackupUploaded*) {
  using R = BackupUploaded;
  // A failed upload has no row to show, so snapshot is optional while message is always there.
  static const r::Table<R> t{"BackupUploaded", {r::required("ok", &R::ok), r::optional("error", &R::error),
                                                r::optional("snapshot", &R::snapshot), r::required("message", &R::message)}};
  return t;
}
const r::Table<BackupRestored>& record_table(const BackupRestored*) {
  using R = BackupRestored;
  // passphraseSaved has three readings: absent when there was nothing to keep, true when the
  // passphrase was stored, false when storing it failed.
  static const r::Table<R> t{"BackupRestored",
                             {r::required("ok", &R::ok), r::optional("error", &R::error), r::optional("name", &R::name),
                              r::optional("summary", &R::summary), r::required("message", &R::message),
                              r::optional("passphraseSaved", &R::passphraseSaved), r::optional("notice", &R::notice)}};
  return t;
}
const r::Table<PassphraseStatus>& record_table(const PassphraseStatus*) {
  using R = PassphraseStatus;
  // No ok key is needed, because a store that can't be read is reported through util::err.
  static const r::Table<R> t{"PassphraseStatus", {r::required("set", &R::set)}};
  return t;
}
const r::Table<PassphraseSet>& record_table(const PassphraseSet*) {
  using R = PassphraseSet;
  // No error key either: a passphrase that is too short or can't be saved is reported through
  // util::err.
  static const r::Table<R> t{"PassphraseSet", {r::required("ok", &R::ok), r::required("set", &R::set),
                                               r::required("message", &R::message)}};
  return t;
}

}  // namespace zephlin::commands::cloud

// These lines stand at global scope, after the namespace closes, so the types are named in full.
ZEPHLIN_RECORD(zephlin::commands::cloud::CloudOutcome);
ZEPHLIN_RECORD(zephlin::commands::cloud::CloudMessage);
ZEPHLIN_RECORD(zephlin::commands::cloud::SignInReply);
ZEPHLIN_RECORD(zephlin::commands::cloud::DeviceList);
ZEPHLIN_RECORD(zephlin::commands::cloud::DeviceStatusReply);
ZEPHLIN_RECORD(zephlin::commands::cloud::HeartbeatReply);
ZEPHLIN_RECORD(zephlin::commands::cloud::RecoveryCode);
ZEPHLIN_RECORD(zephlin::commands::cloud::BackupList);
ZEPHLIN_RECORD(zephlin::commands::cloud::BackupUploaded);
ZEPHLIN_RECORD(zephlin::commands::cloud::BackupRestored);
ZEPHLIN_RECORD(zephlin::commands::cloud::PassphraseStatus);
ZEPHLIN_RECORD(zephlin::commands::cloud::PassphraseSet);

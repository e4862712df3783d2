/*
 * Pairs, unpairs and renames this device and keeps its local record in step with the site. The
 * handlers share the device store: status and heartbeat take the device id from it, ask the site,
 * apply the reply to it and answer from the resulting state. When the site says device_not_found,
 * both forget the pairing locally and report unbound; other errors are recorded as the last error.
 * At startup a paired device has its status refreshed once in the background.
 */
#include <nlohmann/json.hpp>

#include "commands/cloud/account_context.hpp"
#include "commands/cloud/cloud_answers.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/cloud/cloud_commands_parts.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/cloud/cloud/auth_service.hpp"
#include "core/cloud/cloud/device_api.hpp"
#include "core/cloud/cloud/server_fn.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "util/log.hpp"
#include "util/text/unicode.hpp"
#include "util/record_define.hpp"

#include "util/validate.hpp"
#include "platform/env.hpp"

namespace zephlin::commands::cloud {

// The argument of pair_device: code arrives as typed and is trimmed and measured there, and name
// may be left out.
struct PairInput {
  std::string code;
  std::optional<std::string> name;
};

const util::rec::Table<PairInput>& record_table(const PairInput*) {
  using I = PairInput;
  static const util::rec::Table<I> t{"PairInput", {util::rec::required("code", &I::code), util::rec::optional("name", &I::name)}};
  return t;
}

namespace {

// Answers from the local store alone, with no request to the site.
util::Result<DeviceList> get_devices(AppState& st) {
  return DeviceList{true, devices::current_sync_state(*st.device_store), {}};
}

util::Result<devices::SyncState> rename_device(AppState& st, std::string name) {
  // validate::text gives back the problem, if there is one, so a bad name returns before the store
  // is changed.
  if (auto p = util::validate::text("name", name)) return util::err(*p);
  return st.device_store->change([&](devices::SyncState& s) { s.deviceName = name; });
}

}  // namespace

// {"ok": true}, or the entries that stayed in the credential store, or the record that still says paired.
CloudOutcome unpaired_answer(const std::vector<std::string>& left) {
  if (left.empty()) return CloudOutcome{};
  std::string joined;
  bool record = false;
  for (const auto& l : left) {
    // The separator goes only between entries: "a" and "b" become "a; b".
    joined += (joined.empty() ? "" : "; ") + l;
    // An entry starting with "devices.json" means the unpaired record was not saved. One such
    // entry decides the code, whatever else is listed, because the device may show as paired again
    // at the next start; the joined text still names every entry.
    record = record || l.starts_with("devices.json");
  }
  if (record) return cloud_failed<CloudOutcome>("save_failed", "本设备已解绑，但解绑未能保存，下次启动可能仍显示已配对: " + joined);
  return cloud_failed<CloudOutcome>("credential_store", "本设备已解绑，但部分凭据未能从系统凭据库删除: " + joined);
}

namespace {

util::Result<CloudOutcome> unpair_device(AppState& st) { return unpaired_answer(auth::unpair(account_of(st))); }

util::Result<SignInReply> pair_device(AppState& st, PairInput input) {
  if (input.name)
    if (auto p = util::validate::text("name", *input.name)) return cloud_failed<SignInReply>("invalid_request", *p);
  const std::string code(util::text::trim(input.code));
  // Measured in bytes after trimming, with 4 and 16 both accepted: " ABCD-EFGH " becomes 9 and
  // passes. This is only a rough bound, as the position of the dash is not checked.
  if (code.size() < 4 || code.size() > 16)
    return cloud_failed<SignInReply>("invalid_request", "配对码格式有误（应为 XXXX-XXXX）");
  auto account = account_of(st);
  const std::string name = auth::sign_in_device_name(account, input.name);
  auto claim = zephlin::cloud::claim_pairing(*st.cloud, code, name, platform::kPlatformName, zephlin::cloud::kClientVersion, std::nullopt);
  if (!claim.ok()) return cloud_failed<SignInReply>(claim.error());
  SignInReply o;
  // The store is written only after the site accepted the claim, so a refused code leaves the
  // present binding as it was.
  o.sync = devices::apply_claim_result(*st.device_store, claim.value(), name);
  return o;
}

DeviceStatusReply status_answer(bool ok, devices::SyncState s, bool unbound, std::optional<std::string> error) {
  return DeviceStatusReply{ok, std::move(s), unbound, std::move(error)};
}

util::Result<DeviceStatusReply> refresh_device_status(AppState& st) {
  auto& store = *st.device_store;
  auto id = devices::current_device_id(store);
  // Without a device id there is nothing to ask about, so no request is sent; unbound stays false
  // because the site has not let go of anything.
  if (!id) return status_answer(false, devices::current_sync_state(store), false, "not_paired");
  auto account = account_of(st);
  auto status = zephlin::cloud::device_status(*st.cloud, *id);
  if (!status.ok()) {
    if (status.error().code == "device_not_found") {
      // The site let go of this device already: nothing to tell it.
      for (const auto& left : devices::unpair_device(store)) st.log.warn("device let go of by the site, not all forgotten: " + left);
      return status_answer(false, devices::current_sync_state(store), true, "device_not_found");
    }
    devices::set_last_error(store, status.error().message);
    return status_answer(false, devices::current_sync_state(store), false, status.error().code);
  }
  auto s = devices::apply_device_status(store, status->identity, status->plan, status->limits);
  // The status is already applied, and what follows only adds detail: a signed-in account reads
  // its profile row, a guest its overview. If a token is missing or a request fails, s keeps the
  // state from the status reply and the answer is still ok.
  if (s.identity != "guest") {
    if (auto token = account.access_token()) {
      // The request needs the user id as well as the token, and the id is taken from the token's
      // subject.
      if (auto user = devices::token_subject(*token)) {
        if (auto row = zephlin::cloud::rest_request(*st.cloud, *token, *user); row.ok())
          s = devices::apply_profile_row(store, row.value());
      }
    }
  } else {
    auto guest = secret_store::get_entry(store.secrets(), devices::kGuestTokenEntry);
    // The read must succeed and also find an entry, hence the two tests; **guest is then the token
    // itself.
    if (guest.ok() && *guest) {
      if (auto overview = zephlin::cloud::anon_overview(*st.cloud, **guest); overview.ok())
        s = devices::apply_anon_overview(store, overview.value());
    }
  }
  return status_answer(true, s, false, std::nullopt);
}

util::Result<HeartbeatReply> send_heartbeat(AppState& st, std::optional<std::string> status) {
  auto& store = *st.device_store;
  HeartbeatReply o;
  auto id = devices::current_device_id(store);
  if (!id) {
    o.error = "not_paired";
    o.ok = false;
    return o;
  }
  // A caller that gives no status is reported as "online".
  auto beat = zephlin::cloud::heartbeat(*st.cloud, *id, status.value_or("online"), zephlin::cloud::kClientVersion);
  if (!beat.ok()) {
    o.ok = false;
    o.error = beat.error().code;
    if (beat.error().code == "device_not_found") {
      for (const auto& left : devices::unpair_device(store)) st.log.warn("device let go of by the site, not all forgotten: " + left);
      // Set only here, so the key is left out of other answers; ok is false and error is
      // device_not_found as well.
      o.unbound = true;
    } else {
      devices::set_last_error(store, beat.error().message);
    }
    return o;
  }
  // No identity is passed, since only the plan and limits are taken from a beat.
  auto s = devices::apply_device_status(store, std::nullopt, beat->plan, beat->limits);
  // This sets the outer optional even when there is no plan, so a beat that went through answers
  // null and a failed one omits the key.
  o.plan = s.plan;
  return o;
}

}  // namespace

void refresh_on_startup(AppState& st) {
  if (!devices::current_sync_state(*st.device_store).paired) return;
  // No one waits for the answer: the front end reads the state when it next asks; a failure is logged.
  st.spawn_background([&st] {
    // The task holds st by reference, so the state has to outlive it.
    if (auto r = refresh_device_status(st); !r.ok()) st.log.warn("device status not refreshed: " + r.error());
  });
}

// The two commands that only use the local store run inline; those that may wait for the site are
// added as blocking.
void register_device_commands(CommandTable& t) {
  t.add("get_devices", Mode::inline_call, get_devices, arg::state());
  t.add("rename_device", Mode::inline_call, rename_device, arg::state(), arg::named<std::string>("name"));
  t.add_blocking("unpair_device", "内部错误: ", unpair_device, arg::state());
  t.add_blocking("pair_device", "内部错误: ", pair_device, arg::state(), arg::named<PairInput>("input"));
  t.add_blocking("refresh_device_status", "内部错误: ", refresh_device_status, arg::state());
  t.add_blocking("send_heartbeat", "内部错误: ", send_heartbeat, arg::state(),
                 arg::named<std::optional<std::string>>("status"));
}

}  // namespace zephlin::commands::cloud

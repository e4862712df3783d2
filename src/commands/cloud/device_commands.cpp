#include <nlohmann/json.hpp>

#include "commands/cloud/account_context.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/cloud/cloud_commands_parts.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/cloud/cloud/auth_service.hpp"
#include "core/cloud/cloud/device_api.hpp"
#include "core/cloud/cloud/server_fn.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "util/text/unicode.hpp"
#include "util/record_define.hpp"

#include "util/validate.hpp"
#include "platform/env.hpp"

namespace zephlin::commands::cloud {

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

using util::OJson;

OJson sync_answer(bool ok, const devices::SyncState& s) {
  OJson o = OJson::object();
  o["ok"] = ok;
  o["sync"] = devices::sync_json(s);
  return o;
}

Answer get_devices(AppState& st) {
  OJson o = sync_answer(true, devices::current_sync_state(*st.device_store));
  o["devices"] = OJson::array();
  return o;
}

Answer rename_device(AppState& st, std::string name) {
  if (auto p = util::validate::text("name", name)) return util::err(*p);
  return devices::sync_json(st.device_store->change([&](devices::SyncState& s) { s.deviceName = name; }));
}

}  // namespace

// {"ok": true}, or the entries that stayed in the credential store.
OJson unpaired_answer(const std::vector<std::string>& left) {
  OJson o = OJson::object();
  if (left.empty()) {
    o["ok"] = true;
    return o;
  }
  o["ok"] = false;
  o["error"] = "credential_store";
  std::string joined;
  for (const auto& l : left) joined += (joined.empty() ? "" : "; ") + l;
  o["message"] = "本设备已解绑，但部分凭据未能从系统凭据库删除: " + joined;
  return o;
}

namespace {

Answer unpair_device(AppState& st) { return unpaired_answer(auth::unpair(account_of(st))); }

Answer pair_device(AppState& st, PairInput input) {
  if (input.name)
    if (auto p = util::validate::text("name", *input.name)) {
      OJson o = OJson::object();
      o["ok"] = false;
      o["error"] = "invalid_request";
      o["message"] = *p;
      return o;
    }
  const std::string code(util::text::trim(input.code));
  if (code.size() < 4 || code.size() > 16) {
    OJson o = OJson::object();
    o["ok"] = false;
    o["error"] = "invalid_request";
    o["message"] = "配对码格式有误（应为 XXXX-XXXX）";
    return o;
  }
  auto account = account_of(st);
  const std::string name = auth::sign_in_device_name(account, input.name);
  auto claim = zephlin::cloud::claim_pairing(*st.cloud, code, name, platform::kPlatformName, zephlin::cloud::kClientVersion, std::nullopt);
  if (!claim.ok()) return cloud_failure(claim.error());
  OJson o = OJson::object();
  o["ok"] = true;
  o["sync"] = devices::sync_json(devices::apply_claim_result(*st.device_store, claim.value(), name));
  return o;
}

OJson status_answer(bool ok, const devices::SyncState& s, bool unbound, const std::optional<std::string>& error) {
  OJson o = sync_answer(ok, s);
  o["unbound"] = unbound;
  if (error) o["error"] = *error;
  return o;
}

Answer refresh_device_status(AppState& st) {
  auto& store = *st.device_store;
  auto id = devices::current_device_id(store);
  if (!id) return status_answer(false, devices::current_sync_state(store), false, "not_paired");
  auto account = account_of(st);
  auto status = zephlin::cloud::device_status(*st.cloud, *id);
  if (!status.ok()) {
    if (status.error().code == "device_not_found") {
      // The site let go of this device already: nothing to tell it.
      (void)devices::unpair_device(store);
      return status_answer(false, devices::current_sync_state(store), true, "device_not_found");
    }
    devices::set_last_error(store, status.error().message);
    return status_answer(false, devices::current_sync_state(store), false, status.error().code);
  }
  auto s = devices::apply_device_status(store, status->identity, status->plan, status->limits);
  if (s.identity != "guest") {
    if (auto token = account.access_token()) {
      if (auto user = devices::token_subject(*token)) {
        if (auto row = zephlin::cloud::rest_request(*st.cloud, *token, *user); row.ok())
          s = devices::apply_profile_row(store, row.value());
      }
    }
  } else {
    auto guest = secret_store::get_entry(store.secrets(), devices::kGuestTokenEntry);
    if (guest.ok() && *guest) {
      if (auto overview = zephlin::cloud::anon_overview(*st.cloud, **guest); overview.ok())
        s = devices::apply_anon_overview(store, overview.value());
    }
  }
  return status_answer(true, s, false, std::nullopt);
}

Answer send_heartbeat(AppState& st, std::optional<std::string> status) {
  auto& store = *st.device_store;
  util::Json o = util::Json::object();
  auto id = devices::current_device_id(store);
  if (!id) {
    o["error"] = "not_paired";
    o["ok"] = false;
    return util::to_ordered(o);
  }
  auto beat = zephlin::cloud::heartbeat(*st.cloud, *id, status.value_or("online"), zephlin::cloud::kClientVersion);
  if (!beat.ok()) {
    o["ok"] = false;
    o["error"] = beat.error().code;
    if (beat.error().code == "device_not_found") {
      (void)devices::unpair_device(store);
      o["unbound"] = true;
    } else {
      devices::set_last_error(store, beat.error().message);
    }
    return util::to_ordered(o);
  }
  auto s = devices::apply_device_status(store, std::nullopt, beat->plan, beat->limits);
  o["ok"] = true;
  o["plan"] = s.plan ? util::Json(*s.plan) : util::Json();
  return util::to_ordered(o);
}

}  // namespace

void refresh_on_startup(AppState& st) {
  if (!devices::current_sync_state(*st.device_store).paired) return;
  // Its answer is dropped: the front end reads the state when it next asks.
  st.spawn_background([&st] { (void)refresh_device_status(st); });
}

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

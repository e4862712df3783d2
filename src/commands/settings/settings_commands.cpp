#include <nlohmann/json.hpp>

#include <algorithm>

#include "commands/settings/settings_commands.hpp"
#include "commands/table/command_table.hpp"
#include "control/references/references.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/state/settings_store/settings_object_record.hpp"
#include "platform/autostart.hpp"
#include "util/ids.hpp"
#include "util/json_member.hpp"
#include "util/record_define.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::commands::settings {
using settings_store::SettingsObject;

// update_settings': the settings as merged.
struct SettingsUpdated {
  bool ok = true;
  SettingsObject settings;
};

const util::rec::Table<SettingsUpdated>& record_table(const SettingsUpdated*) {
  using R = SettingsUpdated;
  namespace r = util::rec;
  static const r::Table<R> t{"SettingsUpdated", {r::required("ok", &R::ok), r::required("settings", &R::settings)}};
  return t;
}

}  // namespace zephlin::commands::settings

ZEPHLIN_RECORD(zephlin::commands::settings::SettingsUpdated);

namespace zephlin::commands::settings {
namespace {
using util::Json;

util::Result<SettingsObject> get_settings(AppState& st) { return SettingsObject{st.settings_store->get()}; }

// A proxy opened to the network always asks for a login: a patch that would open it without one gets
// the login switched on, the default user name and a password made here, which the answer shows.
Json with_lan_login(AppState& st, const AppSettings& current, Json patch) {
  using settings_store::Settings;
  using settings_store::SettingsPatch;
  auto now = [&](auto member) -> const Json* {
    const std::string key(SettingsPatch::key_of(member));
    if (auto p = patch.find(key); p != patch.end()) return &*p;
    if (current.is_object())
      if (auto c = current.find(key); c != current.end()) return &*c;
    return nullptr;
  };
  auto on = [&](bool Settings::*member) {
    const Json* v = now(member);
    return v && v->is_boolean() && v->get<bool>();
  };
  if (!on(&Settings::lanShare)) return patch;
  SettingsPatch login;
  if (!on(&Settings::lanShareAuth)) login.set(&Settings::lanShareAuth, true);
  if (util::text::trim(util::text_or(now(&Settings::lanShareUsername))).empty())
    login.set(&Settings::lanShareUsername, "zephlin");
  if (util::text_or(now(&Settings::lanSharePassword)).empty()) {
    std::string made = st.ids().uuid();
    made.erase(std::remove(made.begin(), made.end(), '-'), made.end());
    login.set(&Settings::lanSharePassword, made.substr(0, 16));
  }
  if (!login.empty()) patch.update(login.json());
  return patch;
}

util::Result<SettingsUpdated> update_settings(AppHandle&, AppState& st, Json patch) {
  // The port check would otherwise answer for a patch that is no patch at all.
  if (!patch.is_object()) return util::err("设置的修改必须是一个 JSON 对象");
  {
    const AppSettings current = st.settings_store->get();
    for (auto it = patch.begin(); it != patch.end(); ++it)
      if (auto why = settings_store::user_value_problem(current, it.key(), it.value())) return util::err(*why);
  }
  // An id setting names a record that exists (a choice of a node that does not exist would leave the
  // next connect nothing to run); a region or dedupe word is one the program knows.
  if (auto why = references::settings_patch_problem(st, st.settings_store->get(), patch)) return util::err(*why);
  // An interface that does not exist is refused now, not at the next connect.
  if (auto dns = patch.find("dnsService");
      dns != patch.end() && dns->is_string() && !dns->get_ref<const std::string&>().empty() && st.connection &&
      st.connection->system)
    if (auto why = st.connection->system->dns_interface_problem(dns->get<std::string>())) return util::err(*why);
  auto merged = st.settings_store->update_json_checking_ports_with(
      [&](const AppSettings& current) { return with_lan_login(st, current, patch); });
  if (!merged.ok()) return util::err(merged.error());

  if (patch.is_object() && patch.contains("autoStart") && patch["autoStart"].is_boolean() && st.autostart) {
    bool want = patch["autoStart"].get<bool>();
    auto enabled = st.autostart->is_enabled();
    bool act = enabled.ok() ? *enabled != want : want;
    if (act) {
      util::Status s = want ? st.autostart->enable() : st.autostart->disable();
      if (!s.ok()) return util::err("自启动设置失败: " + s.error());
    }
  }
  return SettingsUpdated{true, SettingsObject{std::move(merged).value()}};
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t.add("get_settings", Mode::inline_call, get_settings, arg::state());
  t.add("update_settings", Mode::inline_call, update_settings, arg::app(), arg::state(), arg::named<Json>("patch"));
}

}  // namespace zephlin::commands::settings

#include <nlohmann/json.hpp>

#include "commands/settings/settings_commands.hpp"
#include "commands/table/command_table.hpp"
#include "core/state/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "platform/autostart.hpp"

namespace zephlin::commands::settings {
namespace {
using util::Json;
using util::OJson;

Answer get_settings(AppState& st) { return util::to_ordered(st.settings_store->get()); }

Answer update_settings(AppHandle&, AppState& st, Json patch) {
  // The port check would otherwise answer for a patch that is no patch at all.
  if (!patch.is_object()) return util::err("设置的修改必须是一个 JSON 对象");
  {
    const AppSettings current = st.settings_store->get();
    for (auto it = patch.begin(); it != patch.end(); ++it)
      if (auto why = settings_store::user_value_problem(current, it.key(), it.value())) return util::err(*why);
  }
  auto merged = st.settings_store->update_checking_ports(patch);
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
  OJson out = OJson::object();
  out["ok"] = true;
  out["settings"] = util::to_ordered(*merged);
  return out;
}

}  // namespace

void register_settings_commands(CommandTable& t) {
  t.add("get_settings", Mode::inline_call, get_settings, arg::state());
  t.add("update_settings", Mode::inline_call, update_settings, arg::app(), arg::state(), arg::named<Json>("patch"));
}

}  // namespace zephlin::commands::settings

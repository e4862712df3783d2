#include <nlohmann/json.hpp>

#include "commands/state/state_commands.hpp"
#include "commands/table/command_table.hpp"
#include "core/app_state/app_state.hpp"
#include "platform/autostart.hpp"

namespace zephlin::ipc {
namespace {
using util::Json;
using util::OJson;

std::uint64_t port_of(const Json& scratch, const char* key) {
  if (!scratch.is_object()) return 0;
  auto it = scratch.find(key);
  if (it == scratch.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::optional<std::string> check_ports(const Json& scratch) {
  const char* keys[] = {"mixedPort", "clashPort", "lanSharePort"};
  for (const char* k : keys) {
    std::uint64_t p = port_of(scratch, k);
    if (p < 1 || p > 65535) return std::string(k) + " 必须在 1-65535 之间";
  }
  std::uint64_t mixed = port_of(scratch, "mixedPort"), clash = port_of(scratch, "clashPort"),
                lan = port_of(scratch, "lanSharePort");
  if (mixed == clash) return std::string("mixedPort 和 clashPort 不能相同");
  if (mixed == lan) return std::string("mixedPort 和 lanSharePort 不能相同（本机代理与局域网代理需使用不同端口）");
  if (clash == lan) return std::string("clashPort 和 lanSharePort 不能相同");
  return std::nullopt;
}

Answer get_settings(AppState& st) { return util::to_ordered(st.settings_store->get()); }

Answer update_settings(AppHandle&, AppState& st, Json patch) {
  Json scratch = st.settings_store->get();
  if (scratch.is_object() && patch.is_object()) {
    for (auto it = patch.begin(); it != patch.end(); ++it) scratch[it.key()] = it.value();
  } else {
    scratch = patch;
  }
  if (auto bad = check_ports(scratch)) return util::err(*bad);
  auto merged = st.settings_store->update(patch);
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

}  // namespace zephlin::ipc

/*
 * Binds five window commands of the command table to the desktop window. Four go through
 * on_desktop, which passes the window to a small lambda and reports success either way;
 * close_decision looks the window up itself, because a missing one is an error there.
 */
#include "commands/window/window_commands.hpp"

#include "commands/table/command_table.hpp"

namespace zephlin::commands::window {
namespace {

// Without a window every window command does nothing and answers null.
template <class F>
util::Status on_desktop(AppHandle& app, F&& f) {
  if (auto* d = app.desktop()) f(*d);
  return {};
}

util::Status minimize(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_minimize(); });
}
util::Status toggle_maximize(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_toggle_maximize(); });
}
util::Status start_drag(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_start_drag(); });
}
util::Status close(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_close(); });
}
util::Status close_decision(AppHandle& app, std::string action, bool remember) {
  // Tested before the window is looked up, so a wrong action gets this error even without a
  // desktop. The match is exact: "Quit" is refused.
  if (action != "quit" && action != "tray" && action != "ask") return util::err("action 必须是以下之一: quit, tray, ask");
  auto* d = app.desktop();
  if (!d) return util::err("没有桌面窗口");
  d->window_close_decision(action, remember);
  return {};
}

}  // namespace

void register_window_commands(CommandTable& t) {
  t.add("window_minimize", Mode::inline_call, minimize, arg::app());
  t.add("window_toggle_maximize", Mode::inline_call, toggle_maximize, arg::app());
  t.add("window_start_drag", Mode::inline_call, start_drag, arg::app());
  t.add("window_close", Mode::inline_call, close, arg::app());
  // The argument descriptors follow the order of close_decision's parameters: app, action,
  // remember.
  t.add("window_close_decision", Mode::inline_call, close_decision, arg::app(), arg::named<std::string>("action"),
        arg::named<bool>("remember"));
}

}  // namespace zephlin::commands::window

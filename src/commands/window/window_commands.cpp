#include "commands/window/window_commands.hpp"

#include "commands/table/command_table.hpp"

namespace zephlin::commands::window {
namespace {

using util::OJson;

// Without a window every window command does nothing and answers null.
template <class F>
Answer on_desktop(AppHandle& app, F&& f) {
  if (auto* d = app.desktop()) f(*d);
  return OJson();
}

Answer minimize(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_minimize(); });
}
Answer toggle_maximize(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_toggle_maximize(); });
}
Answer start_drag(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_start_drag(); });
}
Answer close(AppHandle& app) {
  return on_desktop(app, [](DesktopControl& d) { d.window_close(); });
}
Answer close_decision(AppHandle& app, std::string action, bool remember) {
  return on_desktop(app, [&](DesktopControl& d) { d.window_close_decision(action, remember); });
}

}  // namespace

void register_window_commands(CommandTable& t) {
  t.add("window_minimize", Mode::inline_call, minimize, arg::app());
  t.add("window_toggle_maximize", Mode::inline_call, toggle_maximize, arg::app());
  t.add("window_start_drag", Mode::inline_call, start_drag, arg::app());
  t.add("window_close", Mode::inline_call, close, arg::app());
  t.add("window_close_decision", Mode::inline_call, close_decision, arg::app(), arg::named<std::string>("action"),
        arg::named<bool>("remember"));
}

}  // namespace zephlin::commands::window

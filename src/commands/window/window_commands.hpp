#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::window {
// window_minimize, window_toggle_maximize, window_start_drag, window_close, window_close_decision,
// restart_as_admin.
void register_window_commands(CommandTable& t);
}  // namespace zephlin::commands::window

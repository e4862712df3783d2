#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::window {
// window_minimize, window_toggle_maximize, window_start_drag, window_close, window_close_decision.
void register_window_commands(CommandTable& t);
}  // namespace zephlin::commands::window

#pragma once
// The automation records' commands: network-aware profiles and their triggers, the network sensing
// report, scheduled jobs, alert rules and channels, and the test send of an alert channel. The
// records live in memory only; nothing here saves or re-applies anything.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::automation {
void register_automation_commands(CommandTable& table);
}  // namespace zephlin::commands::automation

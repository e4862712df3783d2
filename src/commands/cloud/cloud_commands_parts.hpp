#pragma once
// The cloud commands' registration, one function per file.
#include <string>
#include <vector>

#include "commands/cloud/cloud_answers.hpp"

namespace zephlin {
class AppState;
}
namespace zephlin::commands {
class CommandTable;
}
namespace zephlin::commands::cloud {
void register_device_commands(CommandTable& table);
void register_auth_commands(CommandTable& table);
void register_backup_commands(CommandTable& table);
void register_update_commands(CommandTable& table);

// {"ok": true}, or {"ok": false, "error": "credential_store" | "save_failed", "message"} naming what
// stayed behind.
CloudOutcome unpaired_answer(const std::vector<std::string>& left);
// The name of a backup given none: the device's name (else "本机"), " · " and the local minute.
std::string default_snapshot_name(AppState& state);
}  // namespace zephlin::commands::cloud

#pragma once
#include "commands/table/command_table.hpp"

namespace zephlin::app {
// Every command of the program, registered once.
const commands::CommandTable& command_table();
}  // namespace zephlin::app

#pragma once
// The node commands.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::nodes {
void register_node_commands(CommandTable& table);
}  // namespace zephlin::commands::nodes

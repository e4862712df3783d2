#pragma once
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::nodes {
// export_nodes, share_node, generate_qr_code and dedupe_nodes.
void register_node_tool_commands(CommandTable& table);
}  // namespace zephlin::commands::nodes

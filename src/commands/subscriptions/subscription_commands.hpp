#pragma once
// The subscription commands: add and refresh a subscription source, import a URL once or a pasted
// text, preview a text, list the imports, list and remove sources.
namespace zephlin::ipc {
class CommandTable;
void register_subscription_commands(CommandTable& table);
}  // namespace zephlin::ipc

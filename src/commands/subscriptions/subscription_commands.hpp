#pragma once
// The subscription commands: add and refresh a subscription source, import a URL once or a pasted
// text, preview a text, list the imports, list and remove sources.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::subscriptions {
void register_subscription_commands(CommandTable& table);
}  // namespace zephlin::commands::subscriptions

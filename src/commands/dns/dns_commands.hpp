#pragma once
// The DNS views: the domains the kernel's connections used, and whether DNS stays inside the kernel.
namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::dns {
void register_dns_commands(CommandTable& table);
}  // namespace zephlin::commands::dns

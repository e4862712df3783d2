#pragma once
// The routing configuration as a template package, pushed to and pulled from the user's own server:
// a cloud-sync address or a WebDAV file.
namespace zephlin::commands {
class CommandTable;
}
namespace zephlin::commands::template_package {
void register_bundle_sync_commands(CommandTable& table);
}  // namespace zephlin::commands::template_package

#include "commands/config/config_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/config/config_raw.hpp"
#include "commands/table/command_table.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "config/mod.hpp"
#include "core/nodes/connect_input/connect_input.hpp"

namespace zephlin::commands::config {
namespace {

Answer build_config(AppState& st, connect_input::NodeConfig node, std::optional<connect_input::Settings> settings) {
  // Without settings the record's own defaults: a test kernel needs ports it can listen on.
  connect_input::Settings s = settings ? *settings : connect_input::Settings{};
  auto built = zephlin::config::build_node_test_config(node, s, st.kernel ? st.kernel->build_tags() : std::nullopt);
  if (!built.ok()) return util::err(built.error());
  return util::to_ordered(built->config);
}

}  // namespace

void register_config_commands(CommandTable& t) {
  t.add("build_config", Mode::inline_call, build_config, arg::state(),
        arg::named<connect_input::NodeConfig>("node"), arg::named<std::optional<connect_input::Settings>>("settings"));
  register_config_raw_commands(t);
}

}  // namespace zephlin::commands::config

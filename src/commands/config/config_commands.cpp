#include "commands/config/config_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/config/config_raw.hpp"
#include "commands/table/command_table.hpp"
#include "config/node_test_config.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/proxy_node.hpp"

namespace zephlin::commands::config {
namespace {
using zephlin::config::NodeTestSettings;

// The answer is the kernel's own document, as it is.
util::Result<util::JsonValue> build_config(AppState& st, ProxyNode node, std::optional<NodeTestSettings> settings) {
  // Without settings the record's own defaults: a test kernel needs ports it can listen on.
  NodeTestSettings s = settings ? *settings : NodeTestSettings{};
  auto built = zephlin::config::build_node_test_config(node, s, st.kernel ? st.kernel->build_tags() : std::nullopt);
  if (!built.ok()) return util::err(built.error());
  return util::JsonValue(std::move(built->config));
}

}  // namespace

void register_config_commands(CommandTable& t) {
  t.add("build_config", Mode::inline_call, build_config, arg::state(), arg::named<ProxyNode>("node"),
        arg::named<std::optional<NodeTestSettings>>("settings"));
  register_config_raw_commands(t);
}

}  // namespace zephlin::commands::config

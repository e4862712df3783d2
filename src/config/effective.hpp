#pragma once
// Plans and the base document. Internal to generation; the entry is config::generate (config.hpp).
// Exposed for the tests of each step.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/generation.hpp"
#include "util/json.hpp"

namespace zephlin::config::effective {

// ---- documents ----

util::Json build_base_config(Generation& g, const std::string& proxy_tag, util::Json outbounds);
util::Json apply_routing_layers(Generation& g, util::Json base, const std::string& proxy_tag);
util::Json build_strategy_config(Generation& g, const std::vector<std::size_t>& members, const std::string& mode);
// The plan of the current strategy: its own group (as the routing layers build it) is the default
// route. None when its group cannot carry its name (a chain, a name another outbound or strategy holds).
std::optional<util::Json> build_current_strategy_config(Generation& g, const Strategy& current, const StrategyIndex& index);
util::Json build_template_config(Generation& g, const TemplateRecord& tpl);
util::Json build_fallback_config(Generation& g);
void add_multiplex(util::Json& outbound);
void ensure_geosite_cn(Generation& g, std::uint16_t mixed_port);

GeneratedConfig build_effective_config(const ConfigInputs& inputs);

}  // namespace zephlin::config::effective

#pragma once
// The standalone configuration of a single-node test kernel.
#include <string>
#include <vector>

#include "config/kernel_tags.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::connect_input {
struct NodeConfig;
struct Settings;
}  // namespace zephlin::connect_input

namespace zephlin::config {

struct NodeTestConfig {
  util::Json config;
  std::vector<std::string> warnings;
};

// One node behind a mixed inbound on the loopback address (also with LAN sharing on: a test kernel is
// never opened to the network). Fails when the kernel cannot run the node at all, or lacks a build
// tag the node needs (tags: the kernel's, when known).
util::Result<NodeTestConfig> build_node_test_config(const connect_input::NodeConfig& node,
                                                    const connect_input::Settings& settings,
                                                    const KernelTags& tags = std::nullopt);
util::Json build_standalone_config(const connect_input::Settings& settings, const std::string& final_tag,
                                   util::Json outbounds);

// Each text as it is, every other value as "?".
std::vector<std::string> value_strings(const std::vector<util::Json>& values);

}  // namespace zephlin::config

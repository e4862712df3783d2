#pragma once
// The standalone configuration of a single-node test kernel.
#include <cstdint>
#include <string>
#include <vector>

#include "config/kernel_tags.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
struct ProxyNode;
}  // namespace zephlin

namespace zephlin::config {

// The ports and switches a single-node configuration needs (not the settings store). Read from the
// build_config command's "settings", whose messages name it "Settings".
struct NodeTestSettings {
  std::uint16_t mixed_port = 7890;
  std::uint16_t clash_port = 9090;
  std::string log_level = "info";
  bool lan_share = false;
  bool tun = false;
  bool operator==(const NodeTestSettings&) const = default;
};

struct NodeTestConfig {
  util::Json config;
  std::vector<std::string> warnings;
};

// One node behind a mixed inbound on the loopback address (also with LAN sharing on: a test kernel is
// never opened to the network). Fails when the kernel cannot run the node at all, or lacks a build
// tag the node needs (tags: the kernel's, when known).
util::Result<NodeTestConfig> build_node_test_config(const ProxyNode& node, const NodeTestSettings& settings,
                                                    const KernelTags& tags = std::nullopt);
util::Json build_standalone_config(const NodeTestSettings& settings, const std::string& final_tag,
                                   util::Json outbounds);

}  // namespace zephlin::config

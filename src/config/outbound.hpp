#pragma once
// One node, one kernel outbound. The outbound holds only keys the kernel accepts for its type: node
// fields and extra options in the Clash vocabulary are written under the kernel's own names, what
// the kernel would refuse is left out and said in the warnings, and a node the kernel cannot run at
// all gives no outbound.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/kernel_tags.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"

namespace zephlin::config::outbound {

struct Converted {
  std::optional<util::Json> outbound;  // none: the kernel cannot run this node
  std::vector<std::string> warnings;
  // Outbounds the node's outbound dials through ("detour"), such as the ShadowTLS outbound in front of
  // a shadowsocks node; they go into the same configuration.
  std::vector<util::Json> companions;
};

// Gives the node's outbound another tag, its companions tags derived from it and the detour the new
// name; `taken` says whether a tag is in use already.
void retag(Converted& c, const std::string& tag, const std::function<bool(const std::string&)>& taken = {});

// Why the kernel cannot run the node, in the words of the warning generation gives; none when it can.
std::optional<std::string> kernel_refusal(const ProxyNode& node);
// The same for a kernel of these build tags: a node that needs a tag it lacks is refused too.
std::optional<std::string> kernel_refusal(const ProxyNode& node, const KernelTags& tags);
// kernel_refusal(node, tags) of each node that has one, in order: decided once, when nodes come in.
std::vector<std::string> kernel_refusals(const std::vector<ProxyNode>& nodes, const KernelTags& tags);

// Tagged with the node's name; callers that need another tag replace "tag". `runnable`: the caller
// has asked kernel_can_run already and been told yes.
Converted node_to_outbound(const ProxyNode& node, bool runnable = false);
// The twin for a single-node test kernel: from the node's own members only (its tls flag, raw source
// and import members are not read; a reality key, a fingerprint or an extra "tls" asks for TLS).
Converted node_to_test_outbound(const ProxyNode& node);

// Merges a node's extra options into its outbound under the kernel's names; `name` is for warnings.
void apply_extra_options(util::Json& outbound, const util::Json& extra, std::string_view name,
                         std::vector<std::string>& warnings);

// WireGuard nodes come out of the converters as endpoint objects (type "wireguard"); the kernel takes
// them only under "endpoints", whose tags share one namespace with the outbounds'. Moves them there.
void move_endpoints(util::Json& config);

// Whether node_to_outbound gives an outbound, without building it: the verdict kept with the node
// when it is of kRunRules, else decided now.
bool kernel_can_run(const ProxyNode& node);

// The version of the rules kernel_can_run decides by. Raise it with every change to what the kernel
// is taken to run (a kernel that runs more, a refusal added or dropped): verdicts kept with stored
// nodes under another version are then decided again.
inline constexpr std::uint32_t kRunRules = 1;
// The judge that decides a node's verdict by these rules, from its options alone (any kept verdict
// is not read).
KernelJudge kernel_judge();
// For nodes that come in from outside (a download, a paste, a bundle): whatever verdict they hold is
// dropped and each is judged by kernel_judge, once, so that the warnings and the list use that one.
void judge_incoming(std::vector<ProxyNode>& nodes);

}  // namespace zephlin::config::outbound

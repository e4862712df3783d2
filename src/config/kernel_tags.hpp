#pragma once
// The kernel's build tags and what a generated outbound needs of them: a kernel built without a tag
// refuses a configuration that uses what the tag brings.
#include <optional>
#include <set>
#include <string>

#include "util/json.hpp"

namespace zephlin::config {

// The tags the kernel was built with ("Tags:" of its "version"); nothing when they are not known,
// and then nothing is left out for want of one.
using KernelTags = std::optional<std::set<std::string>>;

// The first tag the outbound (or endpoint) needs that tags lacks; nothing when it needs none missing.
std::optional<std::string> missing_kernel_tag(const util::Json& outbound, const KernelTags& tags);

// Whether a node of that type may need a tag the kernel lacks (cheap, before its outbound is built):
// false only where every tag such a node can need is there.
bool may_lack_kernel_tag(const std::string& node_type, const KernelTags& tags);

// The first part of a whole configuration outside the nodes that needs a tag the kernel lacks (a DNS
// server over QUIC or HTTP/3, a DHCP one), said for the user; nothing when the kernel runs all of it.
std::optional<std::string> settings_tag_refusal(const util::Json& config, const KernelTags& tags);

}  // namespace zephlin::config

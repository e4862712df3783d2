#pragma once
// Whether a snapshot has a body, told apart from a body that holds an empty list.
#include <optional>
#include <string_view>
#include <vector>

#include "core/node_store/proxy_node.hpp"

namespace zephlin {
class SnapshotStore;
namespace snapshot_store {
// The body's nodes (secrets resolved, as load_body gives them), or none when the snapshot has no
// body that can be read: none written, written without success, removed, or unreadable.
std::optional<std::vector<ProxyNode>> find_body(SnapshotStore& store, std::string_view id);
}  // namespace snapshot_store
}  // namespace zephlin

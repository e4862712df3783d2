#pragma once
// Whether a snapshot has a body, told apart from a body that holds an empty list.
#include <optional>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/result.hpp"

namespace zephlin {
class SnapshotStore;
namespace snapshot_store {
// The body's nodes (secrets resolved, as load_body gives them); none when the snapshot has no body
// (none written, written without success, removed); an error when the body is damaged or its
// secrets cannot be read.
util::Result<std::optional<std::vector<ProxyNode>>> find_body(SnapshotStore& store, std::string_view id);
}  // namespace snapshot_store
}  // namespace zephlin

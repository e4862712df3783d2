#pragma once
// Writing stores back from a copy of them: a snapshot's record of every store, or a cloud backup.
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"

namespace zephlin {
class AppState;
}
namespace zephlin::backup {
struct BundleContent;
}
namespace zephlin::snapshot_store {
struct RecordedStores;
}

namespace zephlin::control {

// Each member the copy holds goes back through its store, in one fixed order; a member it lacks
// leaves its store as it is. Presets replace those there and bring their default with them: the
// copy's, or none. The caller holds the routing edits and a store_file::Batch, so the file writes
// land together at its commit. Answers the stores' refusals, in order.
//
// A snapshot's record is a whole copy: it replaces the settings (keeping the secret ones) and the
// templates, and nodes is its node list.
std::vector<std::string> write_stores(AppState& state, snapshot_store::RecordedStores& copy,
                                      std::vector<ProxyNode> nodes);
// A backup is laid over what is there: settings and templates it lacks stay; a default preset it
// gives without presets is set alone.
std::vector<std::string> write_stores(AppState& state, backup::BundleContent& copy);

}  // namespace zephlin::control

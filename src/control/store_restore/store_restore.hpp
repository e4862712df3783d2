#pragma once
// Writing stores back from a copy of them: a snapshot's record of every store, or a cloud backup.
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
}
namespace zephlin::backup_bundle {
struct BundleContent;
}
namespace zephlin::snapshot_store {
struct RecordedStores;
}

namespace zephlin::store_restore {

// Each member the copy holds goes back through its store, in one fixed order, and the file writes
// land together in one store_file::Batch; a member the copy lacks leaves its store as it is.
// Presets replace those there and bring their default with them: the copy's, or none. The caller
// holds the routing edits. Fails, every store as it was, when the node list cannot be saved or no
// file took the change (the node list and the sources then read back from disk); otherwise answers
// the stores' other refusals, in order, each also logged.
//
// A snapshot's record is a whole copy: it replaces the settings (keeping the secret ones) and the
// templates, and nodes is its node list.
util::Result<std::vector<std::string>> write_stores(AppState& state, snapshot_store::RecordedStores& copy,
                                                    std::vector<ProxyNode> nodes);
// A backup is laid over what is there: settings and templates it lacks stay; a default preset it
// gives without presets is set alone.
util::Result<std::vector<std::string>> write_stores(AppState& state, backup_bundle::BundleContent& copy);

}  // namespace zephlin::store_restore

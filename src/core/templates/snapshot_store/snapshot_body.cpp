/*
 * Passes on the result of read_body unchanged, without the warning and empty-list fallback of
 * load_body.
 */
#include "core/templates/snapshot_store/snapshot_body.hpp"

#include "core/templates/snapshot_store/snapshot_store.hpp"

namespace zephlin::snapshot_store {

util::Result<std::optional<std::vector<ProxyNode>>> find_body(SnapshotStore& store, std::string_view id) {
  return store.read_body(id);
}

}  // namespace zephlin::snapshot_store

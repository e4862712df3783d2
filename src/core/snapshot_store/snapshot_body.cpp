/*
 * Looks up a snapshot's stored nodes, probing the file first and loading through the store only
 * when its text parses.
 */
#include "core/snapshot_store/snapshot_body.hpp"

#include "core/snapshot_store/snapshot_store.hpp"
#include "util/store_file.hpp"

namespace zephlin::snapshot_store {

std::optional<std::vector<ProxyNode>> find_body(SnapshotStore& store, std::string_view id) {
  // The id becomes part of a file name below, so it is checked first.
  if (store.data_dir().empty() || !is_body_id(id)) return std::nullopt;
  auto r = util::store_file::read(store.data_dir() / kBodyFolder / (std::string(id) + ".json"));
  if (r.status != util::store_file::ReadStatus::ok) return std::nullopt;
  if (!node_store::read_node_list_text(r.text).ok()) return std::nullopt;
  return store.load_body(id);
}

}  // namespace zephlin::snapshot_store

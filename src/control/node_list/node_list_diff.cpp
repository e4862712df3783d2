/*
 * Defines the field table of the node list's change, built once on first call and shared
 * afterwards, with added, removed and changed all required.
 */
#include "control/node_list/node_list_diff.hpp"

#include "util/record_define.hpp"

namespace zephlin::node_list {

const util::rec::Table<NodeListDiff>& record_table(const NodeListDiff*) {
  using R = NodeListDiff;
  namespace r = util::rec;
  static const r::Table<R> t{"NodeListDiff", {r::required("added", &R::added), r::required("removed", &R::removed),
                                              r::required("changed", &R::changed)}};
  return t;
}

}  // namespace zephlin::node_list

ZEPHLIN_RECORD(zephlin::node_list::NodeListDiff);

// The node store's compare-and-replace and its import that keeps ids apart.
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/region/region.hpp"

namespace zephlin {

util::Result<std::size_t> NodeStore::append_nodes_with_own_ids(std::vector<ProxyNode> nodes,
                                                               const std::function<std::string()>& new_id,
                                                               util::store_file::Batch* change) {
  nodes = ready_nodes(std::move(nodes));
  std::size_t renamed = 0;
  {
    auto l = state_.lock();
    auto& list = l->nodes;
    const std::size_t before = list.size();
    // The ids in place in the list, which grows once first so that none of them moves.
    list.reserve(list.size() + nodes.size());
    std::unordered_set<std::string_view> taken;
    taken.reserve(list.size() + nodes.size());
    for (const ProxyNode& n : list) taken.insert(n.id);
    for (ProxyNode& n : nodes) {
      if (taken.count(n.id)) {
        do n.id = new_id();
        while (taken.count(n.id));
        ++renamed;
      }
      list.push_back(std::move(n));
      taken.insert(list.back().id);
    }
    // Saved under the same lock: a list that did not reach the disk is taken back.
    if (auto st = save_or_take_back(*l, [before](std::vector<ProxyNode>& back) { back.resize(before); }, change); !st.ok())
      return st.take_error();
  }
  return renamed;
}

std::optional<std::set<std::string>> NodeStore::replace_nodes_if(const std::vector<ProxyNode>& expected,
                                                                 std::vector<ProxyNode> next, util::Status* saved,
                                                                 util::store_file::Batch* change) {
  for (ProxyNode& n : next)
    if (!n.region) n.region = region::detect_region(n);
  {
    // An edited node is judged again; one left as it was keeps its verdict, whatever its copy holds.
    std::unordered_map<std::string_view, const ProxyNode*> was;
    was.reserve(expected.size());
    for (const ProxyNode& n : expected) was.emplace(n.id, &n);
    for (ProxyNode& n : next) {
      auto it = was.find(n.id);
      n.kernel = it != was.end() && *it->second == n ? it->second->kernel : KernelVerdict{};
      node_store::judge(n, judge_);
    }
  }
  std::set<std::string> gone;
  {
    auto l = state_.lock();
    if (l->nodes != expected) return std::nullopt;
    std::unordered_set<std::string_view> kept;
    kept.reserve(next.size());
    for (const ProxyNode& n : next) kept.insert(n.id);
    for (const ProxyNode& n : l->nodes)
      if (!kept.count(n.id)) gone.insert(n.id);
    std::vector<ProxyNode> before = std::exchange(l->nodes, std::move(next));
    // Saved under the same lock: a list that did not reach the disk is taken back.
    if (auto st = save_or_take_back(*l, [&](std::vector<ProxyNode>& back) { back = std::move(before); }, change); !st.ok()) {
      if (saved) *saved = st;
      return std::nullopt;
    }
  }
  return gone;
}

}  // namespace zephlin

#pragma once
// Lookups over a routing template's groups and rule sets that configuration generation, the strategy
// engine and the template conversion share, so all of them name things the same way.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace zephlin {
struct ProxyNode;
struct RuleSetEntry;
struct LayerStrategy;
}  // namespace zephlin

namespace zephlin::template_import {

// The template's groups; empty when the list is absent, not an array, or holds one unreadable element.
std::vector<LayerStrategy> imported_strategies(const util::Json& layers);

// Answers member texts against one node list. Each node's folded name and region are worked out
// once and each member text is answered once, so a template of hundreds of nested groups over
// thousands of nodes stays quick. The node list must outlive it and stay unchanged.
class MemberMatcher {
 public:
  explicit MemberMatcher(const std::vector<ProxyNode>& nodes);
  // Positions in the node list, in node order.
  const std::vector<std::size_t>& match(const std::string& member) const;
  const std::vector<ProxyNode>& nodes() const { return nodes_; }

 private:
  const std::vector<ProxyNode>& nodes_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  mutable std::vector<std::string> regions_;  // by node, filled when a member first names a region
  mutable std::unordered_map<std::string, std::vector<std::size_t>> answered_;
};

// Every node id under a group, nested groups followed; `visited` (group positions) stops cycles.
std::vector<std::string> expand_group_nodes(const std::vector<LayerStrategy>& groups, std::size_t index,
                                            const std::vector<ProxyNode>& nodes, std::set<std::size_t>& visited);
std::vector<std::string> expand_group_nodes(const std::vector<LayerStrategy>& groups, std::size_t index,
                                            const MemberMatcher& nodes, std::set<std::size_t>& visited);
// The outbound names of a group's kernel group: "direct", "block", "tplgrp_<template>_<i>" for a
// nested group, node tags (the node's name when the map lacks its id).
std::vector<std::string> resolve_group_members(const std::vector<LayerStrategy>& groups, std::size_t index,
                                               std::string_view template_id, const std::vector<ProxyNode>& nodes,
                                               const std::map<std::string, std::string>& tags);
std::vector<std::string> resolve_group_members(const std::vector<LayerStrategy>& groups, std::size_t index,
                                               std::string_view template_id, const MemberMatcher& nodes,
                                               const std::map<std::string, std::string>& tags);
// The same with the tags in a hash map: a generation over thousands of nodes looks one up per member.
std::vector<std::string> resolve_group_members(const std::vector<LayerStrategy>& groups, std::size_t index,
                                               std::string_view template_id, const MemberMatcher& nodes,
                                               const std::unordered_map<std::string, std::string>& tags);

}  // namespace zephlin::template_import

#pragma once
// The answers of the node commands, and share_node's argument; their field tables are in
// node_answers.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/nodes/node_tools/dedupe.hpp"

namespace zephlin::commands::nodes {

// A node of get_nodes: its members, and why the kernel cannot run it when it cannot.
struct ListedNode {
  ProxyNode node;
  std::optional<std::string> kernelWarning;
};
struct NodeList {
  std::vector<ListedNode> nodes;
  std::uint64_t count = 0;
};

// One row of get_node_rows, an array in the order of NodeRows::fields.
struct NodeRow {
  std::string id;
  std::string name;
  std::string type;
  std::string server;
  std::uint16_t port = 0;
  std::optional<std::string> region;
  std::optional<bool> reality;  // true for a node with REALITY options, else null
  std::optional<std::string> kernelWarning;
};
struct NodeRows {
  std::vector<std::string> fields;
  std::vector<NodeRow> rows;
  std::uint64_t count = 0;              // the whole list's (or import group's)
  std::optional<std::uint64_t> offset;  // where the rows start, when a range was asked for
};

struct NodesImported {
  bool ok = true;
  std::uint64_t count = 0;
  std::vector<std::string> warnings;
};
struct NodesCleared {
  bool ok = true;
  std::uint64_t removed = 0;
};
struct ImportRecordDeleted {
  bool ok = false;
  std::uint64_t removed = 0;
  std::vector<std::string> deletedTemplates;
  std::optional<std::string> error;  // absent when something went
};
struct NodeShared {
  bool ok = false;
  std::string uri;
  std::optional<std::string> error;  // absent when the node is there
};
struct ShareNodeInput {
  std::string node_id;
  bool masked = false;
};
struct QrCode {
  std::string data_url;
};
struct DedupeDone {
  bool ok = true;
  node_tools::DedupeReport report;
  bool applied = false;
};

}  // namespace zephlin::commands::nodes

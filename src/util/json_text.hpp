#pragma once
// Strict JSON text as a tree that keeps members in document order, repeated keys and byte offsets,
// so record readers can report duplicates and positions the way stored files need.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util::jsontext {

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  // Out of line: the members hold Nodes, which are complete only after this class.
  Node();
  ~Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;

  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;  // string value; for floats the number as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  std::size_t offset = 0;      // bytes consumed when the value was read
  std::size_t end_offset = 0;  // for arrays and objects: after the closing bracket
};

// A parsed document and the text it came from (for line/column of later faults).
struct Document {
  Node root;
  std::string_view text;
  // "<message> at line L column C" for a fault found at the given byte offset.
  std::string at(const std::string& message, std::size_t offset) const;
};

// Parses one JSON value that must be the whole text apart from JSON white space.
// Errors read like "trailing characters at line 1 column 5"; a text nested deeper than kMaxNesting
// levels fails with "recursion limit exceeded at ...", whatever the reader would do with the value.
Result<Document> parse(std::string_view text);

// Converts a node to a value: objects sorted by key, a repeated key keeping its last value.
Json to_json(const Node& n);
// Nesting levels of arrays and objects in a node (a scalar is 0).
int depth(const Node& n);

}  // namespace zephlin::util::jsontext

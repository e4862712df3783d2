#pragma once
// A YAML document read into one flat list of nodes, with its texts in one buffer: the form parse_yaml
// reads first and converts, and one that readers of a few members of a large document can walk
// without building the whole JSON value. The semantics are parse_yaml's (see yaml.hpp).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/text/yaml.hpp"

namespace zephlin::util::text {

class YamlTree {
 public:
  enum class Kind : std::uint8_t { null, boolean, integer, unsigned_integer, real, string, sequence, mapping, alias };
  using Index = std::uint32_t;

  // Nodes in document order: a container is followed by its members, each followed by its own.
  struct Node {
    union {
      bool b;
      std::int64_t i;
      std::uint64_t u;
      double d;
      Index target;  // an alias: the container it repeats (a scalar's alias is a copy of it)
    } v{};
    std::uint32_t text = 0, text_size = 0;  // a scalar's text as written, after decoding
    std::uint32_t key = 0, key_size = 0;    // a mapping member's key
    Index end = 0;                          // the index after this node and all it holds
    std::uint32_t count = 0;                // members of a container
    std::uint16_t depth = 0;                // levels of containers, aliases at full depth
    Kind kind = Kind::null;
  };

  YamlTree(std::vector<Node> nodes, std::string arena, std::vector<Index> cut = {})
      : nodes_(std::move(nodes)), arena_(std::move(arena)), cut_(std::move(cut)) {}

  // Exactly what parse_yaml reads, with the same errors.
  static Result<std::shared_ptr<const YamlTree>> read(std::string_view text, const YamlOptions& options = {});

  static constexpr Index root() { return 0; }
  const Node& node(Index i) const { return nodes_[i]; }
  // The node itself, or for an alias the container it repeats.
  Index resolved(Index i) const { return nodes_[i].kind == Kind::alias ? nodes_[i].v.target : i; }
  Kind kind(Index i) const { return nodes_[resolved(i)].kind; }
  std::string_view text(Index i) const {
    const Node& n = nodes_[resolved(i)];
    return {arena_.data() + n.text, n.text_size};
  }
  std::string_view key(Index i) const { return {arena_.data() + nodes_[i].key, nodes_[i].key_size}; }
  // Members of container c (resolved): from first_member(c) while below end_of(c), stepping with next().
  Index first_member(Index c) const { return resolved(c) + 1; }
  Index end_of(Index c) const { return nodes_[resolved(c)].end; }
  Index next(Index i) const { return nodes_[i].end; }
  // The member under key of mapping m, or none.
  std::optional<Index> member(Index m, std::string_view key) const;

  Json to_json(Index i) const;

  // Whether node i or anything it holds was cut for its depth (YamlOptions::cut_too_deep).
  bool holds_cut(Index i) const { return cuts_within(i) > 0; }
  std::size_t cuts_within(Index i) const;
  std::size_t cut_count() const { return cut_.size(); }

 private:
  std::vector<Node> nodes_;
  std::string arena_;
  std::vector<Index> cut_;  // ascending
};

}  // namespace zephlin::util::text

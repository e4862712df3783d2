#pragma once
// Where the nodes a reader makes come from: the caller's source label, the id source that names
// them and the room each list of nodes leaves beyond its own entries (see parse_text). Handed down
// through every reader; a bare label takes random ids and no room.
#include <cstddef>
#include <string>
#include <string_view>

namespace zephlin::util {
class IdSource;
}

namespace zephlin::subscription_parser {

struct Origin {
  Origin(std::string_view label) : label(label) {}
  Origin(const char* label) : label(label) {}
  Origin(const std::string& label) : label(label) {}
  Origin(std::string_view label, util::IdSource& ids, std::size_t room) : label(label), ids(&ids), room(room) {}

  std::string_view label;
  util::IdSource* ids = nullptr;
  std::size_t room = 0;

  // A new node's id.
  std::string new_id() const;
  // How many nodes a reader's list for `entries` entries has space for.
  std::size_t with_room(std::size_t entries) const { return entries + room; }
};

}  // namespace zephlin::subscription_parser

#pragma once
// Where the nodes a reader makes come from: the caller's source label and the id source that names
// them. Handed down through every reader; a bare label takes random ids.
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
  Origin(std::string_view label, util::IdSource& ids) : label(label), ids(&ids) {}

  std::string_view label;
  util::IdSource* ids = nullptr;

  // A new node's id.
  std::string new_id() const;
};

}  // namespace zephlin::subscription_parser

#pragma once
// Record identifiers: UUID version 4 texts, with a kind prefix where the owner wants one ("sub_", "snap_").
#include <string>
#include <string_view>

namespace zephlin::util {

std::string new_uuid_v4();
std::string new_id(std::string_view prefix);

// Injected where tests need predictable ids.
class IdSource {
 public:
  virtual ~IdSource() = default;
  virtual std::string uuid() = 0;
  std::string id(std::string_view prefix) { return std::string(prefix) + uuid(); }
};
IdSource& random_ids();

}  // namespace zephlin::util

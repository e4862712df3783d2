/*
 * Accepts 1 to 200 bytes from a fixed ASCII set, so a slash, a space or any byte of a UTF-8 letter
 * refuses the name.
 */
#include "util/file_name.hpp"

namespace zephlin::util {
bool is_safe_file_component(std::string_view s) {
  if (s.empty() || s.size() > 200) return false;
  if (s.find("..") != std::string_view::npos) return false;
  if (s == ".") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}
}  // namespace zephlin::util

#pragma once
// Values that become file names (rule-set, template, snapshot ids) must be one plain component.
#include <string_view>

namespace zephlin::util {
// [A-Za-z0-9._-]+, not "." or "..", no "..".
bool is_safe_file_component(std::string_view s);
}  // namespace zephlin::util

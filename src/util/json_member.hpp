#pragma once
// Members of parsed JSON values read leniently: a member of another kind reads as absent.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::util {

// The string held under key: none when o is no object, has no such member or holds another kind there.
std::optional<std::string> text_member(const Json& o, std::string_view key);
// The same, with fallback in place of none.
std::string text_member_or(const Json& o, std::string_view key, std::string_view fallback = {});

// The string v holds, or fallback when it holds another kind (or, for a pointer, is none).
std::string text_or(const Json& v, std::string_view fallback = {});
std::string text_or(const Json* v, std::string_view fallback = {});

}  // namespace zephlin::util

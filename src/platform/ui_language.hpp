#pragma once
// The user's preferred user-interface languages as language names such as "zh-CN".
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace zephlin::platform {

// LANGUAGE (a colon-separated list) first, then the locale of the first non-empty of LC_ALL,
// LC_MESSAGES and LANG. "C" and "POSIX" name no language. Codesets and modifiers are dropped
// ("zh_CN.UTF-8@x" gives "zh-CN"); duplicates are kept once, in first position.
std::vector<std::string> preferred_ui_languages(const EnvLookup& env);
std::vector<std::string> preferred_ui_languages();

// One locale or LANGUAGE entry as a language name; empty when it names none.
std::string locale_to_language_name(std::string_view locale);

}  // namespace zephlin::platform

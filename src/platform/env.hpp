#pragma once
// Environment lookups are injected so that path and language choices can be tested
// without touching the process environment.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::platform {

// The system the program runs on, as it names itself to the page and to the cloud service.
inline constexpr const char* kPlatformName = "linux";

// The value of a variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the real process environment.
EnvLookup process_env();

// A non-empty value, or nothing (an empty variable counts as unset).
std::optional<std::string> env_non_empty(const EnvLookup& env, std::string_view name);

}  // namespace zephlin::platform

#pragma once
// An environment made of a fixed table, for code that takes an EnvLookup.
#include <map>
#include <string>

#include "platform/env.hpp"

namespace zephlin::test {

inline platform::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace zephlin::test

#pragma once
// Template packages: the stored templates (optionally with the nodes and subscription sources) as one
// JSON text, carried from one installation to another.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::package_transfer {

struct Built {
  std::string text;
  std::uint64_t templates = 0;
  std::uint64_t nodes = 0;
};
Built build_template_package(AppState& state, bool include_nodes);

struct Imported {
  std::uint64_t templates = 0;
  std::uint64_t nodes_added = 0;
  std::vector<std::string> errors;  // store files that could not be saved
};
// A package that cannot be read whole changes nothing.
util::Result<Imported> import_template_package(AppHandle* app, AppState& state, const std::string& text);

}  // namespace zephlin::package_transfer

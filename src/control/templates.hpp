#pragma once
// Applying a stored template: its routing installed, its rule sets refreshed in the background, a
// snapshot of the node list taken and the configuration re-applied.
#include <string>
#include <vector>

#include "core/templates/template_store/template_record.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::control {

struct ApplyOutcome {
  bool reloaded = false;
  // What could not be saved; the change stays in memory.
  std::vector<std::string> errors;
};

ApplyOutcome apply_template(AppHandle* app, AppState& state, const TemplateRecord& record);

}  // namespace zephlin::control

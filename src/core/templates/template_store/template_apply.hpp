#pragma once
// Applying a stored template: its rules, rule sets and strategies replace the earlier template's,
// it becomes the active one, its stated switches reach the settings, and the configuration is re-applied.
#include <string>
#include <vector>

#include "core/templates/template_store/template_record.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::template_store {

struct ApplyOutcome {
  bool reloaded = false;
  // What could not be saved; the change stays in memory.
  std::vector<std::string> errors;
};

ApplyOutcome apply_record(AppHandle* app, AppState& state, const TemplateRecord& record);

}  // namespace zephlin::template_store

#pragma once
// Applying a stored template: its routing installed, its rule sets refreshed in the background, a
// snapshot of the node list taken and the configuration re-applied.
#include <optional>
#include <string>
#include <vector>

#include "core/templates/template_store/template_record.hpp"
#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::template_control {

struct ApplyOutcome {
  bool reloaded = false;
};

// The answer's error when the snapshot before an application could not be saved.
inline constexpr const char* kSnapshotNotSaved = "应用前的快照未能保存，模板未应用: ";

// All or nothing: the error says why nothing changed (the snapshot before it, or a file that could
// not be written). Within an outer change, the snapshot and the application are part of it and land
// with its commit.
util::Result<ApplyOutcome> apply_template(AppHandle* app, AppState& state, const TemplateRecord& record,
                                          util::store_file::Batch* outer = nullptr);

struct TemplateDeletion {
  bool found = false;
  // The deletion stands; the routing that follows it (the template taking over) could not be put in
  // force.
  std::optional<std::string> routing_error;
};
// The template and the rules, rule sets and strategies it brought go in one change, all or nothing;
// then the routing follows: the next template takes over when it was the active one, none is left
// when it was the last.
util::Result<TemplateDeletion> delete_template(AppHandle* app, AppState& state, const std::string& id);

}  // namespace zephlin::template_control

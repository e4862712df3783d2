#pragma once
// A stored template's routing put into the stores: its rules, rule sets and strategies replace the
// earlier template's, it becomes the active one and its stated switches reach the settings.
#include <string>
#include <vector>

#include "core/templates/template_store/template_record.hpp"

namespace zephlin {
class AppState;
}  // namespace zephlin
namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin::template_apply {

// Answers what could not be saved; the change stays in memory for the next save. The caller holds
// the state's routing-edit lock, so that no other template's replacements interleave. Every save
// is part of `change`.
std::vector<std::string> install_routing(AppState& state, const TemplateRecord& record, util::store_file::Batch* change = nullptr);

}  // namespace zephlin::template_apply

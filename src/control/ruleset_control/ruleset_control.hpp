#pragma once
// The rule-set and preset operations that end with a re-apply of the configuration.
#include <string>

#include "util/json.hpp"

namespace zephlin {
class AppState;
class AppHandle;
struct UpdateRuleSetInput;
}  // namespace zephlin

namespace zephlin::ruleset_control {

// Remote sets never downloaded (not cached, not built-in, with a URL); re-applies when one arrived.
// A thread body: blocks until every download has ended.
void startup_fetch_uncached(AppHandle* app, AppState& state);
// The auto-update loop's download of one due set; re-applies on success, drops a failure.
void auto_update_one(AppHandle* app, AppState& state, const std::string& id);

// The fetch above and the refresh of a template's sets, started in the background; they return at
// once and report nothing.
void spawn_fetch_uncached(AppHandle* app, AppState& state);
// Re-applies once when at least one of the template's sets was downloaded.
void spawn_template_set_refresh(AppHandle* app, AppState& state, const std::string& template_id);

// The command bodies.
util::Status update_rule_set(AppHandle* app, AppState& state, const std::string& id, const UpdateRuleSetInput& input);
bool restore_builtin_rule_set(AppHandle* app, AppState& state, const std::string& id);
// {"ok", "warning", "kernel": {"reloaded"}}
util::OJson apply_default_preset(AppHandle* app, AppState& state, const std::string& id);

}  // namespace zephlin::ruleset_control

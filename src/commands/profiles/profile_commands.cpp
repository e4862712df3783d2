/*
 * Lists, switches, installs and resets the two routing profiles, recommended and custom. The
 * active profile's content is captured from the live stores, the other's comes from its saved
 * document. Commands that change something hold st.routing_edits while they work; those that
 * replace the routing gather the writes in one batch and end in finished. A refusal, such as an
 * unknown id, comes back as a ReloadAnswer whose first value is false, not as a util error.
 */
#include "commands/profiles/profile_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/templates/profile_store/profile_store.hpp"
#include "control/profiles/profiles.hpp"
#include "util/store_file.hpp"
#include "commands/table/common_answers.hpp"
#include "commands/profiles/profile_answers.hpp"
#include "util/rec.hpp"

namespace zephlin::commands::profiles {
namespace {

constexpr const char* kRecommended = "recommended";
constexpr const char* kCustom = "custom";

// With no active mark stored, the live routing counts as custom, so switching away saves it into
// custom's document.
std::string active_of(AppState& st) { return st.profile_store->active_id().value_or(kCustom); }

// A saved document wins; without one, recommended is built afresh and custom is empty. Callers ask
// only for the inactive profile, since the active one's edits may not have reached its document
// yet.
ProfileSnapshot stored_or_built(AppState& st, const std::string& id) {
  if (auto doc = st.profile_store->load_profile(id)) return *doc;
  return id == kRecommended ? zephlin::profiles::build_recommended(st) : ProfileSnapshot{};
}

util::Result<ProfileList> get_profiles(AppState& st) {
  ProfileList out;
  out.active = active_of(st);
  const std::string& active = out.active;
  for (const char* id : {kRecommended, kCustom}) {
    const ProfileSnapshot content = id == active ? zephlin::profiles::capture_current(st) : stored_or_built(st, id);
    auto stored = st.profile_store->load_profile(id);
    const bool recommended = std::string(id) == kRecommended;
    // Only recommended can be modified: it is compared with a fresh build, while custom has no
    // such baseline and reports false.
    out.profiles.push_back(ProfileEntry{
        id, recommended ? "Zephlin 推荐" : "自定义", recommended,
        recommended && zephlin::profiles::comparison_form(content) !=
                           zephlin::profiles::comparison_form(zephlin::profiles::build_recommended(st)),
        stored && !stored->savedAt.empty() ? std::optional<std::string>(stored->savedAt) : std::nullopt,
        content.strategies.size(), content.ruleSets.size(), content.rules.size()});
  }
  return out;
}

bool known(const std::string& id) { return id == kRecommended || id == kCustom; }

// Ends a profile change: put in place whole, or refused whole when a step or the commit failed (the
// stores then read back their files).
util::Result<ReloadAnswer> finished(AppHandle& app, AppState& st, util::store_file::Batch& change, std::vector<std::string> errors) {
  // One failed step is enough to keep the whole batch from being committed.
  if (errors.empty()) {
    if (auto c = commit_change(st, change, "profile change"); c.ok())
      return ReloadAnswer{true, zephlin::connection_control::apply_config_change(&app, st)};
    else errors.push_back(c.error());
  } else {
    st.reload_stores();
  }
  return ReloadAnswer{false, false, joined_errors(errors)};
}

util::Result<ReloadAnswer> switch_profile(AppHandle& app, AppState& st, std::string id) {
  if (!known(id)) return ReloadAnswer{false, false, "未知方案"};
  std::lock_guard edit(st.routing_edits);
  const std::string active = active_of(st);
  // Going on would apply the active profile's own document, which may lag behind the live routing,
  // and lose edits.
  if (id == active) return ReloadAnswer{true, false};
  // The routing being left must be safe in its document before the live stores are overwritten.
  util::store_file::Batch change(st.data_dir);
  if (auto saved = st.profile_store->save_profile(active, zephlin::profiles::capture_current(st), &change); !saved.ok())
    return ReloadAnswer{false, false, saved.error()};
  auto errors = zephlin::profiles::apply_document(st, stored_or_built(st, id), &change);
  // Queued even when applying failed, so the answer can name both errors; finished then commits
  // neither.
  if (auto s = st.profile_store->set_active(id, &change); !s.ok()) errors.push_back(s.error());
  return finished(app, st, change, std::move(errors));
}

util::Result<ReloadAnswer> install_profile(AppHandle& app, AppState& st, std::string id) {
  if (!known(id)) return ReloadAnswer{false, false, "未知方案"};
  std::lock_guard edit(st.routing_edits);
  // Custom takes over the live routing as it stands: only the mark moves, and custom's saved
  // document is not loaded.
  if (id == kCustom) {
    if (auto s = st.profile_store->set_active(std::string(kCustom)); !s.ok()) return ReloadAnswer{false, false, s.error()};
    return ReloadAnswer{true, zephlin::connection_control::apply_config_change(&app, st)};
  }
  const std::string active = active_of(st);
  const ProfileSnapshot capture = zephlin::profiles::capture_current(st);
  // The saved document, the live routing and the active mark change together: a kill between them
  // would leave the routing of one profile marked as another's, to be saved into its document.
  util::store_file::Batch change(st.data_dir);
  // An empty live routing is not saved over the document; rule sets alone do not count as content
  // here.
  if (!capture.strategies.empty() || !capture.rules.empty()) {
    // Into the document of the profile that holds this content now.
    if (auto saved = st.profile_store->save_profile(active, capture, &change); !saved.ok())
      return ReloadAnswer{false, false, saved.error()};
  }
  auto errors = zephlin::profiles::apply_document(st, zephlin::profiles::build_recommended(st), &change);
  if (auto s = st.profile_store->set_active(std::string(kRecommended), &change); !s.ok()) errors.push_back(s.error());
  return finished(app, st, change, std::move(errors));
}

util::Result<ReloadAnswer> reset_recommended(AppHandle& app, AppState& st) {
  std::lock_guard edit(st.routing_edits);
  // Done even while custom is active: the next switch to recommended then finds no document and
  // builds it afresh.
  if (auto s = st.profile_store->delete_profile(kRecommended); !s.ok()) return ReloadAnswer{false, false, s.error()};
  if (active_of(st) != kRecommended) return ReloadAnswer{true, false};
  util::store_file::Batch change(st.data_dir);
  // The mark already names recommended here, so the batch needs only the routing.
  auto errors = zephlin::profiles::apply_document(st, zephlin::profiles::build_recommended(st), &change);
  return finished(app, st, change, std::move(errors));
}

}  // namespace

// The arg entries follow each handler's parameter order, with app before state where a handler
// takes both.
void register_profile_commands(CommandTable& t) {
  t.add("get_profiles", Mode::inline_call, get_profiles, arg::state());
  t.add("switch_profile", Mode::inline_call, switch_profile, arg::app(), arg::state(), arg::named<std::string>("id"));
  t.add("install_profile", Mode::inline_call, install_profile, arg::app(), arg::state(),
        arg::named<std::string>("id"));
  t.add("reset_recommended", Mode::inline_call, reset_recommended, arg::app(), arg::state());
}

}  // namespace zephlin::commands::profiles

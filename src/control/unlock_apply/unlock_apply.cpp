/*
 * Builds a strategy from the node ids a detection hands over and makes it the current one. The ids
 * and the mode are checked first, and a refusal answers with ok false before anything is stored.
 * The strategy and the three settings that select it then go through one batch, which
 * commit_change puts in place. The configuration is re-applied only after that, so a failed save
 * never reaches the kernel.
 */
#include "control/unlock_apply/unlock_apply.hpp"

#include <chrono>
#include <set>

#include "control/connection_control/connection_control.hpp"
#include "control/references/references.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"
#include "util/validate.hpp"

namespace zephlin::unlock_apply {

const util::rec::Table<UnlockApplied>& record_table(const UnlockApplied*) {
  using R = UnlockApplied;
  namespace r = util::rec;
  // Built on the first call and shared by later ones; error is the one field declared optional,
  // since a success carries none.
  static const r::Table<R> t{"UnlockApplied", {r::required("ok", &R::ok), r::required("applied", &R::applied),
                                               r::required("mode", &R::mode), r::required("connected", &R::connected),
                                               r::required("kernel", &R::kernel), r::optional("error", &R::error)}};
  return t;
}

namespace {

UnlockApplied reply(bool ok, std::uint64_t applied, const std::string& mode, bool connected, bool reloaded,
                    std::optional<std::string> error) {
  return UnlockApplied{ok, applied, mode, connected, kernel_reloaded::KernelReloaded{reloaded}, std::move(error)};
}

}  // namespace

UnlockApplied apply_unlock_result(AppHandle* app, AppState& st, const unlock_detector::ApplyUnlockInput& input) {
  // Refusals report zero nodes and not connected whatever the real connection state is, as nothing
  // was looked up or changed.
  if (input.nodeIds.empty()) return reply(false, 0, input.mode, false, false, "未指定节点");
  // A group of the unlocked nodes: no chain, and of the front end's words only the self-choosing ones.
  if (auto bad = strategy_mode_problem_among("mode", input.mode, [](ModeText m) {
        return m.mode != StrategyMode::chain && (m.spelling != ModeSpelling::front_end || chooses_by_itself(m.mode));
      }))
    return reply(false, 0, input.mode, false, false, *bad);
  {
    references::Known known(st);
    // The first id that is not known refuses the whole request, and the error names its position,
    // such as nodeIds[2] for the third.
    for (std::size_t i = 0; i < input.nodeIds.size(); ++i)
      if (auto p = known.node("nodeIds[" + std::to_string(i) + "]", input.nodeIds[i]))
        return reply(false, 0, input.mode, false, false, *p);
  }
  const std::set<std::string> wanted(input.nodeIds.begin(), input.nodeIds.end());
  std::vector<std::string> ids;
  std::set<std::string> taken;
  // Members follow the order of the node list, not that of the input, and an id counts once. With
  // input b, a, b and a list of a, b, c the result is a, b, so applied is 2.
  for (const auto& n : st.node_store->list_nodes())
    if (wanted.contains(n.id) && taken.insert(n.id).second) ids.push_back(n.id);
  if (ids.empty()) return reply(false, 0, input.mode, false, false, "未找到匹配的节点");

  // Whole seconds since the epoch make the id: a clock at 1700000000.9 s gives unlock-1700000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(st.clock().now().time_since_epoch()).count();
  const std::string stamp = time_util::to_rfc3339_utc(st.clock().now());
  Strategy s;
  s.id = "unlock-" + std::to_string(seconds);
  s.name = kUnlockStrategyName;
  s.kind = input.mode;
  for (const auto& id : ids) s.members.push_back(StrategyMember{"exit", id});
  s.createdAt = stamp;
  s.updatedAt = stamp;
  s.enabled = true;
  {
    // The strategy and the settings that point at it land together.
    util::store_file::Batch change(st.data_dir);
    // Copied before s is moved into the store, because the settings below still need the id.
    const std::string id = s.id;
    auto stored = st.strategy_store->upsert(std::move(s), &change);
    util::Status step = stored.ok() ? util::Status::success() : util::Status(util::err(stored.error()));
    if (step.ok())
      if (auto u = st.settings_store->update(settings_store::SettingsPatch()
                                                 .set(&settings_store::Settings::strategyGroup, ids)
                                                 .set(&settings_store::Settings::strategyMode, input.mode)
                                                 .set(&settings_store::Settings::currentStrategyId, id),
                                             &change);
          !u.ok())
        step = util::err(u.error());
    // The batch is dropped uncommitted here, so the stores go back to what their files hold. In
    // the other branch commit_change does that itself when no file took the change.
    if (!step.ok()) st.reload_stores();
    else step = commit_change(st, change, "unlock result");
    if (!step.ok()) return reply(false, 0, input.mode, false, false, step.error());
  }
  // The strategy is already saved, so a re-apply that reloads nothing still answers ok, with
  // reloaded false.
  const bool reloaded = connection_control::apply_config_change(app, st);
  // Read after the re-apply, so the answer carries the state as it is after that step.
  const bool connected = st.connection_state() == ConnectionState::connected;
  return reply(true, ids.size(), input.mode, connected, reloaded, std::nullopt);
}

}  // namespace zephlin::unlock_apply

ZEPHLIN_RECORD(zephlin::unlock_apply::UnlockApplied);

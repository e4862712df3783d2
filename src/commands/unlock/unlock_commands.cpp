/*
 * Starts a detection over chosen or all nodes, reports its state and passes a finished result on
 * to be applied. A start checks in turn that nodes exist, that the selection matches some and that
 * the kernel file is there, and only then hands the detector its nodes and environment. Refusals
 * are ordinary replies with ok false and a text. Start and status replies carry the detector's
 * current job and the service names.
 */
#include "commands/unlock/unlock_commands.hpp"
#include "commands/unlock/unlock_answers.hpp"

#include <filesystem>
#include <set>

#include "commands/table/command_table.hpp"
#include "config/outbound.hpp"
#include "control/unlock_apply/unlock_apply.hpp"
#include "core/diagnostics/unlock_detector/detector.hpp"
#include "core/diagnostics/unlock_detector/services.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"

namespace zephlin::commands::unlock {
namespace {
namespace ud = unlock_detector;

util::Result<UnlockReply> reply(bool ok, bool started, ud::UnlockJob job, std::optional<std::string> error) {
  return UnlockReply{ok, started, std::move(job), ud::service_names(), std::move(error)};
}

// Gathers what a probe needs from the application state, so the detector receives it as one value.
ud::ProbeEnv probe_env(AppState& st, const std::filesystem::path& kernel) {
  ud::ProbeEnv env;
  env.kernel = kernel;
  // An empty data folder gives the working directory itself, with no runtime folder below it.
  env.folder = st.data_dir.empty() ? std::filesystem::path(".") : st.data_dir / "runtime";
  // Sharing with an empty owner makes a pointer that counts and frees nothing. The kernel
  // manager's runner, and the sleeper below, must therefore outlive each copy of this environment.
  env.runner = std::shared_ptr<platform::ProcessRunner>(std::shared_ptr<void>(), &st.kernel->runner());
  env.net = st.net;
  env.http = st.http;
  env.sleeper = std::shared_ptr<util::Sleeper>(std::shared_ptr<void>(), &st.sleeper());
  // Tests point the services at loopback servers; every other host check stays.
  const bool loopback = st.connection->allow_loopback_targets || st.download_policy().permits_loopback();
  env.policy = loopback ? platform::HostPolicy::allow_loopback_for_tests() : platform::HostPolicy::public_only();
  env.ip_echo = st.public_services.ip_echo;
  env.ip_geo = st.public_services.ip_geo;
  env.origins = st.public_services.unlock_origins;
  // The lambda captures nothing, so it can be called after this function has returned.
  env.node_outbound = [](const ProxyNode& node) -> util::Result<util::Json> {
    auto converted = config::outbound::node_to_outbound(node);
    if (!converted.outbound) {
      std::string why = "内核无法运行节点「" + node.name + "」";
      // Each conversion warning is appended after "; ", so the message says why the node was
      // refused.
      for (const auto& w : converted.warnings) why += "; " + w;
      return util::err(why);
    }
    // The probe kernel runs one outbound; one that dials through another cannot be probed alone.
    if (!converted.companions.empty())
      return util::err("节点「" + node.name + "」经 ShadowTLS 前置出站连接，解锁检测暂不支持这种节点");
    return *converted.outbound;
  };
  return env;
}

util::Result<UnlockReply> start_unlock_detect(AppHandle& app, AppState& st, ud::StartUnlockInput input) {
  auto& detector = *st.unlock;
  const auto nodes = st.node_store->list_nodes();
  if (nodes.empty()) return reply(false, false, detector.job_status(), "没有已导入的节点");
  std::vector<ProxyNode> selected;
  // No ID list means all nodes, whereas an empty list matches none and is refused.
  if (input.nodeIds) {
    const std::set<std::string> wanted(input.nodeIds->begin(), input.nodeIds->end());
    std::set<std::string> taken;
    // Going through the stored nodes keeps their order: asking for c, a with a, b, c stored
    // selects a, c. Unknown IDs are ignored, and taken lets an ID in only once.
    for (const auto& n : nodes)
      if (wanted.contains(n.id) && taken.insert(n.id).second) selected.push_back(n);
    if (selected.empty()) return reply(false, false, detector.job_status(), "没有匹配的节点");
  } else {
    selected = nodes;
  }
  const std::filesystem::path kernel = st.kernel->kernel_path();
  std::error_code ec;
  // The overload with an error code does not throw on a file system error; a path that cannot be
  // examined is reported as not found.
  if (kernel.empty() || !std::filesystem::exists(kernel, ec))
    return reply(false, false, detector.job_status(), "未找到 sing-box：" + kernel.string());
  // The start is a statement of its own, so the job status read for the reply is taken after it.
  const bool started = detector.start_job(&app, std::move(selected), probe_env(st, kernel));
  // A job already in progress gives ok true with started false and a text, which sets it apart
  // from the refusals above.
  return reply(true, started, detector.job_status(),
               started ? std::nullopt : std::optional<std::string>("已有检测任务在进行中"));
}

// started is false in each status reply; whether a detection is going on has to be read from the
// job.
util::Result<UnlockReply> get_unlock_detect_status(AppState& st) { return reply(true, false, st.unlock->job_status(), std::nullopt); }

util::Result<unlock_apply::UnlockApplied> apply_unlock_result(AppHandle& app, AppState& st, ud::ApplyUnlockInput input) {
  return unlock_apply::apply_unlock_result(&app, st, input);
}

}  // namespace

// The input name given here is the argument name under which both input records are passed.
void register_unlock_commands(CommandTable& t) {
  t.add("start_unlock_detect", Mode::inline_call, start_unlock_detect, arg::app(), arg::state(),
        arg::named<ud::StartUnlockInput>("input"));
  t.add("get_unlock_detect_status", Mode::inline_call, get_unlock_detect_status, arg::state());
  t.add("apply_unlock_result", Mode::inline_call, apply_unlock_result, arg::app(), arg::state(),
        arg::named<ud::ApplyUnlockInput>("input"));
}

}  // namespace zephlin::commands::unlock

/*
 * Passes each call on to the socket client functions or to the unit, adding only the conversion of
 * the status record. The daemon:: prefix is needed where a member has the same name, as the bare
 * name would find the member and not the free function.
 */
#include "core/kernel/daemon/service.hpp"

#include "core/kernel/daemon/client.hpp"

namespace zephlin::daemon {

Service::Service(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<Unit> unit)
    : http_(std::move(http)), unit_(std::move(unit)) {}

bool Service::is_alive(const std::filesystem::path& dir) { return daemon::is_alive(*http_, dir); }
bool Service::task_exists() { return unit_->task_exists(); }
util::Status Service::ensure_running(const std::filesystem::path& dir) { return unit_->ensure_running(dir); }

std::optional<Service::Status> Service::query_status(const std::filesystem::path& dir) {
  auto s = daemon::query_status(*http_, dir);
  // No answer from the client stays an empty result, distinct from a status that says the kernel
  // is not running.
  if (!s) return std::nullopt;
  return Status{s->running, s->pid, s->state, s->error, s->held, s->carrying};
}

util::Status Service::request_stop(const std::filesystem::path& dir) { return daemon::request_stop(*http_, dir); }

util::Result<std::uint32_t> Service::request_start(const std::filesystem::path& dir, const util::Json& config) {
  return daemon::request_start(*http_, dir, config);
}

util::Result<Service::Logs> Service::fetch_logs(const std::filesystem::path& dir, std::uint64_t after) {
  return daemon::fetch_logs(*http_, dir, after);
}

}  // namespace zephlin::daemon

/*
 * Joins two ways of reaching the daemon behind the kernel manager's Daemon interface. Calls about
 * a daemon that answers on its socket go through the HTTP client, while those about its
 * installation, enabling and start go to the Unit. The class keeps no state of its own beyond
 * these two shared objects.
 */
#pragma once
// The daemon as the kernel manager uses it: the socket client and the service unit together.
#include <memory>

#include "core/kernel/daemon/unit.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"

namespace zephlin::daemon {

class Service final : public kernel_manager::Daemon {
 public:
  Service(std::shared_ptr<platform::HttpClient> http, std::shared_ptr<Unit> unit);

  bool is_alive(const std::filesystem::path& data_dir) override;
  bool task_exists() override;
  util::Status ensure_running(const std::filesystem::path& data_dir) override;
  std::optional<Status> query_status(const std::filesystem::path& data_dir) override;
  util::Status request_stop(const std::filesystem::path& data_dir) override;
  util::Result<std::uint32_t> request_start(const std::filesystem::path& data_dir, const util::Json& config) override;
  util::Result<Logs> fetch_logs(const std::filesystem::path& data_dir, std::uint64_t after) override;
  bool is_disabled() override { return unit_->is_disabled(); }
  util::Status install_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir) override {
    return unit_->install_from_app(exe, data_dir);
  }
  util::Status uninstall_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir) override {
    return unit_->uninstall_from_app(exe, data_dir);
  }

  // Both accessors dereference without a check, so the constructor must be given non-null
  // pointers. The references last only as long as something still shares the objects.
  Unit& unit() { return *unit_; }
  platform::HttpClient& http() { return *http_; }

 private:
  std::shared_ptr<platform::HttpClient> http_;
  std::shared_ptr<Unit> unit_;
};

}  // namespace zephlin::daemon

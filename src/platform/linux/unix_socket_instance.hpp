#pragma once
// The single-instance guard on a Unix socket (normally in $XDG_RUNTIME_DIR). A later launch connects
// and says so; only peers of the same user (SO_PEERCRED) are listened to.
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/single_instance.hpp"

namespace zephlin::platform {

class UnixSocketInstance final : public SingleInstance {
 public:
  explicit UnixSocketInstance(std::filesystem::path socket_path);
  ~UnixSocketInstance() override;

  util::Result<bool> acquire(std::function<void()> on_second) override;

 private:
  void serve();
  std::filesystem::path path_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::function<void()> on_second_;
  std::thread thread_;
};

}  // namespace zephlin::platform

#pragma once
// The daemon's socket file where its clients look for it (an owner-only folder, an owner-only
// socket), for tests whose requests a fake HTTP client answers.
#include <filesystem>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "core/kernel/daemon/daemon.hpp"
#include "platform/linux/tcp_loopback.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {

struct PlantedDaemon {
  PlantedDaemon(const std::filesystem::path& data, const std::string& token) {
    if (!daemon::check_own_folders(data).ok()) return;
    auto l = platform::listen_unix(daemon::socket_path(data));
    if (l.ok()) listener = std::move(l).value();
    write_file(daemon::runtime_dir(data) / "daemon.token", token);
    ::chmod((daemon::runtime_dir(data) / "daemon.token").c_str(), 0600);
  }
  std::unique_ptr<platform::StreamListener> listener;
};

}  // namespace zephlin::test

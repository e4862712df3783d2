#pragma once
// The program's own services for a benchmark's data folder: credentials in a file there, no system
// proxy, DNS or autostart to change, no log.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "core/state/services/services.hpp"
#include "platform/dns_switch.hpp"
#include "platform/system_proxy.hpp"
#include "util/log.hpp"

namespace zephlin::bench {

inline AppServices bench_services(const std::filesystem::path& data_dir) {
  AppServices s = app::real_services(data_dir, app::SecretStoreChoice::file);
  s.autostart = nullptr;
  s.proxy = std::make_shared<platform::UnsupportedSystemProxy>();
  s.dns = std::make_shared<platform::UnsupportedDns>();
  s.languages = [] { return std::vector<std::string>{"zh-CN"}; };
  s.log = &util::null_logger();
  return s;
}

}  // namespace zephlin::bench

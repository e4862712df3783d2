#pragma once
// The services of an application state under test: the given folder, an in-memory credential store,
// a fake autostart, the Chinese interface language and the test's log. Tests replace what they need.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/state/app_state/app_state.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_secret_backend.hpp"

namespace zephlin::test {

inline AppServices test_services(const std::filesystem::path& data_dir, util::Logger* log = nullptr) {
  AppServices s;
  s.data_dir = data_dir;
  s.secrets = std::make_shared<FakeSecretBackend>();
  s.autostart = std::make_shared<FakeAutostart>();
  s.languages = [] { return std::vector<std::string>{"zh-CN"}; };
  s.log = log;
  return s;
}

}  // namespace zephlin::test

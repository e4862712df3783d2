#pragma once
// An autostart registration held in memory.
#include <atomic>
#include <optional>
#include <string>

#include "platform/autostart.hpp"

namespace zephlin::test {

class FakeAutostart final : public platform::Autostart {
 public:
  util::Result<bool> is_enabled() override;
  util::Status enable() override;
  util::Status disable() override;

  std::atomic<bool> enabled{false};
  // Set before use: the operation then fails with this text and changes nothing.
  std::optional<std::string> fail_is_enabled;
  std::optional<std::string> fail_enable;
  std::optional<std::string> fail_disable;

  std::atomic<int> is_enabled_calls{0};
  std::atomic<int> enable_calls{0};
  std::atomic<int> disable_calls{0};
};

}  // namespace zephlin::test

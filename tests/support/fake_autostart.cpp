/*
 * Every call bumps its counter before the matching failure text is looked at, so refused calls
 * count too; otherwise the calls read or set one shared flag.
 */
#include "support/fake_autostart.hpp"

namespace zephlin::test {

util::Result<bool> FakeAutostart::is_enabled() {
  ++is_enabled_calls;
  if (fail_is_enabled) return util::err(*fail_is_enabled);
  return enabled.load();
}

util::Status FakeAutostart::enable() {
  ++enable_calls;
  if (fail_enable) return util::err(*fail_enable);
  enabled = true;
  return util::Status::success();
}

util::Status FakeAutostart::disable() {
  ++disable_calls;
  if (fail_disable) return util::err(*fail_disable);
  enabled = false;
  return util::Status::success();
}

}  // namespace zephlin::test

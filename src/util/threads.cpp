/*
 * Turns a refused std::thread start into an error result; the detached form goes through the
 * joinable one and lets go of the handle only after a successful start.
 */
#include "util/threads.hpp"

#include <string>
#include <system_error>

namespace zephlin::util {

Result<std::thread> start_thread(std::string_view name, std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return err("cannot start the " + std::string(name) + " thread: " + e.what());
  }
}

Status start_detached(std::string_view name, std::function<void()> fn) {
  auto t = start_thread(name, std::move(fn));
  if (!t.ok()) return std::move(t).take_error();
  t->detach();
  return {};
}

}  // namespace zephlin::util

#pragma once
// The program's long-lived threads start here: a thread the system refuses (under load, at a limit)
// is an error naming what it was for, never an exception thrown through the caller.
#include <functional>
#include <string_view>
#include <thread>

#include "util/result.hpp"

namespace zephlin::util {

// A thread running fn, for the caller to join.
Result<std::thread> start_thread(std::string_view name, std::function<void()> fn);

// A thread running fn that nobody joins: it ends with fn, or with the process.
Status start_detached(std::string_view name, std::function<void()> fn);

}  // namespace zephlin::util

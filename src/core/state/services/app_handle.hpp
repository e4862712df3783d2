#pragma once
// The desktop shell's side of a call: events to the front end. Core operations that announce
// progress (connect, re-apply) take it; it is null where nobody listens.
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {

// The main window and its close behaviour, as the window commands drive them. Operations on a
// window that is gone do nothing.
class DesktopControl {
 public:
  virtual ~DesktopControl() = default;
  virtual void window_minimize() = 0;
  virtual void window_toggle_maximize() = 0;
  virtual void window_start_drag() = 0;
  virtual void window_close() = 0;
  virtual void window_close_decision(const std::string& action, bool remember) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit(std::string_view event, const util::OJson& payload) = 0;
  // The window's control; none without a window (the development invoker, tests).
  virtual DesktopControl* desktop() { return nullptr; }
};

}  // namespace zephlin

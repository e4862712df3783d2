#pragma once
// The desktop shell's side of a call: events to the front end. Core operations that announce
// progress (connect, re-apply) take it; it is null where nobody listens.
#include <string_view>

#include "util/json.hpp"

namespace zephlin {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit(std::string_view event, const util::OJson& payload) = 0;
};

}  // namespace zephlin

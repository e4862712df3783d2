#pragma once
// Opens an address in the user's browser.
#include <string>

#include "util/result.hpp"

namespace zephlin::platform {

// True for an absolute http or https address without white space or control characters.
bool is_openable_url(const std::string& url);

class Opener {
 public:
  virtual ~Opener() = default;
  // Only http and https addresses; anything else is refused.
  virtual util::Status open_url(const std::string& url) = 0;
};

}  // namespace zephlin::platform

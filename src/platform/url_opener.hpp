#pragma once
// Opens an http or https address in the user's browser.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zephlin::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // The address as given; callers check it with openable_url first.
  virtual util::Status open(const std::string& url) = 0;
};

// The trimmed address when it begins with "http://" or "https://", else "仅允许打开 http/https 链接".
util::Result<std::string> openable_url(std::string_view text);

}  // namespace zephlin::platform

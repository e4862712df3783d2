#pragma once
// A window of its own on a remote page (the account site's human check), apart from the program's
// window: the page's navigations pass a filter of the caller, and the caller hears when it is gone.
#include <functional>
#include <string>

#include "util/result.hpp"

namespace zephlin::platform {

struct CaptchaWindowOptions {
  std::string label;
  std::string url;  // loaded as a remote page
  std::string title;
  int width = 480;
  int height = 680;
  bool resizable = true;
  // Run in every page of the window before the page's own scripts.
  std::string init_script;
};

class CaptchaWindow {
 public:
  virtual ~CaptchaWindow() = default;
  // Builds and shows the window. navigate is asked before every navigation of the page, its frames
  // and any window it tries to open, and answers whether it may go on; closed is called once when
  // the window has been destroyed. Both run on the shell's loop thread and must not block. Fails
  // when a window with the label is open, or none can be built.
  virtual util::Status open(const CaptchaWindowOptions& options, std::function<bool(const std::string& url)> navigate,
                            std::function<void()> closed) = 0;
  // Asks the window to close as its close button does; nothing when it is gone.
  virtual util::Status close(const std::string& label) = 0;
};

}  // namespace zephlin::platform

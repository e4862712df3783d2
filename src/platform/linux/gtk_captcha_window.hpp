#pragma once
// The human check's window on GTK 3 and WebKitGTK 4.1: a top-level window of its own with a web view
// in a private, throw-away web context, so the remote page shares neither the program's page, its
// message channel nor its storage. Built and driven on the shell's loop thread.
#include <memory>

#include "platform/captcha_window.hpp"
#include "platform/shell.hpp"

namespace zephlin::platform {

class GtkCaptchaWindow final : public CaptchaWindow {
 public:
  explicit GtkCaptchaWindow(Shell& shell);
  ~GtkCaptchaWindow() override;

  util::Status open(const CaptchaWindowOptions& options, std::function<bool(const std::string& url)> navigate,
                    std::function<void()> closed) override;
  util::Status close(const std::string& label) override;

  struct Impl;

 private:
  Shell& shell_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zephlin::platform

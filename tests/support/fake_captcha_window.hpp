#pragma once
// The human check's window without a display: records what was opened and closed; the test plays
// the page's navigations and the user's close, on a thread of its own when it likes.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/captcha_window.hpp"

namespace zephlin::test {

class FakeCaptchaWindow final : public platform::CaptchaWindow {
 public:
  util::Status open(const platform::CaptchaWindowOptions& options, std::function<bool(const std::string&)> navigate,
                    std::function<void()> closed) override {
    {
      std::lock_guard g(m_);
      if (fail_with) return util::err(*fail_with);
      if (is_open_) return util::err("a window labelled " + options.label + " is open");
      opened.push_back(options);
      navigate_ = std::move(navigate);
      closed_ = std::move(closed);
      is_open_ = true;
    }
    if (on_open) on_open(*this);
    return util::Status::success();
  }
  util::Status close(const std::string& label) override {
    std::function<void()> closed;
    {
      std::lock_guard g(m_);
      close_requests.push_back(label);
      if (!is_open_) return util::Status::success();
      is_open_ = false;
      closed = closed_;
    }
    // The real window tells of its end after the close, as the user's close does.
    if (closed) closed();
    return util::Status::success();
  }

  // The page asks to go to url; answers whether the filter let it.
  bool navigate(const std::string& url) {
    std::function<bool(const std::string&)> f;
    {
      std::lock_guard g(m_);
      f = navigate_;
    }
    const bool allowed = f && f(url);
    std::lock_guard g(m_);
    (allowed ? loaded : refused).push_back(url);
    return allowed;
  }
  // The user closes the window.
  void user_close() {
    std::function<void()> closed;
    {
      std::lock_guard g(m_);
      if (!is_open_) return;
      is_open_ = false;
      closed = closed_;
    }
    if (closed) closed();
  }
  bool is_open() {
    std::lock_guard g(m_);
    return is_open_;
  }

  // Called right after a window opened (the page's life, played by the test).
  std::function<void(FakeCaptchaWindow&)> on_open;
  std::optional<std::string> fail_with;
  std::vector<platform::CaptchaWindowOptions> opened;
  std::vector<std::string> close_requests, loaded, refused;

 private:
  std::mutex m_;
  bool is_open_ = false;
  std::function<bool(const std::string&)> navigate_;
  std::function<void()> closed_;
};

}  // namespace zephlin::test

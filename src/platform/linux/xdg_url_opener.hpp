#pragma once
// The browser through xdg-open, started with an argument vector.
#include <memory>

#include "platform/process_runner.hpp"
#include "platform/url_opener.hpp"

namespace zephlin::platform {

class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}
  util::Status open(const std::string& url) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace zephlin::platform

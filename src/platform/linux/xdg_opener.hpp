#pragma once
// Opens http and https addresses with xdg-open.
#include <memory>

#include "platform/opener.hpp"

namespace zephlin::platform {

class ProcessRunner;

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::shared_ptr<ProcessRunner> runner);
  util::Status open_url(const std::string& url) override;

 private:
  std::shared_ptr<ProcessRunner> runner_;
};

}  // namespace zephlin::platform

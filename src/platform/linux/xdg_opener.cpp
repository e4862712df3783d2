/*
 * Passes a URL that is_openable_url accepts to xdg-open through the injected runner, and turns a
 * refused URL, a failed run or a non-zero exit code into an error status.
 */
#include "platform/linux/xdg_opener.hpp"

#include "platform/process_runner.hpp"

namespace zephlin::platform {

XdgOpener::XdgOpener(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

util::Status XdgOpener::open_url(const std::string& url) {
  if (!is_openable_url(url)) return util::err("仅允许打开 http/https 链接");
  RunOptions o;
  o.timeout = std::chrono::milliseconds(10000);
  auto r = runner_->run({"xdg-open", url}, o);
  if (!r.ok()) return util::err(r.error());
  if (r->exit_code != 0) return util::err("xdg-open ended with code " + std::to_string(r->exit_code));
  return {};
}

}  // namespace zephlin::platform

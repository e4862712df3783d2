/*
 * Runs xdg-open on the text openable_url returns rather than on the caller's string, within ten
 * seconds, and adds any standard error output to the exit code message.
 */
#include "platform/linux/xdg_url_opener.hpp"

namespace zephlin::platform {

util::Status XdgUrlOpener::open(const std::string& url) {
  auto checked = openable_url(std::string_view(url));
  if (!checked.ok()) return util::err(checked.error());
  RunOptions o;
  o.timeout = std::chrono::seconds(10);
  auto r = runner_->run({"xdg-open", *checked}, o);
  if (!r.ok()) return util::err(r.error());
  if (r->exit_code != 0)
    return util::err("xdg-open 退出码 " + std::to_string(r->exit_code) + (r->stderr.empty() ? "" : ": " + r->stderr));
  return util::Status::success();
}

}  // namespace zephlin::platform

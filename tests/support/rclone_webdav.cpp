/*
 * Runs rclone as an HTTPS WebDAV server on a loopback port the system picks, and learns its
 * address from its error output. The constructor blocks until that line arrives or 20 seconds
 * pass.
 */
#include "support/rclone_webdav.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::test {

namespace {
struct StartLine {
  std::mutex m;
  std::condition_variable cv;
  std::string base;
  std::string log;
};
}  // namespace

RcloneWebdav::RcloneWebdav(std::string user, std::string password) : root_(dir_ / "share") {
  std::filesystem::create_directories(root_);
  // Shared with the callback, which may still receive lines after the constructor has returned.
  auto line = std::make_shared<StartLine>();
  platform::SpawnOptions o;
  // rclone's own configuration stays inside the test folder.
  o.extra_env = {{"RCLONE_CONFIG", (dir_ / "rclone.conf").string()}, {"HOME", dir_.path().string()}};
  o.on_stderr_line = [line](std::string_view l) {
    static const std::regex started(R"(started on (https://127\.0\.0\.1:[0-9]+)/)");
    std::lock_guard g(line->m);
    line->log += std::string(l) + "\n";
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(l.begin(), l.end(), m, started)) {
      line->base = m[1].str();
      line->cv.notify_all();
    }
  };
  platform::PosixProcessRunner runner;
  auto child = runner.spawn({"rclone", "serve", "webdav", root_.string(), "--addr", "127.0.0.1:0", "--user", user,
                             "--pass", password, "--cert", certs_.cert_file(), "--key", certs_.key_file()},
                            o);
  if (!child.ok()) {
    log_ = child.error();
    return;
  }
  child_ = std::move(child).value();
  std::unique_lock g(line->m);
  // The predicate also catches a line that came before the wait. On a timeout base_ stays empty
  // and url() returns an empty string.
  line->cv.wait_for(g, std::chrono::seconds(20), [&] { return !line->base.empty(); });
  base_ = line->base;
  log_ = line->log;
}

RcloneWebdav::~RcloneWebdav() {
  if (child_) {
    (void)child_->kill();
    (void)child_->wait(std::chrono::seconds(5));
  }
}

std::string RcloneWebdav::url(const std::string& path) const { return base_.empty() ? std::string() : base_ + path; }

}  // namespace zephlin::test

#pragma once
// A real WebDAV server for the bundle tests: Debian's rclone serving a temporary folder on 127.0.0.1
// over TLS with a CA the test makes, with a user and a password.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/process_runner.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {

class RcloneWebdav {
 public:
  RcloneWebdav(std::string user, std::string password);
  ~RcloneWebdav();
  // "https://127.0.0.1:PORT" followed by path; empty when the server did not start.
  std::string url(const std::string& path) const;
  bool running() const { return !base_.empty(); }
  const std::filesystem::path& root() const { return root_; }
  const std::string& ca_file() const { return certs_.ca_file(); }
  const std::string& cert_file() const { return certs_.cert_file(); }
  const std::string& key_file() const { return certs_.key_file(); }
  const std::string& log() const { return log_; }

 private:
  TestCertificates certs_;
  TempDir dir_;
  std::filesystem::path root_;
  std::string base_;
  std::string log_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace zephlin::test

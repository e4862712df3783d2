#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost (or the
// subject alternative names given), written as PEM files into a fresh temporary folder (removed again
// by the destructor).
#include <string>

namespace zephlin::test {

class TestCertificates {
 public:
  explicit TestCertificates(const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_;
};

}  // namespace zephlin::test

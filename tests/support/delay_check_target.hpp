#pragma once
// What the kernel's delay tests fetch, on loopback: an https server answering 204 on
// "/generate_204" (HEAD or GET) with a certificate of a throw-away authority. The kernel verifies
// it, so the kernel must trust ca_file() (SSL_CERT_FILE in its environment); an http:// address
// would be replaced by the kernel's public default.
#include <memory>
#include <string>

#include "support/loopback_http_server.hpp"
#include "support/loopback_tls.hpp"

namespace zephlin::test {

class DelayCheckTarget {
 public:
  DelayCheckTarget();
  ~DelayCheckTarget();
  std::string url() const;
  const std::string& ca_file() const { return certs_.ca_file(); }
  int port() const;

 private:
  TestCertificates certs_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace zephlin::test

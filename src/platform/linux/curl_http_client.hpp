#pragma once
// The Linux HTTP client, on libcurl.
#include <memory>
#include <string>
#include <vector>

#include "platform/http_client.hpp"

namespace zephlin::platform {

struct CurlHttpClientOptions {
  // Trust roots instead of the system's (tests use a CA they generate).
  std::string ca_file;
  // Fixed name resolutions, curl's "HOST:PORT:ADDRESS" form (tests stand in for DNS with these).
  std::vector<std::string> resolve;
};

// The libcurl implementation; certificates are always verified. Safe to share between threads:
// every request uses its own transfer.
std::unique_ptr<HttpClient> make_curl_http_client(CurlHttpClientOptions options = {});

}  // namespace zephlin::platform

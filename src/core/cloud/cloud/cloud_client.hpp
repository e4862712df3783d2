#pragma once
// What every cloud request goes through: the program's one HTTP client, the deployment's endpoints and
// the hosts those requests may reach.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/state/endpoints/endpoints.hpp"
#include "platform/http_client.hpp"

namespace zephlin::cloud {

struct Client {
  std::shared_ptr<platform::HttpClient> http;
  endpoints::CloudEndpoints endpoints;
  // Public hosts in a real run; tests add loopback.
  platform::HostPolicy policy = platform::HostPolicy::public_only();
};

// Every account request is over in 10 seconds, connection and body included.
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
// No account reply is anywhere near this; a larger one is refused while it streams.
inline constexpr std::uint64_t kMaxReplyBytes = 8u << 20;

// A request to url with the client's policy, time-out and reply cap.
platform::HttpRequest make_request(const Client& client, std::string method, std::string url);

}  // namespace zephlin::cloud

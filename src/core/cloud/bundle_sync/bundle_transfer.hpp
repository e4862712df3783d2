#pragma once
// One GET or PUT of a configuration bundle to the user's own server (a cloud-sync address or a WebDAV
// file), following up to five redirects one by one. Credentials go only over https and only to the
// origin they were given for: a redirect elsewhere goes on without them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/http_client.hpp"
#include "util/result.hpp"

namespace zephlin::bundle_sync {

struct Credentials {
  std::optional<std::string> bearer;  // "Authorization: Bearer ..."
  std::optional<std::string> user;    // HTTP Basic, with password (absent counts as empty)
  std::optional<std::string> password;
  bool any() const { return bearer.has_value() || user.has_value(); }
};

struct TransferRequest {
  std::string method = "GET";
  std::string url;
  Credentials credentials;
  std::string body;
  std::optional<std::string> content_type;
};

struct TransferReply {
  int status = 0;
  std::string body;
};

inline constexpr std::chrono::milliseconds kTransferTimeout{30000};
inline constexpr int kMaxRedirects = 5;
inline constexpr std::uint64_t kMaxBundleBytes = 64u << 20;

// The refusal for credentials on an address that is not https, or nothing.
std::optional<std::string> refuse_plain_credentials(const TransferRequest& request);

// The reply of the last hop, or the transport's error text (too many redirects included).
util::Result<TransferReply> transfer(platform::HttpClient& http, const platform::HostPolicy& policy,
                                     const TransferRequest& request);

}  // namespace zephlin::bundle_sync

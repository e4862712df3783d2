#pragma once
// The account web site's public device API: pairing claims, status queries and heartbeats.
#include <optional>
#include <string>

#include "core/cloud/cloud/cloud_client.hpp"
#include "core/cloud/cloud/cloud_error.hpp"
#include "core/cloud/cloud/plan_records.hpp"
#include "util/json.hpp"

namespace zephlin::cloud {

// The client's own version, sent with claims and heartbeats and compared by the update check.
inline constexpr const char* kClientVersion = "1.0.8";

CloudError device_error_from_reply(const util::Json& reply);
CloudResult<util::Json> device_api_post(const Client& client, const std::string& path, const util::Json& body);

CloudResult<ClaimResult> claim_pairing(const Client& client, const std::string& code, const std::string& name,
                                       const std::string& platform, const std::string& client_version,
                                       const std::optional<std::string>& device_public_key);
CloudResult<HeartbeatResult> heartbeat(const Client& client, const std::string& device_id, const std::string& status,
                                       const std::string& client_version);
CloudResult<StatusResult> device_status(const Client& client, const std::string& device_id);
// Tells the site that this device let go of its pairing; the device token proves it is the device.
CloudStatus release_device(const Client& client, const std::string& device_id,
                           const std::optional<std::string>& device_token);

}  // namespace zephlin::cloud

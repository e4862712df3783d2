#pragma once
// The account's access token: its claims read without the signature, and one usable token obtained
// from the credential store, refreshed one caller at a time when it is about to expire.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/cloud/cloud_client.hpp"
#include "core/cloud/devices/sync_state.hpp"
#include "util/json.hpp"

namespace zephlin::devices {

inline constexpr std::int64_t kExpiryMarginSeconds = 30;

std::optional<util::Json> decode_jwt_claims(std::string_view token);
// True when the token must not be used any more: expired, within the margin, or unreadable.
bool token_expires_soon(std::string_view token, std::chrono::system_clock::time_point now);
std::optional<std::string> token_subject(std::string_view token);

// Session problems go here ("账号会话: " and the text as a warning of the application log).
using SessionWarning = std::function<void(const std::string& text)>;

std::optional<std::string> ensure_access_token(DeviceStore& store, const cloud::Client& client,
                                               std::chrono::system_clock::time_point now, const SessionWarning& warn);

}  // namespace zephlin::devices

#pragma once
// The cloud backup's encryption: AES-256-GCM under a key derived from the backup label and the
// account's id, so the back end only ever holds ciphertext that the same account can read back.
//
// The blob is standard base64 (with padding) of nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes). That
// bare form is format 1. A later format, such as one keyed by a passphrase the server cannot derive,
// is to carry a "v<N>:" prefix, which base64 never holds; such a blob is refused as too new.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/cloud/cloud/cloud_error.hpp"
#include "util/json.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::backup {

// The setting holding the label; the default is the label every build so far has used.
inline constexpr const char* kLabelSetting = "cloudBackupLabel";
inline constexpr std::string_view kDefaultLabel = "zephlin-cloud-backup-v1";
// The label the settings name: the setting when it is a non-empty text, else the default.
std::string backup_label(const settings_store::Settings& settings);
// The same of a settings object.
std::string backup_label(const util::Json& settings);

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
// AES-GCM's own bound on one message, rounded down as the blob's limits are.
inline constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;

using Key = std::array<unsigned char, 32>;
// SHA-256 of label ‖ ":" ‖ account id, byte for byte.
Key derive_key(std::string_view label, std::string_view account_id);

// Fills the buffer with fresh random bytes; false when no random bytes could be had.
using RandomBytes = std::function<bool(unsigned char* out, std::size_t n)>;
// The operating system's generator, through OpenSSL.
bool system_random_bytes(unsigned char* out, std::size_t n);

// The blob for plaintext. An empty account id is refused: every account would share its key.
cloud::CloudResult<std::string> encrypt(std::string_view label, std::string_view account_id,
                                        std::string_view plaintext, const RandomBytes& random = system_random_bytes);
// The plaintext of a blob made for this account under this label.
cloud::CloudResult<std::string> decrypt(std::string_view label, std::string_view account_id, std::string_view blob);

}  // namespace zephlin::backup

#pragma once
// The cloud backup's encryption, AES-256-GCM in two formats.
//
// Format 1 (read only): standard base64 (with padding) of nonce (12 bytes) ‖ ciphertext ‖ tag (16
// bytes) under SHA-256 of the backup label and the account's id. The service knows both, so it
// could read such a backup.
// Format 2: "v2:" and standard base64 of header ‖ nonce ‖ ciphertext ‖ tag, under a key stretched
// with scrypt from a backup passphrase the user sets and the service never sees. The header is
// salt (16 random bytes) ‖ log2 N ‖ r ‖ p (one byte each); it is the cipher's associated data.
// A "v<N>:" prefix of a later format is refused as too new.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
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
// The plaintext of a format 1 blob made for this account under this label.
cloud::CloudResult<std::string> decrypt(std::string_view label, std::string_view account_id, std::string_view blob);

enum class BlobFormat { account_key, passphrase, too_new };
BlobFormat blob_format(std::string_view blob);

// The credential-store account of the backup passphrase.
inline constexpr const char* kPassphraseEntry = "backup:passphrase";
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kMinPassphrase = 8;
struct ScryptCost {
  std::uint8_t log2_n = 15;  // 32 MiB with r = 8
  std::uint8_t r = 8;
  std::uint8_t p = 1;
};
// scrypt of the passphrase and salt into a key; nothing when the cost is outside what a reader
// accepts (log2 N 10..20, r 1..16, p 1..4, at most 256 MiB), so a blob cannot ask for any memory.
std::optional<Key> passphrase_key(std::string_view passphrase, std::string_view salt, const ScryptCost& cost);
// A format 2 blob. A passphrase shorter than kMinPassphrase characters is refused.
cloud::CloudResult<std::string> encrypt_with_passphrase(std::string_view passphrase, std::string_view plaintext,
                                                        const RandomBytes& random = system_random_bytes,
                                                        const ScryptCost& cost = {});
// The plaintext of a format 2 blob; a wrong passphrase is told as such ("bad_passphrase").
cloud::CloudResult<std::string> decrypt_with_passphrase(std::string_view passphrase, std::string_view blob);

}  // namespace zephlin::backup

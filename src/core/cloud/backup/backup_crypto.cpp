/*
 * Seals backup text into a printable blob and opens it again, with two ways to get the key: a hash
 * of label and account id, or scrypt over a passphrase. Both share seal and unseal, so they differ
 * only in key, prefix and the header passed as associated data. Reading starts from the text
 * before the first colon, which picks the format before any base64 is decoded. Sizes are checked
 * before the offsets derived from them are used, and failures come back as CloudError values with
 * a code the caller can tell apart.
 */
#include "core/cloud/backup/backup_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "util/text/base64.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::backup {

namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
// The deleter frees the context on every return path. The pointer is null when OpenSSL cannot
// allocate, which seal and unseal test before their first call.
Ctx new_ctx() { return Ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const char* kCorruptBase64 = "云端备份数据损坏（base64 解码失败）";
const char* kTooShort = "云端备份数据损坏（长度过短）";
// A failed tag cannot tell another account's key from altered bytes, so the message names both
// causes.
const char* kNotOurs = "解密失败：备份不属于当前账号或数据已损坏";

cloud::CloudError no_account() { return cloud::error("bad_token", "会话令牌异常，请重新登录"); }

constexpr std::string_view kPassphrasePrefix = "v2:";
// 16 salt bytes and one byte each for log2 N, r and p make 19; the nonce of a format 2 blob starts
// at that offset.
constexpr std::size_t kHeaderBytes = kSaltBytes + 3;

// "v" and digits, then ":": the length of that prefix, 0 for a bare base64 blob.
std::size_t format_prefix(std::string_view blob) {
  // The length test also keeps blob[0] and blob[1] in range for an empty or tiny blob.
  if (blob.size() < 3 || blob[0] != 'v') return 0;
  std::size_t i = 1;
  while (i < blob.size() && blob[i] >= '0' && blob[i] <= '9') ++i;
  // "v2:" gives 3 and "v12:" gives 4, while "v:x" and "v2x" give 0. A colon is not in the base64
  // alphabet, so a bare blob that happens to begin with "v2" is not mistaken for a prefixed one.
  return i > 1 && i < blob.size() && blob[i] == ':' ? i + 1 : 0;
}

// AES-256-GCM of `in` with `aad` under key and nonce into out (same length) and tag.
bool seal(const Key& key, const unsigned char* nonce, std::string_view aad, const unsigned char* in, std::size_t n,
          unsigned char* out, unsigned char* tag) {
  // The cipher is chosen first, then the nonce length, and only then key and nonce are loaded,
  // because OpenSSL has to know the length before it reads the nonce.
  Ctx ctx = new_ctx();
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
    return false;
  // A null output pointer tells OpenSSL that these bytes are associated data: authenticated but
  // not encrypted. They have to go in before the first piece of the body.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) != 1)
    return false;
  // Chunks an int can count.
  std::size_t done = 0;
  // An empty plaintext skips the loop and still gets a tag from the final call. GCM returns as
  // many bytes as it takes, so adding len moves input and output on together.
  while (done < n) {
    const std::size_t piece = std::min<std::size_t>(n - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx.get(), out + done, &len, in + done, static_cast<int>(piece)) != 1) return false;
    done += static_cast<std::size_t>(len);
  }
  // The tag exists only after the final call, so the order of these two operands matters.
  return EVP_EncryptFinal_ex(ctx.get(), out + done, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) == 1;
}

// The reverse; false when the tag does not match (nothing of `out` is then to be used).
bool unseal(const Key& key, const unsigned char* nonce, std::string_view aad, const unsigned char* in, std::size_t n,
          const unsigned char* tag_in, unsigned char* out) {
  std::array<unsigned char, kTagBytes> tag{};
  // OpenSSL's control call takes a non-const pointer, hence the copy of the caller's read-only
  // tag.
  std::copy(tag_in, tag_in + kTagBytes, tag.begin());
  Ctx ctx = new_ctx();
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return false;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) != 1)
    return false;
  // Plaintext reaches out piece by piece before the tag has been verified, which is why both
  // callers wipe their buffer when this returns false.
  std::size_t done = 0;
  while (done < n) {
    const std::size_t piece = std::min<std::size_t>(n - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), out + done, &len, in + done, static_cast<int>(piece)) != 1) return false;
    done += static_cast<std::size_t>(len);
  }
  // The tag is checked here (in constant time); nothing decrypted leaves before it passes.
  return EVP_DecryptFinal_ex(ctx.get(), out + done, &len) == 1;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "密码" is six bytes and counts
// as 2. The text is not validated.
std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string backup_label(const settings_store::Settings& settings) {
  const auto& label = settings.cloudBackupLabel;
  return label && !label->empty() ? *label : std::string(kDefaultLabel);
}

std::string backup_label(const util::Json& settings) { return backup_label(settings_store::typed(settings)); }

Key derive_key(std::string_view label, std::string_view account_id) {
  std::string input;
  input.reserve(label.size() + 1 + account_id.size());
  input.append(label).append(":").append(account_id);
  Key key{};
  unsigned int n = 0;
  // A SHA-256 digest is 32 bytes and fills Key exactly.
  EVP_Digest(input.data(), input.size(), key.data(), &n, EVP_sha256(), nullptr);
  return key;
}

bool system_random_bytes(unsigned char* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

cloud::CloudResult<std::string> encrypt(std::string_view label, std::string_view account_id,
                                        std::string_view plaintext, const RandomBytes& random) {
  if (account_id.empty()) return no_account();
  const cloud::CloudError failed = cloud::error("encrypt", "备份加密失败");
  // Checked before the buffer is allocated, so an oversized text costs no memory.
  if (plaintext.size() > kMaxPlaintext) return failed;
  const Key key = derive_key(label, account_id);
  // One buffer holds nonce, ciphertext and tag in that order: 100 bytes of plaintext make 128
  // bytes, or 172 base64 characters.
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // The key is the same for each backup of an account and label, so the nonce has to be fresh:
  // repeating one under the same key breaks GCM. Without random bytes the backup fails rather than
  // going on with the zeroed buffer.
  if (!random(bytes, kNonceBytes)) return failed;
  if (!seal(key, bytes, {}, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), bytes + kNonceBytes,
            bytes + kNonceBytes + plaintext.size()))
    return failed;
  return util::text::base64_encode(out);
}

cloud::CloudResult<std::string> decrypt(std::string_view label, std::string_view account_id, std::string_view blob) {
  if (account_id.empty()) return no_account();
  // Prefixes are sorted out before decoding; otherwise the colon would make such a blob look like
  // damaged base64.
  if (blob_format(blob) == BlobFormat::passphrase)
    return cloud::error("passphrase_required", "此备份由备份密码加密，请输入备份密码");
  if (format_prefix(blob)) return cloud::error("decrypt", "云端备份格式版本过新，请升级 Zephlin 后再恢复");
  // The default options are the strict ones: standard alphabet, canonical padding, zero trailing
  // bits, no white space.
  auto decoded = util::text::base64_decode(blob);
  if (!decoded.ok()) return cloud::error("decrypt", kCorruptBase64);
  const std::string& raw = decoded.value();
  // Up to 12 bytes is reported as too short, 13 to 27 as not ours. 28 bytes is the smallest valid
  // blob, an empty plaintext, so body below cannot wrap around.
  if (raw.size() <= kNonceBytes) return cloud::error("decrypt", kTooShort);
  if (raw.size() < kNonceBytes + kTagBytes || raw.size() > kMaxPlaintext + 44) return cloud::error("decrypt", kNotOurs);
  const Key key = derive_key(label, account_id);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t body = raw.size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  if (!unseal(key, bytes, {}, bytes + kNonceBytes, body, bytes + raw.size() - kTagBytes,
            reinterpret_cast<unsigned char*>(plain.data()))) {
    // Wipes the unverified plaintext before the string gives its memory back.
    OPENSSL_cleanse(plain.data(), plain.size());
    return cloud::error("decrypt", kNotOurs);
  }
  return plain;
}

BlobFormat blob_format(std::string_view blob) {
  const std::size_t prefix = format_prefix(blob);
  if (prefix == 0) return BlobFormat::account_key;
  // The prefix is compared as text, so "v2:" alone means passphrase; "v3:" and even "v02:" count
  // as too new.
  return blob.substr(0, prefix) == kPassphrasePrefix ? BlobFormat::passphrase : BlobFormat::too_new;
}

std::optional<Key> passphrase_key(std::string_view passphrase, std::string_view salt, const ScryptCost& cost) {
  // On reading, these values come straight from the blob's header bytes. The range test comes
  // before the shift and the memory sum, which keeps both well inside 64 bits.
  if (cost.log2_n < 10 || cost.log2_n > 20 || cost.r < 1 || cost.r > 16 || cost.p < 1 || cost.p > 4) return std::nullopt;
  const std::uint64_t n = std::uint64_t{1} << cost.log2_n;
  constexpr std::uint64_t kMaxMemory = std::uint64_t{256} << 20;
  // scrypt's own need: 128·r·N for V, 128·r·p for B, 256·r for XY.
  const std::uint64_t need = 128ull * cost.r * n + 128ull * cost.r * cost.p + 256ull * cost.r;
  // The ranges alone are not enough: log2 N 20 with r 2 needs 256 MiB for V and 768 bytes more, so
  // it is refused, while r 1 at the same N passes.
  if (need > kMaxMemory) return std::nullopt;
  Key key{};
  // OpenSSL refuses work above the memory limit it is given, and its default limit of 32 MiB is
  // just below the 33,557,504 bytes of the default cost. So the computed need is passed, with 1
  // MiB to spare.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     n, cost.r, cost.p, need + (1u << 20), key.data(), key.size()) != 1)
    return std::nullopt;
  return key;
}

cloud::CloudResult<std::string> encrypt_with_passphrase(std::string_view passphrase, std::string_view plaintext,
                                                        const RandomBytes& random, const ScryptCost& cost) {
  if (utf8_chars(passphrase) < kMinPassphrase)
    return cloud::error("no_passphrase", "备份密码至少需要 " + std::to_string(kMinPassphrase) + " 个字符");
  const cloud::CloudError failed = cloud::error("encrypt", "备份加密失败");
  if (plaintext.size() > kMaxPlaintext) return failed;
  std::string out(kHeaderBytes + kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // Salt and nonce are drawn separately because the three cost bytes lie between them.
  if (!random(bytes, kSaltBytes) || !random(bytes + kHeaderBytes, kNonceBytes)) return failed;
  bytes[kSaltBytes] = cost.log2_n;
  bytes[kSaltBytes + 1] = cost.r;
  bytes[kSaltBytes + 2] = cost.p;
  // The same limits apply as on reading, so a cost that decrypt_with_passphrase would refuse fails
  // here and yields no blob.
  auto key = passphrase_key(passphrase, std::string_view(out.data(), kSaltBytes), cost);
  if (!key) return failed;
  // The header has to be complete by now: seal authenticates these bytes, and a later change to
  // them would make the blob impossible to open.
  const std::string_view header(out.data(), kHeaderBytes);
  unsigned char* body = bytes + kHeaderBytes + kNonceBytes;
  const bool sealed = seal(*key, bytes + kHeaderBytes, header, reinterpret_cast<const unsigned char*>(plaintext.data()),
                           plaintext.size(), body, body + plaintext.size());
  // Wiped before the result is looked at, so the failure path clears the key too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!sealed) return failed;
  return std::string(kPassphrasePrefix) + util::text::base64_encode(out);
}

cloud::CloudResult<std::string> decrypt_with_passphrase(std::string_view passphrase, std::string_view blob) {
  // Past this test the blob is known to start with "v2:", which keeps the substr below in range.
  if (blob_format(blob) != BlobFormat::passphrase) return cloud::error("decrypt", "云端备份格式版本过新，请升级 Zephlin 后再恢复");
  auto decoded = util::text::base64_decode(blob.substr(kPassphrasePrefix.size()));
  if (!decoded.ok()) return cloud::error("decrypt", kCorruptBase64);
  const std::string& raw = decoded.value();
  // The minimum is 19 + 12 + 16 = 47 bytes, a blob with an empty plaintext.
  if (raw.size() < kHeaderBytes + kNonceBytes + kTagBytes) return cloud::error("decrypt", kTooShort);
  if (raw.size() > kMaxPlaintext + kHeaderBytes + 44) return cloud::error("decrypt", "云端备份数据损坏（长度过长）");
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  // The cost is read from the blob so that backups made with another cost still open. It is not
  // authenticated until unseal runs; passphrase_key bounds it first.
  const ScryptCost cost{bytes[kSaltBytes], bytes[kSaltBytes + 1], bytes[kSaltBytes + 2]};
  auto key = passphrase_key(passphrase, std::string_view(raw.data(), kSaltBytes), cost);
  if (!key) return cloud::error("decrypt", "云端备份数据损坏（密钥参数无效）");
  const std::size_t body = raw.size() - kHeaderBytes - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  const bool opened = unseal(*key, bytes + kHeaderBytes, std::string_view(raw.data(), kHeaderBytes),
                           bytes + kHeaderBytes + kNonceBytes, body, bytes + raw.size() - kTagBytes,
                           reinterpret_cast<unsigned char*>(plain.data()));
  OPENSSL_cleanse(key->data(), key->size());
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return cloud::error("bad_passphrase", "备份密码错误，或备份数据已损坏");
  }
  return plain;
}

}  // namespace zephlin::backup

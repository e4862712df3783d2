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
Ctx new_ctx() { return Ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const char* kCorruptBase64 = "云端备份数据损坏（base64 解码失败）";
const char* kTooShort = "云端备份数据损坏（长度过短）";
const char* kNotOurs = "解密失败：备份不属于当前账号或数据已损坏";

cloud::CloudError no_account() { return cloud::error("bad_token", "会话令牌异常，请重新登录"); }

// "v" and digits, then ":": a format this build does not know yet.
bool has_format_prefix(std::string_view blob) {
  if (blob.size() < 3 || blob[0] != 'v') return false;
  std::size_t i = 1;
  while (i < blob.size() && blob[i] >= '0' && blob[i] <= '9') ++i;
  return i > 1 && i < blob.size() && blob[i] == ':';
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
  EVP_Digest(input.data(), input.size(), key.data(), &n, EVP_sha256(), nullptr);
  return key;
}

bool system_random_bytes(unsigned char* out, std::size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

cloud::CloudResult<std::string> encrypt(std::string_view label, std::string_view account_id,
                                        std::string_view plaintext, const RandomBytes& random) {
  if (account_id.empty()) return no_account();
  const cloud::CloudError failed = cloud::error("encrypt", "备份加密失败");
  if (plaintext.size() > kMaxPlaintext) return failed;
  const Key key = derive_key(label, account_id);
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (!random(bytes, kNonceBytes)) return failed;
  Ctx ctx = new_ctx();
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) != 1)
    return failed;
  // Chunks an int can count.
  std::size_t done = 0;
  while (done < plaintext.size()) {
    const std::size_t piece = std::min<std::size_t>(plaintext.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx.get(), bytes + kNonceBytes + done, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data() + done), static_cast<int>(piece)) != 1)
      return failed;
    done += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), bytes + kNonceBytes + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, bytes + kNonceBytes + plaintext.size()) != 1)
    return failed;
  return util::text::base64_encode(out);
}

cloud::CloudResult<std::string> decrypt(std::string_view label, std::string_view account_id, std::string_view blob) {
  if (account_id.empty()) return no_account();
  if (has_format_prefix(blob)) return cloud::error("decrypt", "云端备份格式版本过新，请升级 Zephlin 后再恢复");
  // The default options are the strict ones: standard alphabet, canonical padding, zero trailing
  // bits, no white space.
  auto decoded = util::text::base64_decode(blob);
  if (!decoded.ok()) return cloud::error("decrypt", kCorruptBase64);
  const std::string& raw = decoded.value();
  if (raw.size() <= kNonceBytes) return cloud::error("decrypt", kTooShort);
  if (raw.size() < kNonceBytes + kTagBytes || raw.size() > kMaxPlaintext + 44) return cloud::error("decrypt", kNotOurs);
  const Key key = derive_key(label, account_id);
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t body = raw.size() - kNonceBytes - kTagBytes;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagBytes> tag{};
  std::copy(bytes + raw.size() - kTagBytes, bytes + raw.size(), tag.begin());
  Ctx ctx = new_ctx();
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1)
    return cloud::error("decrypt", kNotOurs);
  std::size_t done = 0;
  while (done < body) {
    const std::size_t piece = std::min<std::size_t>(body - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), out + done, &len, bytes + kNonceBytes + done, static_cast<int>(piece)) != 1)
      return cloud::error("decrypt", kNotOurs);
    done += static_cast<std::size_t>(len);
  }
  // The tag is checked here (in constant time); nothing decrypted leaves before it passes.
  if (EVP_DecryptFinal_ex(ctx.get(), out + done, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return cloud::error("decrypt", kNotOurs);
  }
  return plain;
}

}  // namespace zephlin::backup

// The backup blob: its key, the fresh nonce, what one account can read back and every way a blob
// that was altered on the way is refused.
#include "core/cloud/backup/backup_crypto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <set>

#include "util/text/base64.hpp"

namespace zephlin::test {
namespace {

using util::text::base64_decode;
using util::text::base64_encode;

// Pins down the two backup formats, the one keyed by the account and the one keyed by a
// passphrase. Fixed keys and blobs made elsewhere hold the derivation and byte layout in place, so
// a change that would make stored backups unreadable fails here even if encrypting and decrypting
// still agree. Other tests decode a fresh blob, change one part, encode it again and compare the
// refusal's code and message. The random source can be passed in, which makes a nonce predictable
// or lets it fail.
constexpr const char* kAccount = "00000000-0000-4000-8000-0000000000aa";
constexpr const char* kNotOurs = "解密失败：备份不属于当前账号或数据已损坏";
constexpr const char* kBadBase64 = "云端备份数据损坏（base64 解码失败）";
const std::string kLabel(backup::kDefaultLabel);

// Writes the high half of each byte first in lowercase, as sha256sum does: the byte 0xe8 becomes
// "e8".
std::string hex(const backup::Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : k) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Fills the buffer with 1, 2, 3 and so on, so a 12-byte nonce is 01 to 0c. A repeated nonce under
// one key breaks AES-GCM, so this suits fixed test vectors only.
backup::RandomBytes counting_nonce() {
  return [](unsigned char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i + 1);
    return true;
  };
}

TEST(BackupKey, TheLabelIsASettingWithTheBuiltInDefault) {
  EXPECT_EQ(backup::kDefaultLabel.size(), 23u);
  EXPECT_EQ(backup::backup_label(nlohmann::json::object()), kLabel);
  EXPECT_EQ(backup::backup_label({{"cloudBackupLabel", ""}}), kLabel);
  // A value that is not a string falls back to the default. The label goes into the key, so a
  // backup opens only under the label it was made with.
  EXPECT_EQ(backup::backup_label({{"cloudBackupLabel", 5}}), kLabel);
  EXPECT_EQ(backup::backup_label({{"cloudBackupLabel", "our-own-label"}}), "our-own-label");
  // SHA-256 of "zephlin-cloud-backup-v1:" and the id, as sha256sum gives it.
  EXPECT_EQ(hex(backup::derive_key(kLabel, kAccount)),
            "e834b1cdd170a2f339b79d4e9265281572c61a2b06e6c9a7a0c55da6ee13a7b6");
}

TEST(BackupBlob, MatchesAnIndependentAesGcm) {
  // Made with Python's cryptography (AESGCM) under the derived key and the nonce 01..0c.
  const std::string blob = "AQIDBAUGBwgJCgsM88i2M8jJ9VFbkiUYa0A9d6T0OFeeVntabCSG8yzmAvJU3k0DXMoHB9x/AVPYxG3D";
  auto sealed = backup::encrypt(kLabel, kAccount, R"({"kind":"zephlin-config-backup"})", counting_nonce());
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed.value(), blob);
  auto opened = backup::decrypt(kLabel, kAccount, blob);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened.value(), R"({"kind":"zephlin-config-backup"})");
}

TEST(BackupBlob, RoundTripsForItsAccountAndLabelOnly) {
  auto a = backup::encrypt(kLabel, kAccount, "same text");
  auto b = backup::encrypt(kLabel, kAccount, "same text");
  ASSERT_TRUE(a.ok() && b.ok());
  // Same key and same text, yet different blobs, because each call draws its own nonce.
  EXPECT_NE(a.value(), b.value());
  EXPECT_EQ(backup::decrypt(kLabel, kAccount, a.value()).value(), "same text");
  EXPECT_EQ(backup::decrypt(kLabel, kAccount, b.value()).value(), "same text");
  EXPECT_EQ(backup::decrypt(kLabel, "00000000-0000-4000-8000-0000000000bb", a.value()).error(),
            zephlin::cloud::error("decrypt", kNotOurs));
  // This label is as long as the default one, so the refusal comes from its content and not from a
  // length.
  EXPECT_EQ(backup::decrypt("another-label-of-23-chr", kAccount, a.value()).error().message, kNotOurs);

  auto empty = backup::encrypt(kLabel, kAccount, "");
  ASSERT_TRUE(empty.ok());
  // 12 bytes of nonce and 16 of tag are left when the text is empty; base64 turns those 28 bytes
  // into 40 characters.
  EXPECT_EQ(empty.value().size(), 40u);
  EXPECT_EQ(backup::decrypt(kLabel, kAccount, empty.value()).value(), "");

  // One key for every caller without an id would be no key at all.
  EXPECT_EQ(backup::encrypt(kLabel, "", "x").error().code, "bad_token");
  EXPECT_EQ(backup::decrypt(kLabel, "", a.value()).error().code, "bad_token");
}

TEST(BackupBlob, TheNonceIsTwelveFreshRandomBytesNotAUuid) {
  // A UUID's bytes would always carry its version and variant bits.
  int uuid_shaped = 0;
  std::set<std::string> nonces;
  for (int i = 0; i < 64; ++i) {
    const std::string raw = base64_decode(backup::encrypt(kLabel, kAccount, "x").value()).value();
    const auto b6 = static_cast<unsigned char>(raw[6]), b8 = static_cast<unsigned char>(raw[8]);
    // A version 4 UUID has 4 in the high half of byte 6 and the bits 10 at the top of byte 8.
    // Random bytes look like that once in 64 times on average, so a few matches are fine and only
    // 64 out of 64 would show a UUID.
    uuid_shaped += (b6 >> 4) == 4 && (b8 >> 6) == 2;
    nonces.insert(raw.substr(0, 12));
  }
  EXPECT_LT(uuid_shaped, 64);
  EXPECT_EQ(nonces.size(), 64u);
  // When the random source fails, encryption must fail too; going on would use a nonce nobody
  // chose.
  auto none = backup::encrypt(kLabel, kAccount, "x", [](unsigned char*, std::size_t) { return false; });
  EXPECT_EQ(none.error(), zephlin::cloud::error("encrypt", "备份加密失败"));
}

// The blob's bytes with one of them changed, encoded again.
std::string flipped(const std::string& blob, std::size_t at_from_end) {
  std::string raw = base64_decode(blob).value();
  // Counted from the end, 1 to 16 fall in the tag and larger values in the ciphertext, so 20 is
  // the fourth byte before the tag. The distance must lie between 1 and the size of the raw bytes.
  raw[raw.size() - at_from_end] ^= 0x01;
  return base64_encode(raw);
}

TEST(BackupBlob, AlteredBlobsAreRefusedWithTheirReason) {
  const std::string blob = backup::encrypt(kLabel, kAccount, "a configuration of some length").value();
  std::string no_padding = blob;
  while (!no_padding.empty() && no_padding.back() == '=') no_padding.pop_back();
  // The 30-byte text gives 58 raw bytes, one more than a multiple of three, hence two padding
  // characters. With a length that needs none, the two cases built here would test nothing.
  ASSERT_NE(no_padding, blob) << "the plaintext length must leave padding";
  // The last character before the padding with an unused bit set.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string trailing_bits = blob;
  // A reference into trailing_bits, so the assignment below changes that copy. With two padding
  // characters the last letter carries only two data bits and its four low bits are zero; setting
  // the lowest turns "A" into "B", for example, and a lenient decoder would return the same bytes.
  char& last = trailing_bits[blob.find('=') - 1];
  last = alphabet[alphabet.find(last) | 1];
  // The message tells how far a blob got. Text that is not strict base64 stops at the decoder, 12
  // bytes stop at the length check, and 20 bytes pass that check but fail authentication. The
  // "v3:" prefix is looked at before decoding, since its colon would otherwise be reported as bad
  // base64.
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"a ciphertext byte", flipped(blob, 20), kNotOurs},
      {"a tag byte", flipped(blob, 1), kNotOurs},
      {"a nonce byte", [&] {
         std::string raw = base64_decode(blob).value();
         raw[0] ^= 0x80;
         return base64_encode(raw);
       }(), kNotOurs},
      {"a line break", blob.substr(0, 8) + "\n" + blob.substr(8), kBadBase64},
      {"white space at the end", blob + " ", kBadBase64},
      {"missing padding", no_padding, kBadBase64},
      {"the url-safe alphabet", "-" + blob.substr(1), kBadBase64},
      {"non-zero trailing bits", trailing_bits, kBadBase64},
      {"padding inside", "AAAA=AAA", kBadBase64},
      {"twelve bytes", base64_encode(std::string(12, 'n')), "云端备份数据损坏（长度过短）"},
      {"nothing", "", "云端备份数据损坏（长度过短）"},
      {"twenty bytes", base64_encode(std::string(20, 'n')), kNotOurs},
      {"a later format", "v3:" + blob, "云端备份格式版本过新，请升级 Zephlin 后再恢复"},
  };
  for (const auto& c : cases) {
    auto r = backup::decrypt(kLabel, kAccount, c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code, "decrypt") << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
}

// Shows a missing key as "none", so a refused derivation appears as a failed comparison instead of
// dereferencing an empty optional.
std::string key_hex(const std::optional<backup::Key>& k) { return k ? hex(*k) : "none"; }

// The cost's first number is the base-2 logarithm of N, so 14 means 16384. The refused rows step
// outside each number's range in turn. The last row has neither the 21 nor the 17 refused before
// it, but scrypt needs about 128 * N * r bytes, which is 2 GiB for N = 2^20 and r = 16.
TEST(BackupPassphrase, TheKeyIsScryptAsItsDocumentGivesIt) {
  // RFC 7914 section 12: scrypt("pleaseletmein", "SodiumChloride", N = 16384, r = 8, p = 1), first 32 bytes.
  EXPECT_EQ(key_hex(backup::passphrase_key("pleaseletmein", "SodiumChloride", {14, 8, 1})),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2");
  // A cost outside what a reader takes is never computed: a blob cannot make us allocate gigabytes.
  for (const backup::ScryptCost c : {backup::ScryptCost{9, 8, 1}, backup::ScryptCost{21, 8, 1}, backup::ScryptCost{15, 0, 1},
                                     backup::ScryptCost{15, 17, 1}, backup::ScryptCost{15, 8, 0}, backup::ScryptCost{15, 8, 5},
                                     backup::ScryptCost{20, 16, 1}})
    EXPECT_FALSE(backup::passphrase_key("p", "salt", c).has_value()) << int(c.log2_n) << " " << int(c.r) << " " << int(c.p);
}

TEST(BackupPassphrase, ABlobOpensWithItsPassphraseOnly) {
  const std::string plain = R"({"kind":"zephlin-config-backup","nodes":["secret"]})";
  auto a = backup::encrypt_with_passphrase("correct horse", plain);
  auto b = backup::encrypt_with_passphrase("correct horse", plain);
  ASSERT_TRUE(a.ok() && b.ok()) << a.error().message;
  EXPECT_EQ(a.value().rfind("v2:", 0), 0u);
  EXPECT_EQ(backup::blob_format(a.value()), backup::BlobFormat::passphrase);
  const std::string raw = base64_decode(a.value().substr(3)).value();
  // In order: salt, cost, nonce, ciphertext and tag. The cost therefore sits at bytes 16 to 18 and
  // the nonce starts at 19, which the altered-header cases below rely on.
  EXPECT_EQ(raw.size(), 16u + 3u + 12u + plain.size() + 16u);
  // The cost is stored in the blob, so a reader derives the key with the writer's numbers; 0x0f
  // stands for N = 32768.
  EXPECT_EQ(raw.substr(16, 3), std::string("\x0f\x08\x01", 3)) << "log2 N, r, p after the salt";
  EXPECT_NE(raw.substr(0, 16), base64_decode(b.value().substr(3)).value().substr(0, 16)) << "a fresh salt each time";
  EXPECT_EQ(backup::decrypt_with_passphrase("correct horse", a.value()).value(), plain);
  EXPECT_EQ(backup::decrypt_with_passphrase("correct horse", b.value()).value(), plain);

  const auto wrong = backup::decrypt_with_passphrase("correct horsf", a.value());
  EXPECT_EQ(wrong.error(), zephlin::cloud::error("bad_passphrase", "备份密码错误，或备份数据已损坏"));
  // Without the passphrase the account's key opens nothing, and says what is missing.
  EXPECT_EQ(backup::decrypt(kLabel, kAccount, a.value()).error(),
            zephlin::cloud::error("passphrase_required", "此备份由备份密码加密，请输入备份密码"));
  // Seven characters, one below the minimum.
  EXPECT_EQ(backup::encrypt_with_passphrase("seven77", plain).error(),
            zephlin::cloud::error("no_passphrase", "备份密码至少需要 8 个字符"));
  EXPECT_TRUE(backup::encrypt_with_passphrase("八个汉字八个汉字", plain).ok()) << "characters, not bytes";
  // Seven Chinese characters take 21 bytes in UTF-8, so a limit counted in bytes would have let
  // them through.
  EXPECT_FALSE(backup::encrypt_with_passphrase("七个汉字七个汉", plain).ok());
  auto none = backup::encrypt_with_passphrase("correct horse", plain, [](unsigned char*, std::size_t) { return false; });
  EXPECT_EQ(none.error(), zephlin::cloud::error("encrypt", "备份加密失败"));
}

TEST(BackupPassphrase, AlteredHeadersAndBodiesAreRefused) {
  const std::string blob = backup::encrypt_with_passphrase("correct horse", "some configuration").value();
  const std::string raw = base64_decode(blob.substr(3)).value();
  // Works on a copy of the raw bytes, so each case differs from the valid blob in one byte only.
  auto with = [&](std::size_t at, unsigned char value) {
    std::string r = raw;
    r[at] = static_cast<char>(value);
    return "v2:" + base64_encode(r);
  };
  // A cost of 14 is within the bounds, so a key is derived, but a different one, and the blob
  // fails like a wrong passphrase. A cost of 30 is refused as damaged data before any derivation.
  // The short case keeps 40 bytes, fewer than the 47 that salt, cost, nonce and tag need without
  // any text.
  struct Case {
    const char* what;
    std::string text;
    const char* code;
    const char* message;
  } cases[] = {
      {"a salt byte", with(0, static_cast<unsigned char>(raw[0] ^ 1)), "bad_passphrase", "备份密码错误，或备份数据已损坏"},
      {"a cheaper cost", with(16, 14), "bad_passphrase", "备份密码错误，或备份数据已损坏"},
      {"a cost past the bound", with(16, 30), "decrypt", "云端备份数据损坏（密钥参数无效）"},
      {"a nonce byte", with(19, static_cast<unsigned char>(raw[19] ^ 1)), "bad_passphrase", "备份密码错误，或备份数据已损坏"},
      {"a tag byte", with(raw.size() - 1, static_cast<unsigned char>(raw.back() ^ 1)), "bad_passphrase", "备份密码错误，或备份数据已损坏"},
      {"not base64", "v2:" + blob.substr(3, 10) + "!", "decrypt", kBadBase64},
      {"too short", "v2:" + base64_encode(raw.substr(0, 40)), "decrypt", "云端备份数据损坏（长度过短）"},
      {"a later format", "v3:" + blob.substr(3), "decrypt", "云端备份格式版本过新，请升级 Zephlin 后再恢复"},
  };
  for (const auto& c : cases) {
    auto r = backup::decrypt_with_passphrase("correct horse", c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), zephlin::cloud::error(c.code, c.message)) << c.what;
  }
  EXPECT_EQ(backup::blob_format("v3:x"), backup::BlobFormat::too_new);
  // Account blobs have no prefix. Standard base64 contains no colon, so such a blob cannot be
  // mistaken for one with a version.
  EXPECT_EQ(backup::blob_format(backup::encrypt(kLabel, kAccount, "x").value()), backup::BlobFormat::account_key);
}

}  // namespace
}  // namespace zephlin::test

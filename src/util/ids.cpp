/*
 * Makes random UUID texts and a repeatable digest of a text, and hands out one shared source of
 * ids and one of random fractions. UUID bytes come from OpenSSL, or from std::random_device when
 * that call fails. Both sources are function-local statics, built at their first use.
 */
#include "util/ids.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

namespace zephlin::util {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& x : bytes) x = static_cast<unsigned char>(rd());
  }
  unsigned char* b = bytes.data();
  // The fixed bits of a version 4 UUID: 0xAB in b[6] becomes 0x4B, and 0xFF in b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // Two hex digits per byte from one table; the dashes stand at fixed places.
  static constexpr auto kPairs = [] {
    std::array<char, 512> t{};
    constexpr char hex[] = "0123456789abcdef";
    for (int v = 0; v < 256; ++v) {
      t[2 * v] = hex[v >> 4];
      t[2 * v + 1] = hex[v & 15];
    }
    return t;
  }();
  // Where each byte's two digits go; the places between are the dashes.
  static constexpr std::array<std::uint8_t, 16> kAt = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  char text[36];
  // Byte 4 goes to place 9, past the dash at 8; a value of 0x4B copies the pair at index 150,
  // "4b".
  for (int i = 0; i < 16; ++i) std::memcpy(text + kAt[i], &kPairs[2 * b[i]], 2);
  text[8] = text[13] = text[18] = text[23] = '-';
  std::string out(text, sizeof text);
  // Used bytes are not kept around for anyone to read later.
  std::fill(b, b + 16, 0);
  return out;
}

std::string new_id(std::string_view prefix) { return std::string(prefix) + new_uuid_v4(); }

namespace {
class RandomIds final : public IdSource {
 public:
  std::string uuid() override { return new_uuid_v4(); }
};
}  // namespace
IdSource& random_ids() {
  static RandomIds r;
  return r;
}

namespace {
class SystemRandom final : public RandomSource {
 public:
  double fraction() override {
    // Each draw changes the generator's state, so threads that share this source take turns.
    std::lock_guard lock(m_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }

 private:
  std::mutex m_;
  std::mt19937_64 gen_{std::random_device{}()};
};
}  // namespace
RandomSource& system_random() {
  static SystemRandom r;
  return r;
}

std::string text_digest(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Half of the 32 hash bytes are used, at two digits each.
  for (int i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace zephlin::util

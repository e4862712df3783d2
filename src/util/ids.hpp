#pragma once
// Record identifiers: UUID version 4 texts, with a kind prefix where the owner wants one ("sub_", "snap_").
#include <string>
#include <string_view>

namespace zephlin::util {

std::string new_uuid_v4();
std::string new_id(std::string_view prefix);
// 32 hex digits of the text's SHA-256: a name made from a text, the same in every run (credential
// accounts named after the secret they hold).
std::string text_digest(std::string_view text);

// Injected where tests need predictable ids.
class IdSource {
 public:
  virtual ~IdSource() = default;
  virtual std::string uuid() = 0;
  std::string id(std::string_view prefix) { return std::string(prefix) + uuid(); }
  // The first `digits` hex digits of a fresh uuid, its dashes left out (at most 32).
  std::string short_hex(std::size_t digits) {
    std::string hex;
    for (char c : uuid())
      if (c != '-' && hex.size() < digits) hex.push_back(c);
    return hex;
  }
};
IdSource& random_ids();

// Fractions in [0, 1) for a weighted draw; injected so tests fix the draw.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual double fraction() = 0;
};
RandomSource& system_random();

}  // namespace zephlin::util

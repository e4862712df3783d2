#pragma once
// UTF-8 decoding and lossy conversion: each ill-formed sequence becomes one U+FFFD per maximal subpart.
#include <cstddef>
#include <string>
#include <string_view>

namespace zephlin::util::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// The scalar value that starts `bytes`. An ill-formed start gives U+FFFD, valid false and the length of
// its maximal subpart (at least 1). Empty input gives length 0.
struct DecodedChar {
  char32_t value = 0;
  std::size_t length = 0;
  bool valid = false;
};
DecodedChar decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view bytes);

// Valid input comes back unchanged; every maximal ill-formed subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zephlin::util::text

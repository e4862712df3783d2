/*
 * Decodes, encodes and repairs UTF-8. Validation and lossy conversion share one scan that skips
 * ASCII eight bytes at a time and gives the rest to the decoder, whose reported length is the step
 * to the next position. Repair copies well-formed stretches byte for byte and writes a replacement
 * character for each ill-formed one.
 */
#include "util/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zephlin::util::text {

DecodedChar decode_utf8(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};

  // Well-formed sequences (Unicode table 3-7): the first continuation byte has a lead-dependent range.
  std::size_t need;
  // The narrowed ranges refuse overlong forms, surrogates and values above 10FFFF at the second
  // byte: ED A0 fails because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // i equals the bytes accepted so far, so a broken sequence reports just its good prefix: E2 82
    // 41 gives length 2 and leaves 41 to be decoded on its own.
    if (i >= bytes.size()) return {kReplacementChar, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < lo || b > hi) return {kReplacementChar, i, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, i, true};
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past 10FFFF have no UTF-8 form, so the bytes appended are well-formed
  // whatever cp is.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {
// Eight bytes of ASCII at once: the long runs of link lists and JSON.
bool ascii_word(const char* p) {
  std::uint64_t word;
  // memcpy reads at any alignment, and byte order does not matter because the mask tests the top
  // bit of all eight bytes.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ull) == 0;
}

// Length of the valid prefix; the common all-ASCII or all-valid case needs no copy.
std::size_t valid_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size() && ascii_word(bytes.data() + i)) i += 8;
    if (i == bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedChar d = decode_utf8(bytes.substr(i));
    if (!d.valid) break;
    i += d.length;
  }
  return i;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = valid_prefix(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const DecodedChar d = decode_utf8(bytes.substr(i));
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      append_utf8(out, kReplacementChar);
    // The length is at least 1 for non-empty input, so the loop always advances.
    i += d.length;
  }
  return out;
}

}  // namespace zephlin::util::text

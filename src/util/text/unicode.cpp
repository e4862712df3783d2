/*
 * Trims White_Space from either end of a text and maps its case, working on UTF-8 bytes. The trims
 * settle ASCII bytes with a range check, decode a character only when they meet a byte from 0x80
 * up, and return views into the caller's text, so that text must outlive them. Case mapping goes
 * through one routine that handles pure ASCII itself and hands ICU well-formed runs only.
 */
#include "util/text/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <stdexcept>

#include "util/text/utf8.hpp"

namespace zephlin::util::text {

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      ++i;
      continue;
    }
    const DecodedChar d = decode_utf8(s.substr(i));
    if (!d.valid || !is_white_space(d.value)) break;
    i += d.length;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_white_space(b)) break;
      --end;
      continue;
    }
    // A well-formed character ending here starts at the nearest non-continuation byte, at most 3 back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const DecodedChar d = decode_utf8(s.substr(start, end - start));
    // The length test matters when stray continuation bytes follow a space: for E3 80 80 80 the
    // search backs up to E3, but the character decoded there is 3 bytes long, not 4, so the trim
    // stops instead of dropping the stray byte.
    if (!d.valid || d.length != end - start || !is_white_space(d.value)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {
enum class Case { lower, upper };

void map_valid(std::string_view valid, Case c, std::string& out) {
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
  UErrorCode ec = U_ZERO_ERROR;
  const icu::StringPiece piece(valid.data(), static_cast<int32_t>(valid.size()));
  if (c == Case::lower)
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, ec);
  else
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, ec);
  if (U_FAILURE(ec)) throw std::runtime_error(std::string("case mapping failed: ") + u_errorName(ec));
}

std::string map_case(std::string_view s, Case c) {
  // For pure ASCII the root locale's mapping only moves A-Z or a-z by 32, so ICU can be skipped
  // without changing the result.
  bool ascii = true;
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& ch : out) {
      if (c == Case::lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      if (c == Case::upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    return out;
  }
  out.reserve(s.size());
  // Map each well-formed run; ill-formed bytes pass through so that nothing of the input is lost.
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    const DecodedChar d = decode_utf8(s.substr(i));
    if (d.valid) {
      i += d.length;
      continue;
    }
    // Runs are mapped separately, so context rules see no further than the run: a capital sigma
    // that follows a letter and stands just before an ill-formed byte is lowered as a final sigma.
    if (i > run) map_valid(s.substr(run, i - run), c, out);
    out.append(s.substr(i, d.length));
    i += d.length;
    run = i;
  }
  if (i > run) map_valid(s.substr(run, i - run), c, out);
  return out;
}
}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, Case::lower); }
std::string to_upper(std::string_view s) { return map_case(s, Case::upper); }

}  // namespace zephlin::util::text

#include "util/text/base64.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::util::text {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

// A character's six bits already shifted to their place in a quantum, one table per place; bit 24
// marks a character outside the alphabet, so one test checks all four.
constexpr std::uint32_t kOutside = 1u << 24;
using PlacedTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr PlacedTables make_placed(const Table& t) {
  PlacedTables p{};
  for (int place = 0; place < 4; ++place)
    for (int c = 0; c < 256; ++c)
      p[place][c] = t[c] < 0 ? kOutside : static_cast<std::uint32_t>(t[c]) << (18 - 6 * place);
  return p;
}
constexpr PlacedTables kStandardPlaced = make_placed(kStandardTable);
constexpr PlacedTables kUrlSafePlaced = make_placed(kUrlSafeTable);

std::string describe(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
// Non-zero when some byte of w is below n (n at most 0x80); may also flag bytes after such a byte.
constexpr std::uint64_t any_below(std::uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr std::uint64_t any_equal(std::uint64_t w, unsigned char c) { return any_below(w ^ (kOnes * c), 1); }

bool is_plain(unsigned char b, bool map_url_safe) {
  return b > 0x20 && b < 0x80 && !(map_url_safe && (b == '-' || b == '_'));
}

// The length of the run from i that stripping copies unchanged: ASCII above the space, and no "-" or "_"
// when those are mapped. Eight bytes at a time: encoded lists are long runs of exactly that.
std::size_t plain_run(std::string_view text, std::size_t i, bool map_url_safe) {
  const std::size_t from = i;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    std::uint64_t special = (w & kHighs) | any_below(w, 0x21);
    if (map_url_safe) special |= any_equal(w, '-') | any_equal(w, '_');
    if (special != 0) break;
  }
  while (i < text.size() && is_plain(static_cast<unsigned char>(text[i]), map_url_safe)) ++i;
  return i - from;
}

// Writes text without its White_Space characters to out, which must hold text.size() bytes; returns the
// length written. ASCII bytes are decided here, only the rest goes through ICU. With map_url_safe set,
// "-" and "_" are written as "+" and "/".
std::size_t strip_white_space(std::string_view text, char* out, bool map_url_safe) {
  char* const begin = out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = plain_run(text, i, map_url_safe);
    text.copy(out, run, i);
    out += run;
    i += run;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      if (is_ascii_white_space(b)) continue;
      char c = static_cast<char>(b);
      if (map_url_safe) c = c == '-' ? '+' : c == '_' ? '/' : c;
      *out++ = c;
      continue;
    }
    const DecodedChar d = decode_utf8(text.substr(i));
    if (!d.valid || !is_white_space(d.value)) {
      text.copy(out, d.length, i);
      out += d.length;
    }
    i += d.length;
  }
  return static_cast<std::size_t>(out - begin);
}

std::string without_white_space(std::string_view text) {
  std::string out(text.size(), '\0');
  out.resize(strip_white_space(text, out.data(), false));
  return out;
}

Result<std::string> invalid_character(std::string_view input, std::size_t i) {
  return err("invalid base64 character " + describe(static_cast<unsigned char>(input[i])) + " at offset " +
             std::to_string(i));
}

}  // namespace

Result<std::string> base64_decode(std::string_view input, const Base64Options& options) {
  std::string cleaned;
  if (options.skip_white_space) {
    cleaned = without_white_space(input);
    input = cleaned;
  }
  const Table& table = options.alphabet == Base64Alphabet::url_safe ? kUrlSafeTable : kStandardTable;

  // Split off the padding: only a run of "=" at the very end can be padding.
  std::size_t data_len = input.size();
  while (data_len > 0 && input[data_len - 1] == '=') --data_len;
  const std::size_t pad_len = input.size() - data_len;
  if (pad_len > 0) {
    if (options.padding == Base64Padding::forbidden) return err("base64 padding is not allowed");
    if (pad_len > 2 || input.size() % 4 != 0 || data_len % 4 == 0)
      return err("invalid base64 padding");
  } else if (options.padding == Base64Padding::required && data_len % 4 != 0) {
    return err("invalid base64 length " + std::to_string(data_len));
  }
  if (data_len % 4 == 1) return err("invalid base64 length " + std::to_string(data_len));

  // Whole quanta four characters at a time, then the 2 or 3 characters of a partial one.
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t full = data_len / 4 * 4;
  const std::size_t rest = data_len - full;
  std::string out(full / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  char* o = out.data();
  const PlacedTables& placed = options.alphabet == Base64Alphabet::url_safe ? kUrlSafePlaced : kStandardPlaced;
  for (std::size_t i = 0; i < full; i += 4) {
    const std::uint32_t n = placed[0][in[i]] | placed[1][in[i + 1]] | placed[2][in[i + 2]] | placed[3][in[i + 3]];
    if ((n & kOutside) != 0) {
      std::size_t k = i;
      while (table[in[k]] >= 0) ++k;
      return invalid_character(input, k);
    }
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8);
    o[2] = static_cast<char>(n);
    o += 3;
  }
  if (rest > 0) {
    std::uint32_t n = 0;
    for (std::size_t i = full; i < data_len; ++i) {
      const int v = table[in[i]];
      if (v < 0) return invalid_character(input, i);
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    // 2 or 4 unused bits remain after a partial quantum; canonical encodings leave them zero.
    const unsigned unused = rest == 2 ? 4 : 2;
    if ((n & ((1u << unused) - 1)) != 0 && !options.allow_trailing_bits)
      return err("invalid base64: non-zero trailing bits at offset " + std::to_string(data_len - 1));
    n >>= unused;
    if (rest == 3) *o++ = static_cast<char>(n >> 8);
    *o = static_cast<char>(n);
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view a = alphabet == Base64Alphabet::url_safe ? kUrlSafe : kStandard;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(a[n >> 18]);
    out.push_back(a[(n >> 12) & 63]);
    out.push_back(a[(n >> 6) & 63]);
    out.push_back(a[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(a[n >> 18]);
    out.push_back(a[(n >> 12) & 63]);
    if (rest == 2) out.push_back(a[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

namespace {
Result<std::string> decode_lenient(std::string_view text) {
  // Text with nothing to remove, map or pad is decoded where it is.
  const std::size_t plain = plain_run(text, 0, true);
  std::string s;
  if (plain < text.size() || text.size() % 4 != 0) {
    s.resize(text.size() + 3);
    text.copy(s.data(), plain);
    s.resize(plain + strip_white_space(text.substr(plain), s.data() + plain, true));
    while (s.size() % 4 != 0) s.push_back('=');
    text = s;
  }
  return base64_decode(text);
}
}  // namespace

Result<std::string> decode_base64_bytes(std::string_view text) { return decode_lenient(text); }

Result<std::string> decode_base64_text(std::string_view text) {
  auto bytes = decode_lenient(text);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return err("decoded base64 is not valid UTF-8");
  return bytes;
}

}  // namespace zephlin::util::text

#include "util/text/base64.hpp"

#include <array>
#include <cstdint>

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

std::string describe(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
}

std::string without_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedChar d = decode_utf8(text.substr(i));
    if (!d.valid || !is_white_space(d.value)) out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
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

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    const int v = table[c];
    if (v < 0) return err("invalid base64 character " + describe(c) + " at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // 2 or 4 unused bits remain after a partial quantum; canonical encodings leave them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0 && !options.allow_trailing_bits)
    return err("invalid base64: non-zero trailing bits at offset " + std::to_string(data_len - 1));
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

Result<std::string> decode_base64_text(std::string_view text) {
  std::string s = without_white_space(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto bytes = base64_decode(s);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return err("decoded base64 is not valid UTF-8");
  return bytes;
}

}  // namespace zephlin::util::text

/*
 * Turns the host text of a URL into its kind and its serialised form, or a short error text.
 * parse_host picks the route: brackets go to the IPv6 parser, an opaque host is only checked and
 * percent-encoded, and other input is percent-decoded, converted to an ASCII domain and then
 * tested for being an IPv4 address. That order matters, because an address can appear only after
 * decoding and conversion. The only state kept between calls is one ICU converter, built on first
 * use.
 */
#include "util/text/url_host.hpp"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include <array>
#include <memory>
#include <stdexcept>

#include "util/text/ascii.hpp"

namespace zephlin::util::text::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The range check comes before the cast, so the -1 that marks the end of input and bytes from 0x80
// up are never narrowed to a char.
bool is_ascii_hex(int c) { return c >= 0 && c < 0x80 && hex_value(static_cast<char>(c)) >= 0; }

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the converted name, where a remaining "%" is refused; an opaque host may keep its
// "%".
bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Returns at least one part, even for empty text, so callers may use back(). "a." gives "a" and
// "". The parts are views into s and must not outlive its text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An IPv4 number part; values beyond 32 bits saturate so that range checks still fail.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A lone "0" stays decimal, while "0x" with nothing after it passes and yields 0. "010" is octal
  // 8, and "08" fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Capping at each digit also keeps the next multiplication within 64 bits; 2^33 is above the
    // largest limit, 2^32, that parse_ipv4 uses.
    if (value > (1ull << 33)) value = 1ull << 33;
  }
  return value;
}

// Decides whether a name must be an IPv4 address. An all-digit last label counts even if it is no
// valid number, so "a.09" ends as an error in parse_ipv4 and not as a domain.
bool ends_in_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const std::string_view last = s.substr(s.rfind('.') + 1);  // npos + 1: no dot, the whole text
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // Drops one trailing dot only; "1.." still leaves an empty part, which fails as a number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return err("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return err("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return err("invalid IPv4 address");
  // The last number fills all bytes the earlier ones leave. In "1.2.772" there are three numbers,
  // so the limit is 2^16, and 772 = 3 * 256 + 4 gives 1.2.3.4.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return err("invalid IPv4 address");
  std::uint64_t addr = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

Result<std::string> parse_ipv6(std::string_view in) {
  const Error bad = err("invalid IPv6 address");
  std::array<std::uint16_t, 8> a{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end give -1, and the unsigned char cast keeps a 0xFF byte from looking like
  // that end mark.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    // compress holds the index just after the zero piece that "::" stands for, so "::" covers at
    // least one piece and the pieces after it start there.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      // The digits were read as hex, so step back and read them again as decimal. The dotted form
      // fills two pieces, hence at most six before it.
      p -= length;
      if (piece > 6) return bad;
      int seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return bad;
        }
        if (!is_ascii_digit(at(p))) return bad;
        while (is_ascii_digit(at(p))) {
          const int n = at(p) - '0';
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return bad;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return bad;
          ++p;
        }
        // Two decimal numbers share a piece: 1 then 2 gives 0x0102. piece moves on after the
        // second and fourth.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" at the end is an error; in "1::" the second colon is still ahead here and the
      // next round takes it.
      if (at(p) == -1) return bad;
    } else if (at(p) != -1) {
      return bad;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. "1::2" has
    // 2 at index 2 with compress 2 and piece 3, so one swap puts it at index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> best;
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (best && i == *best) {
      // The piece before the run has already written one ":", so only a run at the start needs
      // both.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    static constexpr char hex[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (a[i] >> shift) & 15;
      // Skips leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
      if (d || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

const icu::IDNA& uts46() {
  // Initialised once, also with concurrent first calls. If creation throws, the exception reaches
  // the caller of parse_host, and the next call tries again.
  static const std::unique_ptr<icu::IDNA> idna = [] {
    UErrorCode ec = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> p(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        ec));
    if (U_FAILURE(ec) || !p) throw std::runtime_error("cannot create the IDNA converter");
    return p;
  }();
  return *idna;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true, punycode = false, label_start = true;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto c = static_cast<unsigned char>(domain[i]);
    ascii = ascii && c < 0x80;
    // An ASCII name with an "xn--" label still goes through ICU, which checks the encoded label;
    // plain lower-casing would let a malformed one pass.
    if (label_start && domain.size() - i >= 4 && ascii_iequals(domain.substr(i, 4), "xn--")) punycode = true;
    label_start = c == '.';
  }
  std::string out;
  if (ascii && !punycode) {
    // What UTS 46 does to such a name without the STD3 rules.
    out = ascii_lowered(domain);
  } else {
    UErrorCode ec = U_ZERO_ERROR;
    icu::IDNAInfo info;
    icu::StringByteSink<std::string> sink(&out);
    uts46().nameToASCII_UTF8(icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())), sink, info, ec);
    // Hyphen placement and DNS lengths are not checked by URL parsing.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(ec) || (info.getErrors() & ~kIgnored) != 0) return err("invalid international domain name");
  }
  // Checked after conversion because mapping can remove characters or produce forbidden ones: the
  // fullwidth slash U+FF0F becomes "/".
  if (out.empty()) return err("empty host");
  for (char c : out)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return err("invalid domain character");
  return out;
}

}  // namespace

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return err("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::move(v6).take_error();
    return Host{HostKind::ipv6, std::move(*v6)};
  }
  if (is_opaque) {
    for (char c : input)
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return err("invalid host character");
    std::string out = percent_encode(input, PercentEncodeSet::c0_control);
    return Host{out.empty() ? HostKind::empty : HostKind::opaque, std::move(out)};
  }
  if (input.empty()) return err("empty host");
  // The whole URL is well-formed UTF-8 by now, so without escapes the decoding would give the input back.
  auto ascii = input.find('%') == std::string_view::npos ? domain_to_ascii(input)
                                                         : domain_to_ascii(percent_decode_lossy(input));
  if (!ascii) return std::move(ascii).take_error();
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::move(v4).take_error();
    return Host{HostKind::ipv4, std::move(*v4)};
  }
  return Host{HostKind::domain, std::move(*ascii)};
}

}  // namespace zephlin::util::text::detail

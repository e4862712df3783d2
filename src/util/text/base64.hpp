#pragma once
// Base64 (RFC 4648) in the variants the importers meet. Hand-written: no packaged library offers them all.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zephlin::util::text {

enum class Base64Alphabet {
  standard,  // "+" and "/"
  url_safe,  // "-" and "_"
};

enum class Base64Padding {
  required,   // length a multiple of four, "=" in canonical form
  optional,   // canonical "=" or none at all
  forbidden,  // no "=" anywhere
};

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::standard;
  Base64Padding padding = Base64Padding::required;
  bool skip_white_space = false;     // drop White_Space characters anywhere before decoding
  bool allow_trailing_bits = false;  // accept non-zero unused bits in the last character
};

// Decoded bytes, or an error naming the first fault.
Result<std::string> base64_decode(std::string_view text, const Base64Options& options = {});

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::standard,
                          bool pad = true);

// The lenient text decoding of link lists, vmess payloads and shadowsocks user information: white space
// removed, both alphabets accepted, missing padding added, canonical trailing bits, valid UTF-8 required.
Result<std::string> decode_base64_text(std::string_view text);
// The same decoding without the UTF-8 requirement: for a body whose lines are judged one by one.
Result<std::string> decode_base64_bytes(std::string_view text);

}  // namespace zephlin::util::text

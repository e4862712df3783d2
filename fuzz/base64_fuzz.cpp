// Base64 bodies in every option combination; whatever decodes encodes back to a text that decodes
// to the same bytes.
#include "fuzz/fuzz_support.hpp"
#include "util/text/base64.hpp"

using namespace zephlin;
using util::text::Base64Alphabet;
using util::text::Base64Options;
using util::text::Base64Padding;

// The first byte sets the options and the rest is the text. Decoding is checked only for what it
// accepts; a refusal ends the check without a finding.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char pick = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  Base64Options o;
  o.alphabet = (pick & 1) ? Base64Alphabet::url_safe : Base64Alphabet::standard;
  // The cast gets 0, 1 or 2. A first byte of 11 gives url_safe, padding 5 % 3 = 2, white space
  // skipped and trailing bits refused.
  o.padding = static_cast<Base64Padding>((pick >> 1) % 3);
  o.skip_white_space = (pick & 8) != 0;
  o.allow_trailing_bits = (pick & 16) != 0;
  auto bytes = util::text::base64_decode(text, o);
  if (bytes.ok()) {
    const std::string again = util::text::base64_encode(*bytes, o.alphabet, o.padding != Base64Padding::forbidden);
    // The encoder's text must read without leave to skip white space; the other options stay as
    // they were.
    Base64Options strict = o;
    strict.skip_white_space = false;
    auto back = util::text::base64_decode(again, strict);
    fuzz::expect(back.ok() && *back == *bytes, "decoded bytes encode and decode to themselves", again);
  }
  (void)util::text::decode_base64_text(text);
  return 0;
}

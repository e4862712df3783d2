// URLs of share links and downloads, and the form-encoded texts of their queries.
#include "fuzz/fuzz_support.hpp"
#include "util/text/url.hpp"

using namespace zephlin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto url = util::text::parse_url(text);
  if (url.ok()) {
    if (url->query) (void)util::text::parse_form_urlencoded(*url->query);
    (void)url->port_or_default();
    // A serialised URL is itself a URL, and a fixed point.
    const std::string href = url->href();
    auto again = util::text::parse_url(href);
    fuzz::expect(again.ok(), "a serialised URL parses", href);
    fuzz::expect(again->href() == href, "serialising is idempotent", href);
  }
  (void)util::text::parse_form_urlencoded(text);
  const std::string decoded = util::text::percent_decode(text);
  (void)util::text::percent_decode_lossy(text);
  return 0;
}

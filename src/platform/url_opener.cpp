#include "platform/url_opener.hpp"

#include "util/text/unicode.hpp"

namespace zephlin::platform {

util::Result<std::string> openable_url(std::string_view text) {
  std::string_view t = util::text::trim(text);
  std::size_t rest = 0;
  if (t.starts_with("https://")) rest = 8;
  else if (t.starts_with("http://")) rest = 7;
  else return util::err("仅允许打开 http/https 链接");
  // A host, and no white space or control character inside that the browser would read otherwise.
  bool plain = t.size() > rest && t[rest] != '/';
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7f) plain = false;
  if (!plain) return util::err("仅允许打开 http/https 链接");
  return std::string(t);
}

}  // namespace zephlin::platform

#include "platform/url_opener.hpp"

#include "util/text/unicode.hpp"

namespace zephlin::platform {

util::Result<std::string> openable_url(std::string_view text) {
  std::string_view t = util::text::trim(text);
  if (!t.starts_with("http://") && !t.starts_with("https://")) return util::err("仅允许打开 http/https 链接");
  return std::string(t);
}

}  // namespace zephlin::platform

/*
 * Tests a URL by its case-sensitive scheme prefix, then byte by byte.
 */
#include "platform/opener.hpp"

namespace zephlin::platform {

bool is_openable_url(const std::string& url) {
  std::size_t rest = 0;
  if (url.rfind("https://", 0) == 0) rest = 8;
  else if (url.rfind("http://", 0) == 0) rest = 7;
  else return false;
  if (url.size() == rest || url[rest] == '/') return false;  // no host
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace zephlin::platform

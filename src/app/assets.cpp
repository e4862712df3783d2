/*
 * Answers page requests from a sorted in-memory table of brotli-compressed entries. The serve
 * method reduces the request path to a table key, tries it and its fallbacks through lookup, then
 * sets the content type and the security headers. Each successful lookup decompresses its entry
 * anew, so nothing is cached and the table is only read. The server holds a span, not a copy, so
 * the table's storage must outlive it.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace zephlin::app {
namespace {

std::optional<std::string> brotli_decode(std::string_view in) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buf[1 << 16];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is the space the decoder left unused: with 65,000 of the 65,536 bytes still free,
    // this pass adds 536.
    out.append(buf, sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(s);
  // The loop also ends when the decoder wants more input, so a truncated stream is rejected here
  // just like a corrupt one.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as written: "%41" becomes "A", while "%4" and "%zz"
// come through unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int a = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int b = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// default-src 'none' blocks the kinds of fetch that have no directive of their own here, so adding
// media, for example, needs a new directive.
std::string content_security_policy(bool allow_connect_self) {
  return std::string(
             "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
             "font-src 'self' data:; ") +
         (allow_connect_self ? "connect-src 'self'; " : "connect-src 'none'; ") +
         "frame-src 'none'; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";
}

// Apart from .svg, a known signature in the bytes wins over the extension: PNG bytes requested as
// "/a.js" are typed image/png.
std::string asset_content_type(std::string_view path, std::string_view bytes) {
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (starts_with(bytes, "wOF2")) return "font/woff2";
  if (starts_with(bytes, "wOFF")) return "font/woff";
  if (starts_with(bytes, "\x89PNG")) return "image/png";
  if (starts_with(bytes, "GIF8")) return "image/gif";
  if (starts_with(bytes, "\xff\xd8\xff")) return "image/jpeg";
  auto slash = path.rfind('/');
  // Only the last segment is searched for a dot, so "/v1.2/about" counts as having no extension
  // and is typed as a page.
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string_view ext = last.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html";
  if (ext == ".js" || ext == ".mjs") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".txt") return "text/plain";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".json" || ext == ".map") return "application/json";
  if (ext == ".webp") return "image/webp";
  return "application/octet-stream";
}

AssetServer::AssetServer(std::span<const AssetEntry> table) : table_(table) {}

std::optional<std::string> AssetServer::lookup(std::string_view key) const {
  // The binary search needs the table sorted by this same comparison; out of order, keys that are
  // present could be missed.
  auto it = std::lower_bound(table_.begin(), table_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table_.end() || it->key != key || key.empty()) return std::nullopt;
  return brotli_decode(it->compressed);
}

platform::AssetResponse AssetServer::serve(std::string_view request_path, bool allow_connect_self) const {
  std::string_view p = request_path;
  // The cut comes before decoding, so an encoded "%3F" stays part of the path instead of starting
  // a query.
  if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode(p);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  // Segments joined again: empty ones and "." go, ".." never climbs out of the table.
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    // A ".." segment is dropped, not resolved against the one before it: "a/../b" becomes "/a/b".
    if (!seg.empty() && seg != "." && seg != "..") key += "/" + seg;
    start = end + 1;
  }
  if (key.empty()) key = "/index.html";
  platform::AssetResponse r;
  std::optional<std::string> body;
  // An entry that fails to decompress counts as missing and the next candidate is tried, so 404 is
  // left for when even "/index.html" yields nothing.
  for (const std::string& k : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    body = lookup(k);
    if (body) break;
  }
  if (!body) {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "not found";
    return r;
  }
  r.content_type = asset_content_type(key, *body);
  r.body = std::move(*body);
  r.headers = {{"Content-Security-Policy", content_security_policy(allow_connect_self)},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-cache"}};
  return r;
}

}  // namespace zephlin::app

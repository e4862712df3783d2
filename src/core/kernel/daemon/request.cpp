/*
 * Turns the bytes of one connection into a Request and builds the reply text sent back. read_head
 * pulls lines through read_line out of a shared buffer, and read_body carries on from the bytes
 * that buffer still holds, so both must run on the same reader, head first. A head that cannot be
 * read gives no request at all, while an unusable length or a body cut short still leaves a
 * request that can be answered.
 */
#include "core/kernel/daemon/request.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/loopback_listener.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::daemon {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161 a digit 5 still fits
    // and gives UINT64_MAX, but for a digit 6 the bound drops to 1844674407370955160 and the text
    // is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool tokens_equal(std::string_view want, std::string_view got) {
  // An empty expected token matches nothing, not even an empty one, which is how a daemon without
  // a token refuses everybody. The sizes must agree before the comparison, as it reads want.size()
  // bytes from both.
  if (want.empty() || want.size() != got.size()) return false;
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

bool RequestReader::fill() {
  long n = stream_.read(buf_, sizeof buf_);
  if (n <= 0) return false;
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  return true;
}

RequestReader::Line RequestReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == len_) {
      long n = stream_.read(buf_, sizeof buf_);
      if (n < 0) return Line::failed;
      // A last line without its newline still counts as a line; the stream's end is reported by
      // the next call, which finds nothing collected.
      if (n == 0) return line.empty() ? Line::end : Line::ok;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const char* start = buf_ + pos_;
    const void* lf = std::memchr(start, '\n', len_ - pos_);
    // The newline is taken with the line. Bytes behind it stay in the buffer for the next line or
    // for the body.
    std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : len_ - pos_;
    if (line.size() + take > kMaxLine) return Line::failed;
    line.append(start, take);
    pos_ += take;
    if (lf) return Line::ok;
  }
}

std::optional<Request> RequestReader::read_head(const std::function<bool(std::string_view token)>& on_token) {
  std::string line;
  if (read_line(line) != Line::ok || !util::text::is_valid_utf8(line)) return std::nullopt;
  std::string_view request_line = trim(line);
  if (request_line.empty()) return std::nullopt;
  Request r;
  {
    // Method and target are the first two words; the version and the rest are not looked at.
    std::string_view rest = request_line;
    auto word = [&rest]() {
      while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
      std::size_t n = 0;
      while (n < rest.size() && !is_space(rest[n])) ++n;
      std::string_view w = rest.substr(0, n);
      rest.remove_prefix(n);
      return std::string(w);
    };
    r.method = word();
    r.target = word();
    auto q = r.target.find('?');
    // For "/logs?after=5" the path is "/logs" and the query "after=5". Without a question mark,
    // substr up to npos keeps the whole target as the path.
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
  }
  std::size_t total = 0;
  for (;;) {
    Line got = read_line(line);
    if (got == Line::failed) return std::nullopt;
    if (got == Line::end) break;
    if (!util::text::is_valid_utf8(line)) return std::nullopt;
    total += line.size();
    std::string_view h = trim(line);
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = trim(h.substr(0, colon));
      std::string_view value = trim(h.substr(colon + 1));
      // A length that is no number or does not fit counts as 0, so no body is read. When the
      // header is repeated, the last one wins.
      if (equals_ascii_nocase(name, "content-length")) r.content_length = parse_unsigned(value).value_or(0);
      else if (equals_ascii_nocase(name, "x-zephlin-token")) {
        r.token = std::string(value);
        // Asked again for each token header, so a later one that differs also ends the reading
        // here and is the token returned.
        if (on_token && !on_token(r.token)) return r;
      }
    }
    if (total > kMaxHeaderBytes) break;
  }
  return r;
}

void RequestReader::read_body(Request& r) {
  if (r.content_length == 0 || r.content_length > kMaxBody) return;
  const std::size_t want = static_cast<std::size_t>(r.content_length);
  std::string body;
  body.reserve(want);
  while (body.size() < want) {
    // Bytes left over from the head are used up before the stream is read again. If it ends or
    // fails early, the part collected is dropped and r.body stays empty.
    if (pos_ == len_ && !fill()) return;
    std::size_t take = std::min(want - body.size(), len_ - pos_);
    body.append(buf_ + pos_, take);
    pos_ += take;
  }
  r.body = util::text::is_valid_utf8(body) ? std::move(body) : util::text::utf8_lossy(body);
}

std::string_view reason_text(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Error";
  }
}

std::string http_reply(std::uint16_t status, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += reason_text(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace zephlin::daemon

#pragma once
// The daemon's side of its protocol on one connection: reading a request, writing a reply.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zephlin::platform {
class ByteStream;
}

namespace zephlin::daemon {

inline constexpr std::size_t kReadBuffer = 8192;
// The request line and each header line; a longer one closes the connection.
inline constexpr std::size_t kMaxLine = 8192;
// Header lines together; the line that crosses it is the last one read.
inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::uint64_t kMaxBody = 8388608;

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::uint64_t content_length = 0;
  std::string token;  // empty when absent
  std::string body;
};

// Reads through one buffer from a connection, line by line or by count.
class RequestReader {
 public:
  explicit RequestReader(platform::ByteStream& stream) : stream_(stream) {}
  // The request line and headers; nothing when the connection is to be closed without a reply
  // (a failed read, a line that is too long or not UTF-8, a blank request line). `on_token` is asked
  // as soon as the token header has arrived; when it says no, the head read so far is returned at
  // once, with that token.
  std::optional<Request> read_head(const std::function<bool(std::string_view token)>& on_token = {});
  // The body of a read head: `content_length` bytes when it lies in 1..8 MiB, else nothing read.
  // A short read leaves it empty; bytes that are not UTF-8 become U+FFFD.
  void read_body(Request& request);

 private:
  enum class Line { ok, end, failed };
  Line read_line(std::string& line);
  bool fill();

  platform::ByteStream& stream_;
  char buf_[kReadBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// An unsigned decimal with an optional leading "+", all digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// The same token, compared without a timing that tells how much of it matched.
bool tokens_equal(std::string_view want, std::string_view got);
std::string_view reason_text(std::uint16_t status);
// One whole reply: status line, JSON content type, length, "Connection: close", body.
std::string http_reply(std::uint16_t status, std::string_view body);

}  // namespace zephlin::daemon

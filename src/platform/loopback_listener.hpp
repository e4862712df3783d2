#pragma once
// Listeners for the program's own local services: plain TCP on 127.0.0.1 (the browser's return after
// a sign-in) and a Unix socket (the kernel daemon), and their connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zephlin::platform {

// One connection, read and written as bytes.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `size` bytes into `buffer`: the count read, 0 at the end of the stream, -1 on an error or
  // when the read time-out passes.
  virtual long read(char* buffer, std::size_t size) = 0;
  // The whole text, or false.
  virtual bool write_all(std::string_view bytes) = 0;
  // Why the last read or write failed, in the system's words ("" when it did not say).
  virtual std::string error_text() const { return {}; }
  // The address the other end connects from ("" when not known); on a Unix socket its process.
  virtual std::string peer() const { return {}; }
  // The user the other end runs as, when the system tells (a Unix socket's peer credentials).
  virtual std::optional<std::uint32_t> peer_uid() const { return std::nullopt; }
  // Reads from now on wait together at most `limit`.
  virtual void limit_reads(std::chrono::milliseconds limit) { (void)limit; }
  // Ends the connection from another thread: a read waiting on it returns at once.
  virtual void abort() {}
};

class StreamListener {
 public:
  virtual ~StreamListener() = default;
  // The next connection, whose reads together wait at most `read_timeout` (a read after that fails);
  // nothing when the accept failed.
  virtual std::unique_ptr<ByteStream> accept(std::chrono::milliseconds read_timeout) = 0;
  // The same for a connection already waiting; nothing, at once, when none is.
  virtual std::unique_ptr<ByteStream> poll_accept(std::chrono::milliseconds read_timeout) = 0;
};

class LoopbackListener : public StreamListener {
 public:
  virtual std::uint16_t port() const = 0;
};

}  // namespace zephlin::platform

#pragma once
// Plain TCP on 127.0.0.1 for the program's own local services (the kernel daemon, the browser's
// return after a sign-in): a listener and its connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // The address the other end connects from ("" when not known).
  virtual std::string peer() const { return {}; }
  // Reads from now on wait together at most `limit`.
  virtual void limit_reads(std::chrono::milliseconds limit) { (void)limit; }
  // Ends the connection from another thread: a read waiting on it returns at once.
  virtual void abort() {}
};

class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  virtual std::uint16_t port() const = 0;
  // The next connection, whose reads together wait at most `read_timeout` (a read after that fails);
  // nothing when the accept failed.
  virtual std::unique_ptr<ByteStream> accept(std::chrono::milliseconds read_timeout) = 0;
  // The same for a connection already waiting; nothing, at once, when none is.
  virtual std::unique_ptr<ByteStream> poll_accept(std::chrono::milliseconds read_timeout) = 0;
};

}  // namespace zephlin::platform

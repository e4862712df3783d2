#pragma once
// A TCP listener on 127.0.0.1 with a port the system picks, polled without blocking: where the
// browser comes back to after a sign-in.
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zephlin::platform {

class CallbackConnection {
 public:
  virtual ~CallbackConnection() = default;
  // The bytes up to and including the first line feed (at most 8 KiB, read within two seconds);
  // empty on a read failure or bytes that are not UTF-8.
  virtual std::string read_request_line() = 0;
  // Failures are ignored: the browser may have gone.
  virtual void write_all(std::string_view bytes) = 0;
};

class CallbackListener {
 public:
  virtual ~CallbackListener() = default;
  virtual int port() const = 0;
  // A waiting connection, or null when none is waiting (or accepting failed).
  virtual std::unique_ptr<CallbackConnection> try_accept() = 0;
};

// Binds 127.0.0.1:0; the error is the system's text.
util::Result<std::unique_ptr<CallbackListener>> listen_callback();

}  // namespace zephlin::platform

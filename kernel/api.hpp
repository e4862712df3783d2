/*
 * Declares a wrapper that owns an HTTP server and a thread for it, but holds the kernel only by
 * reference, so that kernel must outlive the ApiServer object.
 */
#pragma once
// The controller HTTP API of a running kernel (experimental.clash_api).
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "util/result.hpp"

namespace httplib {
class Server;
}

namespace zephlin::kernel {

class Kernel;

class ApiServer {
 public:
  explicit ApiServer(Kernel& k);
  ~ApiServer();
  util::Status start(const std::string& host, uint16_t port, uint16_t* bound);
  void stop();

 private:
  void install();
  Kernel& k_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace zephlin::kernel

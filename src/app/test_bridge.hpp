#pragma once
// The browser tests' way in (only with "--test-bridge"): the embedded assets, the dispatch and the
// events over HTTP on 127.0.0.1, every call checked against a random token printed at start.
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.hpp"

namespace zephlin::app {

class AssetServer;
class Desktop;

class TestBridge {
 public:
  TestBridge(Desktop& desktop, const AssetServer& assets, std::string token);
  ~TestBridge();
  // Binds 127.0.0.1:port (0: the system picks) and starts serving.
  util::Result<std::uint16_t> start(std::uint16_t port);
  void stop();
  // "zephlin test bridge: http://127.0.0.1:PORT/#token=TOKEN"
  std::string banner() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// 32 random bytes as hex.
std::string random_token();

}  // namespace zephlin::app

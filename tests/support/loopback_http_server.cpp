/*
 * Runs an httplib server on a loopback port picked by the system, on a thread of its own. The
 * constructor registers the routes, binds, then starts the thread; the destructor stops the server
 * and joins it.
 */
#include "support/loopback_http_server.hpp"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace zephlin::test {

LoopbackHttpServer::LoopbackHttpServer(const Routes& routes) : server_(std::make_unique<httplib::Server>()) {
  start(routes);
}

LoopbackHttpServer::LoopbackHttpServer(std::unique_ptr<httplib::Server> server, const Routes& routes,
                                       std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  start(routes);
}

void LoopbackHttpServer::start(const Routes& routes) {
  if (routes) routes(*server_);
  // Binding here rather than on the thread makes the port known, and a failure throwable, before
  // any thread exists.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost; wait for it (bounded).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  server_->stop();
  // The thread uses server_, so it must have ended before the members are destroyed.
  if (thread_.joinable()) thread_.join();
}

// The path needs its own leading slash: "/a" on port 8080 ends in ":8080/a".
std::string LoopbackHttpServer::url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace zephlin::test

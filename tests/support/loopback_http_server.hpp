#pragma once
// A cpp-httplib server on 127.0.0.1 with a port the system picks, running on its own thread.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace httplib {
class Server;
}

namespace zephlin::test {

class LoopbackHttpServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;
  // Registers the routes, binds and starts serving; stops and joins in the destructor.
  explicit LoopbackHttpServer(const Routes& routes);
  // For servers built elsewhere (an HTTPS server); takes ownership.
  LoopbackHttpServer(std::unique_ptr<httplib::Server> server, const Routes& routes, std::string scheme);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path = "/") const;

 private:
  void start(const Routes& routes);
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string scheme_ = "http";
};

}  // namespace zephlin::test

#include "support/delay_check_target.hpp"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace zephlin::test {

DelayCheckTarget::DelayCheckTarget() {
  server_ = std::make_unique<LoopbackHttpServer>(
      std::make_unique<httplib::SSLServer>(certs_.cert_file().c_str(), certs_.key_file().c_str()),
      [](httplib::Server& s) {
        // A few milliseconds, as any real target takes: the kernel answers a delay of 0 ms as a failure.
        auto no_content = [](const httplib::Request&, httplib::Response& res) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          res.status = 204;
        };
        s.Get("/generate_204", no_content);
        s.Options("/generate_204", no_content);
      },
      "https");
}

DelayCheckTarget::~DelayCheckTarget() = default;

std::string DelayCheckTarget::url() const { return server_->url("/generate_204"); }

int DelayCheckTarget::port() const { return server_->port(); }

}  // namespace zephlin::test

// Request bodies of the kernel's controller API, sent over loopback to a running kernel: the first
// byte picks the request (selecting a group member, or changing the mode), the rest is the body.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.hpp"
#include "kernel/config.hpp"
#include "kernel/kernel.hpp"

using namespace zephlin;

namespace {
constexpr const char* kConfig = R"({
  "log": {"level": "panic"},
  "outbounds": [
    {"type": "selector", "tag": "select", "outbounds": ["direct", "block"]},
    {"type": "direct", "tag": "direct"},
    {"type": "block", "tag": "block"}
  ],
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090"}}
})";

httplib::Client& client() {
  static httplib::Client* c = [] {
    auto j = kernel::OJson::parse(kConfig);
    auto config = kernel::decode_config(j, "fuzz");
    auto* decoded = std::get_if<kernel::Config>(&config);
    fuzz::expect(decoded != nullptr, "the fuzz configuration decodes");
    kernel::Kernel::Options options;
    options.color = false;
    options.ephemeral_ports = true;
    options.line_sink = [](const std::string&) {};
    auto made = kernel::Kernel::create(std::move(*decoded), std::move(options));
    auto* k = std::get_if<std::unique_ptr<kernel::Kernel>>(&made);
    fuzz::expect(k != nullptr, "the fuzz kernel starts", k ? "" : std::get<std::string>(made));
    fuzz::expect((*k)->start().ok(), "the fuzz kernel listens");
    static std::unique_ptr<kernel::Kernel> kept = std::move(*k);
    auto* cl = new httplib::Client("127.0.0.1", kept->api_port());
    cl->set_keep_alive(true);
    // A request goes out as its head and then its body: without this, each waits out the peer's
    // delayed acknowledgement (tens of milliseconds), and the target runs a few dozen inputs a second.
    cl->set_tcp_nodelay(true);
    return cl;
  }();
  return *c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  httplib::Result r = (data[0] & 1) ? client().Patch("/configs", body, "application/json")
                                    : client().Put("/proxies/select", body, "application/json");
  fuzz::expect(static_cast<bool>(r), "the controller answers every request");
  fuzz::expect(r->status < 500, "no request body fails the controller", r->body);
  return 0;
}

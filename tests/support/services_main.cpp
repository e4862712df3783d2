// zephlin-test-services: the loopback stand-ins of the outside services for the browser tests, which
// start the desktop program against them. It starts the cloud account fake (with the accounts named by
// "--user EMAIL PASSWORD"), the IP information and unlock services and a proxy that plays a node,
// prints one JSON line
//   {"cloudEndpoints": {...}, "publicServices": ["NAME=URL", ...], "node": {"type","server","port"}}
// (the first for --cloud-endpoints, each of the second for --public-service) and serves until its
// standard input closes. Built with the tests, never installed.
#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "support/fake_cloud_account.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_proxy.hpp"
#include "support/public_service_stand_ins.hpp"

namespace zephlin::test {
namespace {

int run(const std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> users;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--user" && i + 2 < args.size()) {
      users.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
    } else {
      std::cerr << "usage: zephlin-test-services [--user EMAIL PASSWORD ...]\n";
      return 2;
    }
  }
  FakeCloudAccount cloud;
  for (const auto& [email, password] : users) cloud.add_user(email, password);
  LoopbackHttpServer ip_info(ip_info_routes);
  LoopbackHttpServer unlock(unlock_service_routes);
  LoopbackProxy node;

  const std::string info = ip_info.url("");
  const nlohmann::json out = {
      {"cloudEndpoints",
       {{"backendBase", cloud.base()},
        {"siteOrigin", cloud.base()},
        {"releaseApiBase", cloud.base()},
        {"anonKey", FakeCloudAccount::kAnonKey},
        {"fnAnonOverview", FakeCloudAccount::kFnAnonOverview},
        {"fnAnonCreate", FakeCloudAccount::kFnAnonCreate},
        {"fnCreatePairCode", FakeCloudAccount::kFnCreatePairCode},
        {"fnAnonRecover", FakeCloudAccount::kFnAnonRecover},
        {"fnCreateAccountPairCode", FakeCloudAccount::kFnCreateAccountPairCode}}},
      // The unlock services by name: the kernel sends private addresses direct, a name goes through
      // the node.
      {"publicServices",
       {"ip-geo=" + info, "public-ip=" + info, "ipv6-echo=" + info, "dns-echo=" + info, "ip-echo=" + unlock.url("/echo"),
        "unlock=http://localhost:" + std::to_string(unlock.port())}},
      {"node", {{"type", "socks"}, {"server", "127.0.0.1"}, {"port", node.port()}}}};
  std::cout << out.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace
}  // namespace zephlin::test

int main(int argc, char** argv) { return zephlin::test::run(std::vector<std::string>(argv, argv + argc)); }

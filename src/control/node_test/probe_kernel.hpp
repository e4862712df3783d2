#pragma once
// A kernel of the test's own: the nodes to test as its outbounds, its API on a free loopback port
// behind a fresh secret, no inbound. A delay test through it carries a request through the node,
// for nodes the running kernel does not hold, for every node while disconnected, and for a draft.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/traffic/clash_api/clash_api.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
struct ProxyNode;
namespace platform {
class ChildProcess;
}
}  // namespace zephlin

namespace zephlin::node_test {

class ProbeKernel {
 public:
  // Starts the kernel with every node it can run (none: nothing is started); an error when there is
  // no kernel or it does not come up.
  static util::Result<std::unique_ptr<ProbeKernel>> start(AppState& st, const std::vector<ProxyNode>& nodes);
  ~ProbeKernel();
  ProbeKernel(const ProbeKernel&) = delete;
  ProbeKernel& operator=(const ProbeKernel&) = delete;

  // False when no node could run in it: then nothing was started.
  bool running() const { return child_ != nullptr; }
  const clash_api::Endpoint& api() const { return api_; }
  // The node's outbound tag in this kernel; nothing when it was left out (why: left_out()).
  std::optional<std::string> tag_of(const std::string& node_id) const;
  // Why each node that is not in this kernel was left out.
  const std::map<std::string, std::string>& left_out() const { return left_out_; }

 private:
  ProbeKernel() = default;
  clash_api::Endpoint api_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, std::string> left_out_;
  std::unique_ptr<platform::ChildProcess> child_;
};

}  // namespace zephlin::node_test

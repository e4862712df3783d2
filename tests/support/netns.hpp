#pragma once
// Network namespaces a test makes for itself (root only), so that TUN devices, routes and captures
// never touch the machine's own network.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zephlin::test {

// Runs argv to its end; its exit code, or -1 when it could not start. Output goes to *out when given.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr);

class NetNs {
 public:
  // Makes the namespace "name" with lo up; ok() says whether it worked, error() why not.
  explicit NetNs(std::string name);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // "ip -n NAME ARGS..."; false (with the output in error()) when ip fails.
  bool ip(const std::vector<std::string>& args);
  // Runs fn on a thread that has entered the namespace; sockets it makes stay there.
  void run_inside(const std::function<void()>& fn) const;
  // argv prefixed so that it runs inside the namespace.
  std::vector<std::string> exec(std::vector<std::string> argv) const;
  // Starts argv (an absolute path first) inside the namespace with env added to the environment; with a
  // tun_node, that device node is what the process sees at /dev/net/tun (a mount namespace of its
  // own), for machines whose /dev/net/tun only root may open. Its pid, or -1.
  int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& tun_node = "") const;
  // The same with folders bound over system folders ({source, target}) in the process's own mounts.
  int spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::vector<std::pair<std::string, std::string>>& binds) const;

 private:
  std::string name_;
  std::string error_;
  bool made_ = false;
};

// Why a namespace test cannot run here, or none.
std::optional<std::string> netns_unavailable();

// Every packet leaving through an interface of a namespace, by destination address.
class Capture {
 public:
  Capture(const NetNs& ns, const std::string& interface);
  ~Capture();
  bool ok() const { return fd_ >= 0; }
  // The destination addresses seen so far (IPv4 dotted, IPv6 in its short form).
  std::set<std::string> destinations();
  // Destination "address:port" of TCP and UDP packets seen so far.
  std::set<std::string> endpoints();

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex m_;
  std::set<std::string> dst_;
  std::set<std::string> endpoints_;
};

}  // namespace zephlin::test

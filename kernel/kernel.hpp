#pragma once
// One running kernel: the inbounds, outbounds, router, connection tracker, urltest rounds and
// the controller API of a configuration. Tests start it in-process on port 0.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/config.hpp"
#include "kernel/log.hpp"
#include "kernel/net.hpp"
#include "kernel/outbound.hpp"
#include "kernel/rule_sets.hpp"
#include "kernel/test_switches.hpp"
#include "util/result.hpp"

namespace zephlin::kernel {

inline constexpr const char* kKernelVersion = "1.13.1-zephlin";

struct Tracked {
  std::string id;
  Metadata md;
  std::string type;  // "<inbound type>/<inbound tag>"
  std::vector<std::string> chains;
  std::string rule;
  std::string outbound_type;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::atomic<uint64_t> up{0}, down{0};
  int client_fd = -1, remote_fd = -1;
};

class Tracker {
 public:
  void add(std::shared_ptr<Tracked> t);
  void remove(const std::string& id);
  std::vector<std::shared_ptr<Tracked>> snapshot() const;
  bool close(const std::string& id);
  void close_all();
  std::atomic<uint64_t> total_up{0}, total_down{0};

 private:
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Tracked>> conns_;
};

class ApiServer;

// Delay tests of one group run this many at a time, as the other kernel bounds its own.
inline constexpr size_t kUrlTestsAtOnce = 32;
// Runs job(i) for every i below n on at most `width` threads, the caller's among them.
void for_each_bounded(size_t n, size_t width, const std::function<void(size_t)>& job);

class Kernel {
 public:
  struct Options {
    bool color = true;
    TestSwitches switches;
    // Receives every log line instead of the configured output (tests).
    std::function<void(const std::string&)> line_sink;
    // Overrides every listen port with 0 so the system picks free ones (tests).
    bool ephemeral_ports = false;
  };

  // Validates the configuration and loads its rule sets; nothing listens yet.
  static std::variant<std::unique_ptr<Kernel>, std::string> create(Config config, Options options);
  ~Kernel();

  util::Status start();
  void stop();

  uint16_t api_port() const { return api_port_; }
  std::optional<uint16_t> inbound_port(const std::string& tag) const;
  KernelLog& log() { return *log_; }
  Tracker& tracker() { return tracker_; }
  const Config& config() const { return config_; }
  const TestSwitches& switches() const { return opts_.switches; }

  // API-facing views.
  const std::vector<std::unique_ptr<Outbound>>& outbounds() const { return outbounds_; }
  Outbound* find_outbound(const std::string& tag) const;
  Outbound* default_outbound() const { return default_; }
  std::string clash_mode() const;
  void set_clash_mode(const std::string& m);
  // Selects a selector member and remembers the choice in the cache file.
  bool select(GroupOutbound& g, const std::string& member);
  // Where choices are kept: beside the configured cache file, in a file of this kernel's own.
  std::string state_path() const;
  std::vector<std::string> mode_list() const;
  bool stopping() const { return stopping_.load(); }
  // Waits up to `d`; true when the kernel is stopping.
  bool wait_stop(std::chrono::milliseconds d);
  DelayResult test_delay(Outbound& o, const std::string& url, int timeout_ms);
  void run_urltest_round(GroupOutbound& g);

 private:
  Kernel(Config c, Options o);
  void accept_loop(size_t inbound_index, int listen_fd);
  void handle_client(Fd client, const InboundOptions& in);
  void urltest_loop(GroupOutbound* g);
  void untrack_client(int fd);
  void load_state();
  void save_state();

  struct Session;
  struct Decision;
  Decision route(Session& s);
  // One handler per protocol of the inbounds: each reads the client's request into the session and
  // says whether there is a connection to serve (a refusal is answered already).
  void serve_direct(Session& s);
  bool read_socks5(Session& s);
  bool socks5_authenticate(Session& s);
  bool read_socks4(Session& s);
  bool read_http(Session& s);
  bool http_authenticate(Session& s, const std::string& head);
  bool sniff(Session& s, const RuleAction& a);
  void serve(Session& s);
  void answer_dns(Session& s);
  void udp_loop(const InboundOptions& in, int fd);

  Config config_;
  Options opts_;
  std::unique_ptr<KernelLog> log_;
  std::shared_ptr<LoadedRuleSets> rule_sets_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::map<std::string, Outbound*> by_tag_;
  Outbound* default_ = nullptr;
  std::vector<RouteRule> rules_;
  bool needs_process_ = false;
  Tracker tracker_;

  std::mutex state_mu_;
  mutable std::mutex mode_mu_;
  std::string mode_;

  std::atomic<bool> started_{false}, stopping_{false};
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;

  std::vector<Fd> listeners_;
  std::vector<std::pair<std::string, uint16_t>> inbound_ports_;
  std::vector<std::thread> threads_;

  std::mutex clients_mu_;
  std::condition_variable clients_cv_;
  std::set<int> client_fds_;
  size_t handlers_ = 0;

  std::unique_ptr<ApiServer> api_;
  uint16_t api_port_ = 0;
  std::atomic<uint32_t> next_conn_id_;
};

// Whether the process may configure network interfaces.
bool has_net_admin();

}  // namespace zephlin::kernel

/*
 * Builds a proxy kernel from a config, runs its listeners and background threads, and takes it
 * down again. `create()` validates the config, opens the log, compiles the rules and links the
 * outbounds; `start()` then opens sockets and starts threads. Both report failure as a value. Live
 * sockets are shut down rather than closed, so the threads using them wake and finish before
 * `stop()` releases anything. The selector choices and the mode outlive a restart through a small
 * JSON file, read in `create()` and rewritten on each change.
 */
#include "kernel/kernel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "kernel/api.hpp"
#include "util/store_file.hpp"

namespace zephlin::kernel {

void Tracker::add(std::shared_ptr<Tracked> t) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.push_back(std::move(t));
}

void Tracker::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  conns_.remove_if([&](const std::shared_ptr<Tracked>& t) { return t->id == id; });
}

// Copies the shared pointers, so a caller can walk the entries without holding `mu_`, and they
// stay alive even if removed meanwhile.
std::vector<std::shared_ptr<Tracked>> Tracker::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {conns_.begin(), conns_.end()};
}

// True means an entry matched and was told to shut down, not that it has already left the list.
bool Tracker::close(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : conns_) {
    if (t->id == id) {
      // The relay sees both ends close and removes the entry itself.
      ::shutdown(t->client_fd, SHUT_RDWR);
      ::shutdown(t->remote_fd, SHUT_RDWR);
      return true;
    }
  }
  return false;
}

void Tracker::close_all() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : conns_) {
    ::shutdown(t->client_fd, SHUT_RDWR);
    ::shutdown(t->remote_fd, SHUT_RDWR);
  }
}

// Capability number 12 is CAP_NET_ADMIN, so an effective mask of 0000000000001000 shifted right by
// 12 gives 1, hence true. If the file can't be read, the answer is false.
bool has_net_admin() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> 12) & 1ULL;
    }
  }
  return false;
}

Kernel::Kernel(Config c, Options o) : config_(std::move(c)), opts_(std::move(o)) {
  std::random_device rd;
  next_conn_id_ = rd();
}

std::variant<std::unique_ptr<Kernel>, std::string> Kernel::create(Config config, Options options) {
  if (auto st = validate_config(config); !st) return st.error();
  std::unique_ptr<Kernel> k(new Kernel(std::move(config), std::move(options)));
  // The parameter was moved from above, so everything below must read the config through `c`.
  const Config& c = k->config_;

  KernelLog::Options lo;
  lo.level = parse_level(c.log.level).value_or(Level::trace);
  lo.disabled = c.log.disabled;
  lo.timestamp = c.log.timestamp;
  lo.color = k->opts_.color;
  lo.output = c.log.output;
  k->log_ = std::make_unique<KernelLog>(lo);
  // With a sink set, `open()` is skipped, so the configured output is neither opened nor able to
  // fail here.
  if (k->opts_.line_sink) {
    k->log_->set_line_sink(k->opts_.line_sink);
  } else {
    std::string err;
    if (!k->log_->open(&err)) return "create log factory: " + err;
  }

  auto sets = load_rule_sets(c);
  if (!sets) return sets.error();
  k->rule_sets_ = *sets;
  for (size_t i = 0; i < c.route.rules.size(); ++i) {
    // Compiles a copy; the rules in `config_` stay as loaded, and `mode_list()` reads those.
    RouteRule rr = c.route.rules[i];
    if (auto st = rr.rule.compile(false); !st) return "initialize router: parse rule[" + std::to_string(i) + "]: " + st.error();
    k->needs_process_ = k->needs_process_ || rr.rule.needs_process();
    k->rules_.push_back(std::move(rr));
  }
  for (auto& [tag, rules] : k->rule_sets_->sets)
    for (auto& r : rules) k->needs_process_ = k->needs_process_ || r.needs_process();

  for (auto& o : c.outbounds) {
    OutboundOptions oo = o;
    // An untagged outbound is addressed by its index, so the one with index 2 gets the tag "2".
    if (oo.tag.empty()) oo.tag = std::to_string(oo.index);
    k->outbounds_.push_back(make_outbound(oo));
  }
  // A direct outbound is added when there are none at all, or when the final route names "direct"
  // and no outbound carries that tag.
  bool need_direct = k->outbounds_.empty() || (c.route.final == "direct" && !std::any_of(k->outbounds_.begin(), k->outbounds_.end(), [](auto& o) { return o->tag() == "direct"; }));
  if (need_direct) {
    OutboundOptions d;
    d.type = "direct";
    d.tag = "direct";
    d.index = k->outbounds_.size();
    k->outbounds_.push_back(make_outbound(d));
  }
  // The map holds plain pointers into `outbounds_`, which owns the objects. It is filled
  // completely before the first `link()`, so an outbound may refer to one listed after it.
  for (auto& o : k->outbounds_) k->by_tag_[o->tag()] = o.get();
  for (auto& o : k->outbounds_) o->link(k->by_tag_);
  k->default_ = !c.route.final.empty() ? k->find_outbound(c.route.final) : k->outbounds_.front().get();
  k->mode_ = c.clash_api ? c.clash_api->default_mode : "Rule";
  // Must follow the linking and the default mode: it looks groups up by tag and overrides both the
  // initial selection and `mode_`.
  k->load_state();
  for (auto& tag : k->rule_sets_->remote_tags)
    k->log_->warn("router", "rule-set " + tag + " is remote; this kernel does not download rule sets, it matches nothing");
  return k;
}

Kernel::~Kernel() { stop(); }

Outbound* Kernel::find_outbound(const std::string& tag) const {
  auto it = by_tag_.find(tag);
  return it == by_tag_.end() ? nullptr : it->second;
}

// Gives the port really bound, which differs from the configured one when ephemeral ports are on.
std::optional<uint16_t> Kernel::inbound_port(const std::string& tag) const {
  for (auto& [t, p] : inbound_ports_)
    if (t == tag) return p;
  return std::nullopt;
}

std::string Kernel::clash_mode() const {
  std::lock_guard<std::mutex> lock(mode_mu_);
  return mode_;
}

void Kernel::set_clash_mode(const std::string& m) {
  {
    // The lock has to end before `save_state()`, which takes `mode_mu_` again through
    // `clash_mode()` and would deadlock.
    std::lock_guard<std::mutex> lock(mode_mu_);
    mode_ = m;
  }
  save_state();
}

bool Kernel::select(GroupOutbound& g, const std::string& member) {
  if (!g.select(member)) return false;
  save_state();
  return true;
}

std::string Kernel::state_path() const {
  // An empty path means persistence is off, and both loading and saving then return early.
  if (!config_.cache_file_enabled) return {};
  std::string p = config_.cache_file_path.empty() ? "cache.db" : config_.cache_file_path;
  return p + ".zephlin-core.json";
}

// The other kernel keeps these in its own database; this one keeps a small JSON file beside it.
void Kernel::load_state() {
  std::string path = state_path();
  if (path.empty()) return;
  std::ifstream in(path);
  if (!in) return;
  // With exceptions turned off, broken JSON yields a value that is not an object, so a damaged
  // file is ignored and the defaults stand.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return;
  if (j.contains("selected") && j["selected"].is_object()) {
    for (auto& [group, member] : j["selected"].items()) {
      // An unknown tag gives null and a non-group fails the cast, so stale entries are skipped.
      auto* g = dynamic_cast<GroupOutbound*>(find_outbound(group));
      if (g && g->type() == "selector" && member.is_string()) g->select(member.get<std::string>());
    }
  }
  if (j.contains("mode") && j["mode"].is_string()) {
    std::string m = j["mode"].get<std::string>();
    // Ignores case but keeps the list's spelling: a saved "global" comes back as "Global" if that
    // is listed. An unknown mode changes nothing. No lock is needed, as no other thread has the
    // kernel yet.
    for (auto& known : mode_list())
      if (to_lower_ascii(known) == to_lower_ascii(m)) mode_ = known;
  }
}

void Kernel::save_state() {
  std::string path = state_path();
  if (path.empty()) return;
  nlohmann::json j;
  j["mode"] = clash_mode();
  j["selected"] = nlohmann::json::object();
  for (auto& o : outbounds_)
    if (o->type() == "selector") j["selected"][o->tag()] = static_cast<GroupOutbound*>(o.get())->now();
  std::lock_guard<std::mutex> lock(state_mu_);
  // A failed write is only logged; the new mode or selection stays in effect in memory.
  if (auto st = util::store_file::write(path, j.dump()); !st)
    log_->error("cache-file", "save " + path + ": " + st.error());
}

// Custom modes come first in sorted order, then the built-in ones that rules use, and the default
// goes to the front if absent. Rules using "global" and "Work" with default "Rule" give Rule,
// Work, Global.
std::vector<std::string> Kernel::mode_list() const {
  std::set<std::string> used;
  std::function<void(const Rule&)> walk = [&](const Rule& r) {
    for (auto& m : r.clash_mode) used.insert(m);
    for (auto& s : r.rules) walk(s);
  };
  for (auto& r : config_.route.rules) walk(r.rule);
  for (auto& r : config_.dns.rules) walk(r.rule);
  std::vector<std::string> custom, builtin;
  for (auto& m : used) {
    std::string l = to_lower_ascii(m);
    if (l != "rule" && l != "global" && l != "direct") custom.push_back(m);
  }
  for (const char* b : {"Rule", "Global", "Direct"})
    for (auto& m : used)
      if (to_lower_ascii(m) == to_lower_ascii(b)) {
        builtin.push_back(b);
        // Stops at the first match, so "global" and "GLOBAL" in different rules add a single
        // entry.
        break;
      }
  std::vector<std::string> out = custom;
  out.insert(out.end(), builtin.begin(), builtin.end());
  std::string def = config_.clash_api ? config_.clash_api->default_mode : "Rule";
  bool has = false;
  for (auto& m : out) has = has || to_lower_ascii(m) == to_lower_ascii(def);
  if (!has) out.insert(out.begin(), def);
  return out;
}

// Returns true once stopping and false on timeout. The predicate also catches a stop that came
// before the wait began.
bool Kernel::wait_stop(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(stop_mu_);
  return stop_cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

DelayResult Kernel::test_delay(Outbound& o, const std::string& url, int timeout_ms) {
  DelayResult r = url_test(o, url, timeout_ms, opts_.switches.delays);
  // The result is recorded on the leaf, not on the group that was tested; a failure erases the
  // earlier delay.
  Outbound* leaf = o.leaf();
  if (r.ok)
    leaf->set_history(DelayRecord{std::chrono::system_clock::now(), r.delay});
  else
    leaf->set_history(std::nullopt);
  return r;
}

// Threads draw indexes from a shared counter, so each job runs once. The caller works too: 10 jobs
// at width 4 use three helpers. Returns when all are done; a zero width runs nothing. A job must
// not throw, since an exception leaving a helper ends the process.
void for_each_bounded(size_t n, size_t width, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) job(i);
  };
  std::vector<std::thread> helpers;
  size_t threads = std::min(n, width);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  if (threads > 0) work();
  for (auto& h : helpers) h.join();
}

void Kernel::run_urltest_round(GroupOutbound& g) {
  std::string url = g.options().url.empty() ? kDefaultTestUrl : g.options().url;
  const auto& members = g.members();
  // One slot per member, each written by a single thread and read only after the joins, so no lock
  // is needed.
  std::vector<std::optional<int>> results(members.size());
  for_each_bounded(members.size(), kUrlTestsAtOnce, [&](size_t i) {
    // Members not yet begun are skipped during shutdown, while tests already running finish first.
    if (stopping_) return;
    DelayResult r = test_delay(*members[i], url, 5000);
    if (r.ok) results[i] = r.delay;
  });
  std::map<std::string, int> delays;
  for (size_t i = 0; i < members.size(); ++i)
    if (results[i]) delays[members[i]->tag()] = *results[i];
  g.apply_round(delays);
  log_->debug("outbound/urltest[" + g.tag() + "]", "selected " + g.now());
}

void Kernel::urltest_loop(GroupOutbound* g) {
  do {
    // The first round runs at once. The pause counts from the end of a round and is at least one
    // second, even for an interval of 0.
    run_urltest_round(*g);
  } while (!wait_stop(std::chrono::milliseconds(std::max<int64_t>(g->options().interval_ms, 1000))));
}

util::Status Kernel::start() {
  // The flag is not reset on failure, so a kernel gets one attempt at starting.
  if (started_.exchange(true)) return util::err("already started");
  // Tun inbounds are refused before any socket is opened, so these returns need no `stop()`.
  for (auto& in : config_.inbounds) {
    std::string where = "start inbound/" + in.type + "[" + in.tag + "]: ";
    if (in.type == "tun" && !opts_.switches.tun_without_device) {
      if (!has_net_admin()) return util::err(where + "configure tun interface: operation not permitted");
      return util::err(where + "tun inbound is not carried by this kernel");
    }
  }
  for (size_t i = 0; i < config_.inbounds.size(); ++i) {
    const auto& in = config_.inbounds[i];
    if (in.type == "tun") {
      // Only under the test switch: up, with no device behind it.
      log_->info("inbound/tun[" + in.tag + "]", "started at " + (in.interface_name.empty() ? "tun0" : in.interface_name));
      continue;
    }
    std::string where = "start inbound/" + in.type + "[" + in.tag + "]: ";
    uint16_t bound = 0;
    std::string addr = in.listen.empty() ? "::" : in.listen;
    auto fd = listen_tcp(addr, opts_.ephemeral_ports ? 0 : in.listen_port, &bound);
    if (!fd) {
      stop();
      return util::err(where + fd.error());
    }
    inbound_ports_.push_back({in.tag, bound});
    Endpoint ep{*IpAddr::parse(addr), bound};
    std::string log_tag = "inbound/" + in.type + "[" + in.tag + "]";
    // Only "direct" can carry UDP: network "udp" gives UDP alone, "tcp" gives TCP alone, and any
    // other value gives both.
    bool tcp = in.type != "direct" || in.network != "udp";
    bool udp = in.type == "direct" && in.network != "tcp";
    // Taken before the move below. The thread uses the bare number, which holds because
    // `listeners_` is cleared only after the threads are joined.
    int raw = fd->get();
    if (tcp) {
      log_->info(log_tag, "tcp server started at " + ep.str());
      listeners_.push_back(std::move(*fd));
      threads_.emplace_back([this, i, raw] { accept_loop(i, raw); });
    }
    if (udp) {
      // Uses the port TCP was given, so both protocols share one number even when the system
      // picked it.
      auto u = listen_udp(addr, bound);
      if (!u) {
        stop();
        return util::err(where + u.error());
      }
      log_->info(log_tag, "udp server started at " + ep.str());
      int uraw = u->get();
      listeners_.push_back(std::move(*u));
      // `in` refers to an element of `config_.inbounds`, so that vector must not change while the
      // thread runs.
      threads_.emplace_back([this, &in, uraw] { udp_loop(in, uraw); });
    }
  }
  if (config_.clash_api && !config_.clash_api->external_controller.empty()) {
    api_ = std::make_unique<ApiServer>(*this);
    const std::string& ec = config_.clash_api->external_controller;
    // Splits at the last colon, as IPv6 hosts contain colons: "[::1]:9090" becomes host "::1" and
    // port 9090, and ":9090" listens on 0.0.0.0.
    size_t colon = ec.rfind(':');
    std::string host = ec.substr(0, colon);
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    uint16_t port = opts_.ephemeral_ports ? 0 : static_cast<uint16_t>(std::stoi(ec.substr(colon + 1)));
    auto st = api_->start(host, port, &api_port_);
    if (!st) {
      stop();
      return util::err("start clash-api: external controller listen error: " + st.error());
    }
    Endpoint ep{IpAddr::parse(host).value_or(IpAddr{}), api_port_};
    log_->info("clash-api", "restful api listening at " + ep.str());
  }
  for (auto& o : outbounds_)
    if (o->type() == "urltest") threads_.emplace_back([this, g = static_cast<GroupOutbound*>(o.get())] { urltest_loop(g); });
  return {};
}

void Kernel::stop() {
  // Does nothing before `start()`, and a second caller returns at once, possibly while the first
  // is still working.
  if (!started_ || stopping_.exchange(true)) return;
  {
    // Taking the mutex keeps the notification from falling between a waiter's check of `stopping_`
    // and its sleep.
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_cv_.notify_all();
  }
  for (auto& l : listeners_) ::shutdown(l.get(), SHUT_RDWR);
  if (api_) api_->stop();
  {
    std::unique_lock<std::mutex> lock(clients_mu_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  tracker_.close_all();
  {
    std::unique_lock<std::mutex> lock(clients_mu_);
    // Repeats the shutdown every 50 ms at most, to catch connections registered after the passes
    // above. The wait releases `clients_mu_`. The tracker's mutex is taken inside it here, so code
    // needing both must keep that order.
    while (handlers_ > 0) {
      for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
      tracker_.close_all();
      clients_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  // Joining comes before clearing, because the threads still use the descriptors and objects
  // released below.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  listeners_.clear();
  api_.reset();
}

}  // namespace zephlin::kernel

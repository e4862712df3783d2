/*
 * Serves the kernel's HTTP control API on httplib. ApiServer::start binds on the caller's thread
 * and accepts on its own; connections are served by GrowingPool threads, where guard settles CORS,
 * the hang switch and the secret before a handler from kRoutes runs. Handlers are free functions
 * that read or change the Kernel passed to them and keep nothing between requests. The streams
 * (traffic, memory, logs) hold their state in a shared pointer, since their providers run after
 * the handler has returned, and they watch the kernel for its stop.
 */
#include "kernel/api.hpp"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "kernel/kernel.hpp"
#include "kernel/rule_json.hpp"
#include "util/json_limits.hpp"

namespace zephlin::kernel {

namespace {

using Json = nlohmann::json;

// Bytes that are not valid UTF-8 are replaced, since dump() would otherwise throw on them and the
// answer would be lost. Json sorts its keys; handlers that need insertion order build an
// ordered_json and set the content themselves.
void send_json(httplib::Response& res, const Json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, Json{{"message", message}}, status);
}

// A '%' without two hex digits after it is kept as it stands, so bad input is passed on and not
// refused: "a%20b%2" gives "a b%2". A '+' is left alone, as this is for paths and not forms.
std::string pct_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The {name} segment of /prefix/{name}[/suffix], taken from the raw target and decoded.
std::string name_segment(const httplib::Request& req, const std::string& prefix, const std::string& suffix = "") {
  // req.path is already decoded, so a '/' inside a name could not be told from a separator there;
  // the raw target still has it as %2F. "/proxies/a%2Fb/delay?timeout=5" is cut down to "a%2Fb"
  // and only then decoded to "a/b".
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path.rfind(prefix, 0) != 0) return {};
  std::string rest = path.substr(prefix.size());
  if (!suffix.empty() && rest.size() >= suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0)
    rest.resize(rest.size() - suffix.size());
  return pct_decode(rest);
}

// Local time with nine digits of fraction: 5 ms past a second gives ".005000000". strftime writes
// the zone without a colon, so "+0800" is rebuilt as "+08:00", and "+0000" becomes "Z".
std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char base[32], zone[8];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z(zone);
  std::string zs = z == "+0000" ? "Z" : z.substr(0, 3) + ":" + z.substr(3);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
  return std::string(base) + frac + zs;
}

// The second number of statm is the resident size in pages: 2560 pages of 4096 bytes make
// 10485760. If the file cannot be read, rss stays 0 and so does the result.
uint64_t memory_in_use() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, rss = 0;
  in >> size >> rss;
  return rss * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

nlohmann::ordered_json history_of(Outbound& o) {
  nlohmann::ordered_json h = nlohmann::ordered_json::array();
  if (auto r = o.leaf()->history()) h.push_back({{"time", rfc3339(r->time)}, {"delay", r->delay}});
  return h;
}

nlohmann::ordered_json proxy_object(Outbound& o) {
  nlohmann::ordered_json p;
  p["type"] = o.display_type();
  p["name"] = o.tag();
  p["udp"] = o.udp();
  p["history"] = history_of(o);
  if (auto* g = dynamic_cast<GroupOutbound*>(&o)) {
    p["now"] = g->now();
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (auto* m : g->members()) all.push_back(m->tag());
    p["all"] = all;
  }
  return p;
}

// The process path with its user (name, else uid) when known; a uid alone is its number.
std::string process_text(const Metadata& m) {
  std::string uid = m.uid ? std::to_string(*m.uid) : "";
  // With a path this gives "/usr/bin/curl (root)", or "/usr/bin/curl (0)" when the name is not
  // known. Without a path the name is dropped and the number alone is returned, or an empty text
  // when there is no uid.
  std::string user = !m.uid_name.empty() ? m.uid_name : uid;
  if (m.process_path.empty()) return uid;
  return user.empty() ? m.process_path : m.process_path + " (" + user + ")";
}

// Takes a decimal integer with an optional sign, both bounds included. An empty text, a lone sign
// or a trailing letter as in "5s" gives nullopt, so a missing timeout parameter ends as a 400 in
// the callers.
std::optional<int64_t> parse_int(const std::string& s, int64_t min, int64_t max) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size() || s.size() > 20) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  long long v = std::stoll(s);
  if (v < min || v > max) return std::nullopt;
  return v;
}

// Connections are served by threads that grow with demand: a client that opens connections and
// never finishes its request holds only its own threads (each until the read timeout), so
// requests behind it are still answered.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max_threads) : max_(max_threads) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    // idle_ still counts a thread that was notified but has not woken, so it is weighed against
    // all queued jobs: with one idle thread and two jobs, 1 < 2 starts another. At max_ threads
    // the job stays queued until one comes free.
    if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  void shutdown() override {
    {
      // The flag makes a second call return at once: httplib calls shutdown() and the destructor
      // calls it again, but a thread can be joined only once. The lock is dropped before joining
      // because the workers need it to leave.
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // An empty queue after the wait means the pool is stopping. Jobs still queued at that point
      // are run first, so shutdown() drops none of them.
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked; holding mu_ through it would keep enqueue() and the other workers
      // waiting for a whole connection.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// A selector's members are tested this many at a time, as the other kernel does.
constexpr size_t kSelectorTestsAtOnce = 10;

// Past this many open connections new ones wait for a thread.
constexpr size_t kMaxApiThreads = 512;

}  // namespace

ApiServer::ApiServer(Kernel& k) : k_(k), svr_(std::make_unique<httplib::Server>()) {
  svr_->new_task_queue = [] { return new GrowingPool(kMaxApiThreads); };
  // A request head must keep arriving: each read waits at most this long.
  svr_->set_read_timeout(5, 0);
  svr_->set_keep_alive_timeout(5);
  // An answer goes out as its head and then its body: without this, a client on a kept-alive
  // connection waits out the delayed acknowledgement of the first before the second arrives.
  svr_->set_tcp_nodelay(true);
  install();
}

ApiServer::~ApiServer() { stop(); }

// Port 0 lets the system choose, and bound, which must not be null, receives the port in use
// either way. Binding happens on the caller's thread so that a failure can be returned; only
// accepting moves to thread_.
util::Status ApiServer::start(const std::string& host, uint16_t port, uint16_t* bound) {
  int p = port == 0 ? svr_->bind_to_any_port(host) : (svr_->bind_to_port(host, port) ? port : -1);
  if (p < 0) return util::err("listen tcp " + host + ":" + std::to_string(port) + ": bind: address already in use");
  *bound = static_cast<uint16_t>(p);
  // Set before the thread starts, as guard reads it on pool threads to time the hang switch.
  started_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and leave stop() joining forever (a reload
  // right after start); wait for the loop, bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!svr_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// May be called again, or without start(): only a joinable thread is stopped. The join waits for
// the pool to finish, and a request held in guard's hang loop leaves only once the kernel is
// stopping, so the kernel must signal its stop first.
void ApiServer::stop() {
  if (thread_.joinable()) {
    svr_->stop();
    thread_.join();
  }
}

namespace {

using Request = httplib::Request;
using Response = httplib::Response;

const ApiOptions& api_options(const Kernel& k) {
  static const ApiOptions none;
  return k.config().clash_api ? *k.config().clash_api : none;
}

// CORS first (a preflight needs no secret), then the hang switch, then the secret.
httplib::Server::HandlerResponse guard(Kernel& k, std::chrono::steady_clock::time_point started, const Request& req,
                                       Response& res) {
  const ApiOptions& api = api_options(k);
  res.set_header("Access-Control-Allow-Origin", api.allow_origin);
  if (req.method == "OPTIONS") {
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Access-Control-Max-Age", "300");
    if (api.allow_private_network && req.has_header("Access-Control-Request-Private-Network"))
      res.set_header("Access-Control-Allow-Private-Network", "true");
    res.status = 204;
    return httplib::Server::HandlerResponse::Handled;
  }
  // Once the switch's time since start() has passed, each request but a preflight is held until
  // the kernel stops and then gets 503. The 200 ms waits only repeat; nothing else ends the loop.
  const auto& hang = k.switches().api_hang_after_ms;
  if (hang && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(*hang)) {
    while (!k.wait_stop(std::chrono::milliseconds(200))) {
    }
    res.status = 503;
    return httplib::Server::HandlerResponse::Handled;
  }
  // An empty secret turns the check off, and /ui paths go without it. A websocket upgrade with a
  // token parameter is judged by that token alone; any other request needs an Authorization header
  // of "Bearer", one space and the secret.
  if (!api.secret.empty() && req.path.rfind("/ui", 0) != 0) {
    bool ok = false;
    std::string token = req.get_param_value("token");
    if (req.get_header_value("Upgrade") == "websocket" && !token.empty()) {
      ok = token == api.secret;
    } else {
      std::string h = req.get_header_value("Authorization");
      size_t sp = h.find(' ');
      ok = sp != std::string::npos && h.substr(0, sp) == "Bearer" && h.substr(sp + 1) == api.secret;
    }
    if (!ok) {
      send_error(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void get_root(Kernel& k, const Request& req, Response& res) {
  if (!api_options(k).external_ui.empty() && req.get_header_value("Content-Type") != "application/json") {
    res.set_redirect("/ui/", 307);
    return;
  }
  send_json(res, Json{{"hello", "clash"}});
}

void get_version(Kernel&, const Request&, Response& res) {
  send_json(res, Json{{"meta", true}, {"premium", true}, {"version", std::string("sing-box ") + kKernelVersion}});
}

// GLOBAL first (every tagged outbound but direct and block, the default one in front), then each
// outbound in order; written raw, in insertion order.
void get_proxies(Kernel& k, const Request&, Response& res) {
  nlohmann::ordered_json proxies;
  Outbound* def = k.default_outbound();
  Json global;
  std::vector<std::string> all;
  // With outbounds select, direct and auto, and auto the default, "all" becomes auto, select: the
  // default goes in front here and is passed over in the loop.
  if (def) all.push_back(def->tag());
  for (auto& o : k.outbounds()) {
    if (o->type() == "direct" || o->type() == "block" || o->type() == "dns") continue;
    if (def && o.get() == def) continue;
    all.push_back(o->tag());
  }
  // A default that is direct or block went in above like any other and is taken out again here,
  // while "now" still names it. A non-null def means there is a first element to erase.
  if (def && (def->type() == "direct" || def->type() == "block")) all.erase(all.begin());
  global["all"] = all;
  global["history"] = Json::array();
  global["name"] = "GLOBAL";
  global["now"] = def ? def->tag() : "";
  global["type"] = "Fallback";
  global["udp"] = true;
  proxies["GLOBAL"] = nlohmann::ordered_json::parse(global.dump());
  for (auto& o : k.outbounds()) proxies[o->tag()] = proxy_object(*o);
  nlohmann::ordered_json body;
  body["proxies"] = proxies;
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "text/plain; charset=utf-8");
}

void answer_delay(Kernel& k, const Request& req, Response& res, Outbound& o) {
  std::string url = req.get_param_value("url");
  if (url.empty()) url = kDefaultTestUrl;
  // The bounds are those of 16 bits: 5000 passes, while 40000 is answered with 400.
  auto timeout = parse_int(req.get_param_value("timeout"), INT16_MIN, INT16_MAX);
  if (!timeout) return send_error(res, 400, "Body invalid");
  DelayResult r = k.test_delay(o, url, static_cast<int>(*timeout));
  if (r.timed_out) return send_error(res, 504, "Timeout");
  if (!r.ok || r.delay == 0) return send_error(res, 503, "An error occurred in the delay test");
  send_json(res, Json{{"delay", r.delay}});
}

void get_proxy_delay(Kernel& k, const Request& req, Response& res) {
  Outbound* o = k.find_outbound(name_segment(req, "/proxies/", "/delay"));
  if (!o) return send_error(res, 404, "Resource not found");
  answer_delay(k, req, res, *o);
}

void get_proxy(Kernel& k, const Request& req, Response& res) {
  Outbound* o = k.find_outbound(name_segment(req, "/proxies/"));
  if (!o) return send_error(res, 404, "Resource not found");
  res.set_content(proxy_object(*o).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  "text/plain; charset=utf-8");
}

// A request body as JSON; a text nested past the readers' limit is refused by a scan before any
// parser builds it (a deep body would otherwise cost a tree of that depth to build and free).
Json body_json(const Request& req) {
  // Both this refusal and a parse failure come back as a discarded value and not as an exception,
  // so callers must test is_discarded() before using the body.
  if (util::find_too_deep(req.body)) return Json(Json::value_t::discarded);
  return Json::parse(req.body, nullptr, false);
}

void put_proxy(Kernel& k, const Request& req, Response& res) {
  Outbound* o = k.find_outbound(name_segment(req, "/proxies/"));
  if (!o) return send_error(res, 404, "Resource not found");
  Json body = body_json(req);
  // The order matters: operator[] with a key throws on an array or a string, so those must stop at
  // is_object() first.
  if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string())
    return send_error(res, 400, "Body invalid");
  auto* g = dynamic_cast<GroupOutbound*>(o);
  if (!g || o->type() != "selector") return send_error(res, 400, "Must be a Selector");
  if (!k.select(*g, body["name"].get<std::string>())) return send_error(res, 400, "Selector update error: not found");
  res.status = 204;
}

void get_groups(Kernel& k, const Request&, Response& res) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (auto& o : k.outbounds())
    if (o->is_group()) list.push_back(proxy_object(*o));
  nlohmann::ordered_json body;
  body["proxies"] = list;
  res.set_content(body.dump() + "\n", "application/json");
}

// A urltest group runs a round of its own; a selector tests each member with the query's URL.
void get_group_delay(Kernel& k, const Request& req, Response& res) {
  auto* g = dynamic_cast<GroupOutbound*>(k.find_outbound(name_segment(req, "/group/", "/delay")));
  if (!g) return send_error(res, 404, "Resource not found");
  auto timeout = parse_int(req.get_param_value("timeout"), INT32_MIN, INT32_MAX);
  if (!timeout) return send_error(res, 400, "Body invalid");
  Json out = Json::object();
  // The round takes neither the url nor the timeout of the query. The answer is read from the
  // members' histories afterwards, and a member without one is left out.
  if (g->type() == "urltest") {
    k.run_urltest_round(*g);
    for (auto* m : g->members())
      if (auto h = m->leaf()->history()) out[m->tag()] = h->delay;
    return send_json(res, out);
  }
  std::string url = req.get_param_value("url");
  if (url.empty()) url = kDefaultTestUrl;
  const auto& members = g->members();
  // One slot for each member, sized before the tests start, so parallel tests write to different
  // elements and need no lock; the Json is filled afterwards on this thread. The lambda refers to
  // locals, so for_each_bounded must not return before its last call ends.
  std::vector<std::optional<int>> results(members.size());
  for_each_bounded(members.size(), kSelectorTestsAtOnce, [&](size_t i) {
    DelayResult r = k.test_delay(*members[i], url, static_cast<int>(*timeout));
    if (r.ok) results[i] = r.delay;
  });
  for (size_t i = 0; i < members.size(); ++i)
    if (results[i]) out[members[i]->tag()] = *results[i];
  send_json(res, out);
}

void get_group(Kernel& k, const Request& req, Response& res) {
  Outbound* o = k.find_outbound(name_segment(req, "/group/"));
  if (!o || !o->is_group()) return send_error(res, 404, "Resource not found");
  res.set_content(proxy_object(*o).dump() + "\n", "application/json");
}

// One object a second: the bytes that passed during it.
void get_traffic(Kernel& k, const Request&, Response& res) {
  struct State {
    uint64_t up = 0, down = 0;
  };
  // Starting from the current totals keeps earlier traffic out of the first line: a total_up of
  // 1000 now and 1500 a second later gives "up" 500.
  auto st = std::make_shared<State>();
  st->up = k.tracker().total_up.load();
  st->down = k.tracker().total_down.load();
  res.set_chunked_content_provider("application/json", [&k, st](size_t, httplib::DataSink& sink) {
    // httplib calls the provider again until done() or a false return. This wait both paces the
    // lines and ends the stream when the kernel stops; the stream holds a pool thread all the
    // while.
    if (k.wait_stop(std::chrono::seconds(1))) {
      sink.done();
      return true;
    }
    uint64_t up = k.tracker().total_up.load(), down = k.tracker().total_down.load();
    std::string line = Json{{"up", up - st->up}, {"down", down - st->down}}.dump() + "\n";
    st->up = up;
    st->down = down;
    return sink.write(line.data(), line.size());
  });
}

void get_memory(Kernel& k, const Request&, Response& res) {
  auto first = std::make_shared<bool>(true);
  res.set_chunked_content_provider("application/json", [&k, first](size_t, httplib::DataSink& sink) {
    if (k.wait_stop(std::chrono::seconds(1))) {
      sink.done();
      return true;
    }
    // The first line reports 0 in use; measured figures begin with the second.
    uint64_t inuse = *first ? 0 : memory_in_use();
    *first = false;
    std::string line = Json{{"inuse", inuse}, {"oslimit", 0}}.dump() + "\n";
    return sink.write(line.data(), line.size());
  });
}

Json connection_object(const Tracked& t) {
  const Metadata& m = t.md;
  std::string host = !m.sniffed_domain.empty() ? m.sniffed_domain : m.domain;
  Json md = {{"network", m.network},
             {"type", t.type},
             {"sourceIP", m.source_ip ? m.source_ip->str() : ""},
             {"destinationIP", m.dest_ip ? m.dest_ip->str() : ""},
             {"sourcePort", std::to_string(m.source_port)},
             {"destinationPort", std::to_string(m.dest_port)},
             {"host", host},
             {"dnsMode", "normal"},
             {"processPath", process_text(m)}};
  return Json{{"id", t.id},
              {"metadata", md},
              {"upload", t.up.load()},
              {"download", t.down.load()},
              {"start", rfc3339(t.start)},
              {"chains", t.chains},
              {"rule", t.rule},
              {"rulePayload", ""}};
}

void get_connections(Kernel& k, const Request&, Response& res) {
  Json list = Json::array();
  // DNS connections are left out of the list, but the totals are the tracker's own counters and
  // not a sum over the list.
  for (auto& t : k.tracker().snapshot())
    if (t->outbound_type != "dns") list.push_back(connection_object(*t));
  send_json(res, Json{{"connections", list},
                      {"downloadTotal", k.tracker().total_down.load()},
                      {"uploadTotal", k.tracker().total_up.load()},
                      {"memory", memory_in_use()}});
}

void delete_connections(Kernel& k, const Request&, Response& res) {
  k.tracker().close_all();
  res.status = 204;
}

void delete_connection(Kernel& k, const Request& req, Response& res) {
  k.tracker().close(name_segment(req, "/connections/"));
  res.status = 204;
}

// Log entries as they happen, those at the asked level or above.
void get_logs(Kernel& k, const Request& req, Response& res) {
  std::string lv = req.has_param("level") ? req.get_param_value("level") : "info";
  if (lv.empty()) lv = "info";
  auto level = parse_level(lv);
  if (!level) return send_error(res, 400, "Body invalid");
  if (k.log().disabled()) {
    res.status = 200;
    return;
  }
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> lines;
    int id = 0;
  };
  // Shared by the subscriber, the provider and the releaser, which all outlive this call. The
  // releaser unsubscribes when the response ends; without it the log would go on filling a queue
  // that nobody reads.
  auto q = std::make_shared<Queue>();
  Level want = *level;
  q->id = k.log().subscribe([q, want](Level l, const std::string& payload) {
    if (l < want) return;
    std::lock_guard<std::mutex> lock(q->mu);
    // Past 4096 waiting lines new ones are dropped, which bounds the memory a slow client can
    // cost.
    if (q->lines.size() < 4096) q->lines.push_back(Json{{"type", level_name(l)}, {"payload", payload}}.dump() + "\n");
    q->cv.notify_all();
  });
  res.set_chunked_content_provider(
      "application/json",
      [&k, q](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lock(q->mu);
        // Nothing notifies cv when the kernel stops, so the wait is cut at 500 ms to look at
        // stopping(). A wake with no lines writes nothing and returns true, which keeps the stream
        // open.
        q->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return !q->lines.empty(); });
        if (k.stopping()) {
          sink.done();
          return true;
        }
        while (!q->lines.empty()) {
          std::string line = std::move(q->lines.front());
          q->lines.pop_front();
          // The lock is released for the write: the log's callback takes the same mutex, so a slow
          // client would otherwise hold up whoever is logging.
          lock.unlock();
          if (!sink.write(line.data(), line.size())) return false;
          lock.lock();
        }
        return true;
      },
      [&k, q](bool) { k.log().unsubscribe(q->id); });
}

void get_configs(Kernel& k, const Request&, Response& res) {
  // A level that does not parse counts as trace. Trace is shown as debug, and everything from
  // error up as error.
  auto l = parse_level(k.config().log.level).value_or(Level::trace);
  std::string shown = l == Level::trace ? "debug" : l >= Level::error ? "error" : std::string(level_name(l));
  nlohmann::ordered_json c;
  c["port"] = 0;
  c["socks-port"] = 0;
  c["redir-port"] = 0;
  c["tproxy-port"] = 0;
  c["mixed-port"] = 0;
  c["allow-lan"] = false;
  c["bind-address"] = "*";
  c["mode"] = k.clash_mode();
  c["mode-list"] = k.mode_list();
  c["log-level"] = shown;
  c["ipv6"] = false;
  c["tun"] = nullptr;
  res.set_content(c.dump() + "\n", "application/json");
}

void patch_configs(Kernel& k, const Request& req, Response& res) {
  Json body = body_json(req);
  if (body.is_discarded() || !body.is_object()) return send_error(res, 400, "Body invalid");
  if (body.contains("mode")) {
    if (!body["mode"].is_string()) return send_error(res, 400, "Body invalid");
    // Matched without regard to ASCII case, and the configured spelling is the one set: "rule"
    // selects a mode listed as "Rule". A mode that matches none changes nothing and is still
    // answered with 204.
    std::string m = body["mode"].get<std::string>();
    for (auto& known : k.mode_list())
      if (!m.empty() && to_lower_ascii(known) == to_lower_ascii(m)) k.set_clash_mode(known);
  }
  res.status = 204;
}

void no_content(Kernel&, const Request&, Response& res) { res.status = 204; }

void get_rules(Kernel& k, const Request&, Response& res) {
  Json rules = Json::array();
  for (auto& r : k.config().route.rules)
    rules.push_back(Json{{"type", r.rule.logical ? "logical" : "default"}, {"payload", r.rule.describe()}, {"proxy", r.action.text()}});
  send_json(res, Json{{"rules", rules.empty() ? Json(nullptr) : rules}});
}

void get_proxy_providers(Kernel&, const Request&, Response& res) { send_json(res, Json{{"providers", Json::object()}}); }
void get_rule_providers(Kernel&, const Request&, Response& res) { send_json(res, Json{{"providers", Json::array()}}); }
void not_found(Kernel&, const Request&, Response& res) { send_error(res, 404, "Resource not found"); }

// A and AAAA from the system resolver, in the DNS-over-HTTPS JSON shape.
void get_dns_query(Kernel&, const Request& req, Response& res) {
  std::string name = req.get_param_value("name");
  std::string type = req.has_param("type") ? req.get_param_value("type") : "A";
  auto code = dns_type_code(type);
  if (!code) return send_error(res, 400, "invalid query type");
  Json answers = Json::array();
  // Type 1 is A and 28 is AAAA. Other types that dns_type_code knows, and names that do not
  // resolve, are answered with Status 0 and no Answer member.
  if (*code == 1 || *code == 28) {
    if (auto ips = resolve_host(name)) {
      for (auto& a : *ips)
        if (a.v4 == (*code == 1)) answers.push_back(Json{{"name", name + "."}, {"type", *code}, {"TTL", 60}, {"data", a.str()}});
    }
  }
  Json out = {{"Status", 0}, {"Question", Json::array({Json{{"name", name + "."}, {"type", *code}, {"Class", 1}}})}};
  if (!answers.empty()) out["Answer"] = answers;
  send_json(res, out);
}

enum class Method { get, put, patch, del, post };

struct Route {
  Method method;
  const char* pattern;  // matched in this order within a method
  void (*handle)(Kernel& k, const Request& req, Response& res);
};

// The "/delay" patterns must stand before the wider ones: "(.+)" also matches "x/delay", and
// get_proxy would then look for an outbound of that name.
const Route kRoutes[] = {
    {Method::get, "/", get_root},
    {Method::get, "/version", get_version},
    {Method::get, "/proxies", get_proxies},
    {Method::get, R"(/proxies/(.+)/delay)", get_proxy_delay},
    {Method::get, R"(/proxies/(.+))", get_proxy},
    {Method::put, R"(/proxies/(.+))", put_proxy},
    {Method::get, "/group", get_groups},
    {Method::get, R"(/group/(.+)/delay)", get_group_delay},
    {Method::get, R"(/group/(.+))", get_group},
    {Method::get, "/traffic", get_traffic},
    {Method::get, "/memory", get_memory},
    {Method::get, "/connections", get_connections},
    {Method::del, "/connections", delete_connections},
    {Method::del, R"(/connections/(.+))", delete_connection},
    {Method::get, "/logs", get_logs},
    {Method::get, "/configs", get_configs},
    {Method::patch, "/configs", patch_configs},
    {Method::put, "/configs", no_content},
    {Method::get, "/rules", get_rules},
    {Method::get, "/providers/proxies", get_proxy_providers},
    {Method::get, "/providers/rules", get_rule_providers},
    {Method::get, R"(/providers/(proxies|rules)/(.+))", not_found},
    {Method::post, "/cache/fakeip/flush", no_content},
    {Method::post, "/cache/dns/flush", no_content},
    {Method::get, "/dns/query", get_dns_query},
};

}  // namespace

void ApiServer::install() {
  auto& s = *svr_;
  // Runs before routing, so it covers paths without a route too. Handled ends the request there,
  // and Unhandled lets it go on to the routes.
  s.set_pre_routing_handler([this](const Request& req, Response& res) { return guard(k_, started_, req, res); });
  s.set_error_handler([](const Request&, Response& res) {
    // Only a 404 without a body is filled in, as for a path that no route matched; the handlers'
    // own 404s already carry a JSON message.
    if (res.status == 404 && res.body.empty()) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });
  for (const Route& r : kRoutes) {
    httplib::Server::Handler h = [this, handle = r.handle](const Request& req, Response& res) { handle(k_, req, res); };
    switch (r.method) {
      case Method::get: s.Get(r.pattern, std::move(h)); break;
      case Method::put: s.Put(r.pattern, std::move(h)); break;
      case Method::patch: s.Patch(r.pattern, std::move(h)); break;
      case Method::del: s.Delete(r.pattern, std::move(h)); break;
      case Method::post: s.Post(r.pattern, std::move(h)); break;
    }
  }
}

}  // namespace zephlin::kernel

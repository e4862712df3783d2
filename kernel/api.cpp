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

namespace zephlin::kernel {

namespace {

using Json = nlohmann::json;

void send_json(httplib::Response& res, const Json& j, int status = 200) {
  res.status = status;
  res.set_content(j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n", "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, Json{{"message", message}}, status);
}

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
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path.rfind(prefix, 0) != 0) return {};
  std::string rest = path.substr(prefix.size());
  if (!suffix.empty() && rest.size() >= suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0)
    rest.resize(rest.size() - suffix.size());
  return pct_decode(rest);
}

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
  std::string user = !m.uid_name.empty() ? m.uid_name : uid;
  if (m.process_path.empty()) return uid;
  return user.empty() ? m.process_path : m.process_path + " (" + user + ")";
}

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
    if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  void shutdown() override {
    {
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
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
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
  install();
}

ApiServer::~ApiServer() { stop(); }

util::Status ApiServer::start(const std::string& host, uint16_t port, uint16_t* bound) {
  int p = port == 0 ? svr_->bind_to_any_port(host) : (svr_->bind_to_port(host, port) ? port : -1);
  if (p < 0) return util::err("listen tcp " + host + ":" + std::to_string(port) + ": bind: address already in use");
  *bound = static_cast<uint16_t>(p);
  started_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and leave stop() joining forever (a reload
  // right after start); wait for the loop, bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!svr_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void ApiServer::stop() {
  if (thread_.joinable()) {
    svr_->stop();
    thread_.join();
  }
}

void ApiServer::install() {
  auto& s = *svr_;
  const auto api = k_.config().clash_api.value_or(ApiOptions{});

  s.set_pre_routing_handler([this, api](const httplib::Request& req, httplib::Response& res) {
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
    const auto& hang = k_.switches().api_hang_after_ms;
    if (hang && std::chrono::steady_clock::now() - started_ >= std::chrono::milliseconds(*hang)) {
      while (!k_.wait_stop(std::chrono::milliseconds(200))) {
      }
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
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
  });
  s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404 && res.body.empty()) res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  });

  s.Get("/", [api](const httplib::Request& req, httplib::Response& res) {
    if (!api.external_ui.empty() && req.get_header_value("Content-Type") != "application/json") {
      res.set_redirect("/ui/", 307);
      return;
    }
    send_json(res, Json{{"hello", "clash"}});
  });
  s.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    send_json(res, Json{{"meta", true}, {"premium", true}, {"version", std::string("sing-box ") + kKernelVersion}});
  });

  s.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::ordered_json proxies;
    Outbound* def = k_.default_outbound();
    Json global;
    std::vector<std::string> all;
    if (def) all.push_back(def->tag());
    for (auto& o : k_.outbounds()) {
      if (o->type() == "direct" || o->type() == "block" || o->type() == "dns") continue;
      if (def && o.get() == def) continue;
      all.push_back(o->tag());
    }
    if (def && (def->type() == "direct" || def->type() == "block")) all.erase(all.begin());
    global["all"] = all;
    global["history"] = Json::array();
    global["name"] = "GLOBAL";
    global["now"] = def ? def->tag() : "";
    global["type"] = "Fallback";
    global["udp"] = true;
    proxies["GLOBAL"] = nlohmann::ordered_json::parse(global.dump());
    for (auto& o : k_.outbounds()) proxies[o->tag()] = proxy_object(*o);
    nlohmann::ordered_json body;
    body["proxies"] = proxies;
    res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "text/plain; charset=utf-8");
  });

  auto delay = [this](const httplib::Request& req, httplib::Response& res, Outbound* o) {
    std::string url = req.get_param_value("url");
    if (url.empty()) url = kDefaultTestUrl;
    auto timeout = parse_int(req.get_param_value("timeout"), INT16_MIN, INT16_MAX);
    if (!timeout) return send_error(res, 400, "Body invalid");
    DelayResult r = k_.test_delay(*o, url, static_cast<int>(*timeout));
    if (r.timed_out) return send_error(res, 504, "Timeout");
    if (!r.ok || r.delay == 0) return send_error(res, 503, "An error occurred in the delay test");
    send_json(res, Json{{"delay", r.delay}});
  };

  s.Get(R"(/proxies/(.+)/delay)", [this, delay](const httplib::Request& req, httplib::Response& res) {
    Outbound* o = k_.find_outbound(name_segment(req, "/proxies/", "/delay"));
    if (!o) return send_error(res, 404, "Resource not found");
    delay(req, res, o);
  });
  s.Get(R"(/proxies/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Outbound* o = k_.find_outbound(name_segment(req, "/proxies/"));
    if (!o) return send_error(res, 404, "Resource not found");
    res.set_content(proxy_object(*o).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                    "text/plain; charset=utf-8");
  });
  s.Put(R"(/proxies/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Outbound* o = k_.find_outbound(name_segment(req, "/proxies/"));
    if (!o) return send_error(res, 404, "Resource not found");
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body["name"].is_string())
      return send_error(res, 400, "Body invalid");
    auto* g = dynamic_cast<GroupOutbound*>(o);
    if (!g || o->type() != "selector") return send_error(res, 400, "Must be a Selector");
    if (!k_.select(*g, body["name"].get<std::string>())) return send_error(res, 400, "Selector update error: not found");
    res.status = 204;
  });

  s.Get("/group", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& o : k_.outbounds())
      if (o->is_group()) list.push_back(proxy_object(*o));
    nlohmann::ordered_json body;
    body["proxies"] = list;
    res.set_content(body.dump() + "\n", "application/json");
  });
  s.Get(R"(/group/(.+)/delay)", [this](const httplib::Request& req, httplib::Response& res) {
    auto* g = dynamic_cast<GroupOutbound*>(k_.find_outbound(name_segment(req, "/group/", "/delay")));
    if (!g) return send_error(res, 404, "Resource not found");
    auto timeout = parse_int(req.get_param_value("timeout"), INT32_MIN, INT32_MAX);
    if (!timeout) return send_error(res, 400, "Body invalid");
    Json out = Json::object();
    if (g->type() == "urltest") {
      k_.run_urltest_round(*g);
      for (auto* m : g->members())
        if (auto h = m->leaf()->history()) out[m->tag()] = h->delay;
    } else {
      std::string url = req.get_param_value("url");
      if (url.empty()) url = kDefaultTestUrl;
      const auto& members = g->members();
      std::vector<std::optional<int>> results(members.size());
      for_each_bounded(members.size(), kSelectorTestsAtOnce, [&](size_t i) {
        DelayResult r = k_.test_delay(*members[i], url, static_cast<int>(*timeout));
        if (r.ok) results[i] = r.delay;
      });
      for (size_t i = 0; i < members.size(); ++i)
        if (results[i]) out[members[i]->tag()] = *results[i];
    }
    send_json(res, out);
  });
  s.Get(R"(/group/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    Outbound* o = k_.find_outbound(name_segment(req, "/group/"));
    if (!o || !o->is_group()) return send_error(res, 404, "Resource not found");
    res.set_content(proxy_object(*o).dump() + "\n", "application/json");
  });

  s.Get("/traffic", [this](const httplib::Request&, httplib::Response& res) {
    struct State {
      uint64_t up = 0, down = 0;
    };
    auto st = std::make_shared<State>();
    st->up = k_.tracker().total_up.load();
    st->down = k_.tracker().total_down.load();
    res.set_chunked_content_provider("application/json", [this, st](size_t, httplib::DataSink& sink) {
      if (k_.wait_stop(std::chrono::seconds(1))) {
        sink.done();
        return true;
      }
      uint64_t up = k_.tracker().total_up.load(), down = k_.tracker().total_down.load();
      std::string line = Json{{"up", up - st->up}, {"down", down - st->down}}.dump() + "\n";
      st->up = up;
      st->down = down;
      return sink.write(line.data(), line.size());
    });
  });
  s.Get("/memory", [this](const httplib::Request&, httplib::Response& res) {
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider("application/json", [this, first](size_t, httplib::DataSink& sink) {
      if (k_.wait_stop(std::chrono::seconds(1))) {
        sink.done();
        return true;
      }
      uint64_t inuse = *first ? 0 : memory_in_use();
      *first = false;
      std::string line = Json{{"inuse", inuse}, {"oslimit", 0}}.dump() + "\n";
      return sink.write(line.data(), line.size());
    });
  });

  s.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
    Json list = Json::array();
    for (auto& t : k_.tracker().snapshot()) {
      if (t->outbound_type == "dns") continue;
      const Metadata& m = t->md;
      std::string host = !m.sniffed_domain.empty() ? m.sniffed_domain : m.domain;
      Json md = {{"network", m.network},
                 {"type", t->type},
                 {"sourceIP", m.source_ip ? m.source_ip->str() : ""},
                 {"destinationIP", m.dest_ip ? m.dest_ip->str() : ""},
                 {"sourcePort", std::to_string(m.source_port)},
                 {"destinationPort", std::to_string(m.dest_port)},
                 {"host", host},
                 {"dnsMode", "normal"},
                 {"processPath", process_text(m)}};
      list.push_back(Json{{"id", t->id},
                          {"metadata", md},
                          {"upload", t->up.load()},
                          {"download", t->down.load()},
                          {"start", rfc3339(t->start)},
                          {"chains", t->chains},
                          {"rule", t->rule},
                          {"rulePayload", ""}});
    }
    send_json(res, Json{{"connections", list},
                        {"downloadTotal", k_.tracker().total_down.load()},
                        {"uploadTotal", k_.tracker().total_up.load()},
                        {"memory", memory_in_use()}});
  });
  s.Delete("/connections", [this](const httplib::Request&, httplib::Response& res) {
    k_.tracker().close_all();
    res.status = 204;
  });
  s.Delete(R"(/connections/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    k_.tracker().close(name_segment(req, "/connections/"));
    res.status = 204;
  });

  s.Get("/logs", [this](const httplib::Request& req, httplib::Response& res) {
    std::string lv = req.has_param("level") ? req.get_param_value("level") : "info";
    if (lv.empty()) lv = "info";
    auto level = parse_level(lv);
    if (!level) return send_error(res, 400, "Body invalid");
    if (k_.log().disabled()) {
      res.status = 200;
      return;
    }
    struct Queue {
      std::mutex mu;
      std::condition_variable cv;
      std::deque<std::string> lines;
      int id = 0;
    };
    auto q = std::make_shared<Queue>();
    Level want = *level;
    q->id = k_.log().subscribe([q, want](Level l, const std::string& payload) {
      if (l < want) return;
      std::lock_guard<std::mutex> lock(q->mu);
      if (q->lines.size() < 4096) q->lines.push_back(Json{{"type", level_name(l)}, {"payload", payload}}.dump() + "\n");
      q->cv.notify_all();
    });
    res.set_chunked_content_provider(
        "application/json",
        [this, q](size_t, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> lock(q->mu);
          q->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return !q->lines.empty(); });
          if (k_.stopping()) {
            sink.done();
            return true;
          }
          while (!q->lines.empty()) {
            std::string line = std::move(q->lines.front());
            q->lines.pop_front();
            lock.unlock();
            if (!sink.write(line.data(), line.size())) return false;
            lock.lock();
          }
          return true;
        },
        [this, q](bool) { k_.log().unsubscribe(q->id); });
  });

  s.Get("/configs", [this](const httplib::Request&, httplib::Response& res) {
    std::string lvl = k_.config().log.level;
    auto l = parse_level(lvl).value_or(Level::trace);
    std::string shown = l == Level::trace ? "debug" : l >= Level::error ? "error" : std::string(level_name(l));
    nlohmann::ordered_json c;
    c["port"] = 0;
    c["socks-port"] = 0;
    c["redir-port"] = 0;
    c["tproxy-port"] = 0;
    c["mixed-port"] = 0;
    c["allow-lan"] = false;
    c["bind-address"] = "*";
    c["mode"] = k_.clash_mode();
    c["mode-list"] = k_.mode_list();
    c["log-level"] = shown;
    c["ipv6"] = false;
    c["tun"] = nullptr;
    res.set_content(c.dump() + "\n", "application/json");
  });
  s.Patch("/configs", [this](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return send_error(res, 400, "Body invalid");
    if (body.contains("mode")) {
      if (!body["mode"].is_string()) return send_error(res, 400, "Body invalid");
      std::string m = body["mode"].get<std::string>();
      for (auto& known : k_.mode_list())
        if (!m.empty() && to_lower_ascii(known) == to_lower_ascii(m)) k_.set_clash_mode(known);
    }
    res.status = 204;
  });
  s.Put("/configs", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  s.Get("/rules", [this](const httplib::Request&, httplib::Response& res) {
    Json rules = Json::array();
    for (auto& r : k_.config().route.rules)
      rules.push_back(Json{{"type", r.rule.logical ? "logical" : "default"}, {"payload", r.rule.describe()}, {"proxy", r.action.text()}});
    send_json(res, Json{{"rules", rules.empty() ? Json(nullptr) : rules}});
  });
  s.Get("/providers/proxies", [](const httplib::Request&, httplib::Response& res) { send_json(res, Json{{"providers", Json::object()}}); });
  s.Get("/providers/rules", [](const httplib::Request&, httplib::Response& res) { send_json(res, Json{{"providers", Json::array()}}); });
  s.Get(R"(/providers/(proxies|rules)/(.+))", [](const httplib::Request&, httplib::Response& res) { send_error(res, 404, "Resource not found"); });
  s.Post("/cache/fakeip/flush", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Post("/cache/dns/flush", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  s.Get("/dns/query", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.get_param_value("name");
    std::string type = req.has_param("type") ? req.get_param_value("type") : "A";
    auto code = dns_type_code(type);
    if (!code) return send_error(res, 400, "invalid query type");
    Json answers = Json::array();
    if (*code == 1 || *code == 28) {
      if (auto ips = resolve_host(name)) {
        for (auto& a : *ips)
          if (a.v4 == (*code == 1)) answers.push_back(Json{{"name", name + "."}, {"type", *code}, {"TTL", 60}, {"data", a.str()}});
      }
    }
    Json out = {{"Status", 0}, {"Question", Json::array({Json{{"name", name + "."}, {"type", *code}, {"Class", 1}}})}};
    if (!answers.empty()) out["Answer"] = answers;
    send_json(res, out);
  });
}

}  // namespace zephlin::kernel

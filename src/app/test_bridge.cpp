/*
 * Runs an HTTP server on loopback through which a browser can load the assets, send invoke calls
 * and follow the program's events. Desktop events go into one bounded log guarded by a mutex; each
 * event stream waits on the condition variable and reads on from its own sequence number. start
 * sets up the routes, binds the port and then runs the accept loop on its own thread. stop wakes
 * the waiting streams first, then stops the server and joins that thread.
 */
#include "app/test_bridge.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/assets.hpp"
#include "app/desktop.hpp"
#include "util/threads.hpp"

namespace zephlin::app {

struct TestBridge::Impl {
  // Held by reference, like the assets: both must outlive the bridge.
  Desktop& desktop;
  const AssetServer& assets;
  std::string token;
  httplib::Server server;
  std::thread thread;
  std::uint16_t port = 0;

  // Events for the streams: each stream reads from its own position in one growing log.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> log;  // ready-made "event: NAME\ndata: JSON\n\n"
  // The sequence number of log.front(). The next event gets first_seq + log.size(): with first_seq
  // 200 and 1000 entries the log holds 200 to 1199.
  std::uint64_t first_seq = 0;
  bool stopping = false;

  Impl(Desktop& d, const AssetServer& a, std::string t) : desktop(d), assets(a), token(std::move(t)) {}

  bool token_ok(const std::string& given) const {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must be
    // compared first. Its time does not depend on where the texts differ.
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
  }

  void push(const std::string& name, const std::string& data) {
    std::lock_guard<std::mutex> g(m);
    // The data must be one line, since a line break would end the data field; compact JSON has
    // none.
    log.push_back("event: " + name + "\ndata: " + data + "\n\n");
    // The 1001st entry pushes out the oldest. Raising first_seq with it keeps the numbers of the
    // others unchanged, so the streams' positions still fit.
    if (log.size() > 1000) {
      log.pop_front();
      ++first_seq;
    }
    cv.notify_all();
  }
};

std::string random_token() {
  unsigned char b[32];
  // Without random bytes there is no token at all, rather than a predictable one.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the test bridge token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first: the byte 0x3f gives "3f", and 32 bytes give 64 characters.
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

TestBridge::TestBridge(Desktop& desktop, const AssetServer& assets, std::string token)
    : impl_(std::make_unique<Impl>(desktop, assets, std::move(token))) {}

TestBridge::~TestBridge() { stop(); }

std::string TestBridge::banner() const {
  return "zephlin test bridge: http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

void TestBridge::stop() {
  {
    // Set under the mutex, so a stream that has just tested the condition but not yet gone to
    // sleep cannot miss the wake-up. Otherwise it could hold the join below for up to its 15
    // seconds.
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server.stop();
  // The destructor calls stop again after an explicit one; the thread is no longer joinable then,
  // and the join is skipped.
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {

// A body sent as it is: given whole (set_content), the server compresses it again at brotli's slowest
// level whenever the browser accepts that, which took a second for the page's script (already
// compressed in the asset table) and seconds for a list of 25,000 nodes, on loopback.
void send_as_is(httplib::Response& res, std::string body, const std::string& type) {
  if (body.empty()) return res.set_content(std::move(body), type);
  // The provider runs after the handler has returned, so it must own the body; the shared pointer
  // also keeps the lambda cheap to copy.
  auto text = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(text->size(), type, [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    return sink.write(text->data() + offset, length);
  });
}

}  // namespace

util::Result<std::uint16_t> TestBridge::start(std::uint16_t port) {
  Impl* im = impl_.get();
  auto& srv = im->server;
  im->desktop.add_event_listener([im](const std::string& name, const std::string& data) { im->push(name, data); });

  srv.Post("/__bridge/invoke", [im](const httplib::Request& req, httplib::Response& res) {
    if (!im->token_ok(req.get_header_value("x-zephlin-bridge-token"))) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return;
    }
    // With exceptions off, malformed JSON gives a discarded value, which is no object and so gets
    // the usage error below.
    util::Json body = util::Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
      util::OJson e = util::OJson::object();
      e["err"] = "a call is {\"cmd\": NAME, \"args\": {...}}";
      res.set_content(util::dump_compact(e), "application/json");
      return;
    }
    auto args = body.find("args");
    // Shared because a promise cannot be copied, while a std::function needs a copyable callable.
    // The HTTP thread blocks in fut.get() until the answer comes, inline or from another thread; a
    // second answer would throw.
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    im->desktop.invoke(body["cmd"].get<std::string>(), args != body.end() ? *args : util::Json::object(),
                       [done](std::string answer) { done->set_value(std::move(answer)); });
    send_as_is(res, fut.get(), "application/json");
  });

  srv.Get("/__bridge/events", [im](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("token") || !im->token_ok(req.get_param_value("token"))) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return;
    }
    std::uint64_t next;
    {
      std::lock_guard<std::mutex> g(im->m);
      next = im->first_seq + im->log.size();  // only events from now on
    }
    res.set_header("Cache-Control", "no-cache");
    // The server calls this again and again until it returns false; next lives in the lambda and
    // carries the stream's position from call to call.
    res.set_chunked_content_provider("text/event-stream", [im, next](std::size_t, httplib::DataSink& sink) mutable {
      std::unique_lock<std::mutex> g(im->m);
      // A comment line now and then finds closed connections.
      im->cv.wait_for(g, std::chrono::seconds(15),
                      [&] { return im->stopping || next < im->first_seq + im->log.size(); });
      if (im->stopping) return false;
      std::string out;
      // A stream that fell behind jumps to the oldest event left: at 5 with first_seq 20 it goes
      // on at 20, and 15 events are lost to it.
      if (next < im->first_seq) next = im->first_seq;
      while (next < im->first_seq + im->log.size()) out += im->log[static_cast<std::size_t>(next++ - im->first_seq)];
      // A write can block on a slow browser; holding the mutex meanwhile would stall push and the
      // other streams.
      g.unlock();
      if (out.empty()) out = ": keep-alive\n\n";
      return sink.write(out.data(), out.size());
    });
  });

  // The pattern matches every path, and httplib takes the first matching route, so it must stay
  // after the events route.
  srv.Get(R"(/.*)", [im](const httplib::Request& req, httplib::Response& res) {
    platform::AssetResponse a = im->assets.serve(req.path, true);
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    send_as_is(res, std::move(a.body), a.content_type);
  });

  int bound = port == 0 ? srv.bind_to_any_port("127.0.0.1") : (srv.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return util::err("the test bridge cannot listen on 127.0.0.1:" + std::to_string(port));
  im->port = static_cast<std::uint16_t>(bound);
  // Set once the loop has returned, so that the wait below also ends when listening fails at once.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto served = util::start_thread("test bridge", [im, ended] {
    im->server.listen_after_bind();
    *ended = true;
  });
  if (!served.ok()) return std::move(served).take_error();
  im->thread = std::move(*served);
  // A stop before the loop runs would be lost: the bridge answers only once it listens.
  while (!im->server.is_running() && !*ended) std::this_thread::yield();
  return im->port;
}

}  // namespace zephlin::app

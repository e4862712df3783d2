// The road a user waits for, driven from outside through zephlin-invoke as the window drives the
// program: a 25,000-proxy Clash subscription from a loopback server → the node list → a url-test
// strategy over every node → connect on the real kernel → the first byte of a loopback page through
// the mixed port. Each step is printed beside its floor, measured in the same round:
//   fetch        the bare parse of the same document (subscription_parser)
//   node list    one compact dump of the nodes.json the fetch wrote
//   strategy     one compact dump of the strategy the page sends; it is stored and made current
//                through update_strategy and set_current_strategy, as the page does
//   connect      the kernel's own bare start on the file connect wrote (spawned until its mixed
//                port accepts) plus the program's generation of that configuration in this process;
//                target 1.2x. Connect from disconnected runs no check (the kernel's start refuses
//                what its check refuses), so none is in the floor; check_ms says what one would cost
//   first byte   the same request straight to the page; the step itself counts from connect's
//                answer until a byte of the page came back through the mixed port (retrying while
//                the port is not yet open), through the document's one live node, a loopback
//                shadowsocks server run by the kernel, which the url-test group starts on
// Target: the whole road within 2.5 s.
// And, on the folder that road leaves (25,000 nodes with their Clash sources, one url-test strategy
// over all), what every later start pays:
//   BM_StartMadeFolder / BM_ParseMadeFolderFiles  get_status through the invoker against a plain
//                parse of the folder's JSON files (target 2x); idle_MB is the invoker's resident set
//                after that start, node_data_MB the parsed nodes.json and secrets.json held as JSON
//                in this process (target: idle within 1.5x of it)
//   BM_GetConfigRawMadeFolder  get_config_raw through a running invoker, beside dump_ms, one compact
//                dump of its answer's configuration (target 3x)
//   BM_GenerationMadeFolder  config generation in this process from the same stores, beside dump_ms
//                (target 3x)
// The road's peak_MB is the invoker's high-water mark over the whole road (target: 2x idle_MB).
// Run interleaved on a shared machine, on 2 cores:
//   taskset -c 0,1 road_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// The kernel is build/vendor/sing-box/zephlin-core, or ZEPHLIN_KERNEL.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "bench/bench_services.hpp"
#include "bench/clash_subscription.hpp"
#include "bench/spawn.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "support/free_port.hpp"
#include "support/loopback_http_server.cpp"  // the server without the test-support library
#include "support/temp_dir.hpp"
#include "util/json.hpp"

extern char** environ;

namespace zephlin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kProxies = 25000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
fs::path kernel() {
  if (const char* k = std::getenv("ZEPHLIN_KERNEL"); k && *k) return k;
  return build_dir() / "vendor" / "sing-box" / "zephlin-core";
}


// The one node that answers: a shadowsocks server on loopback (the kernel itself, as a server) whose
// route reaches loopback only and refuses the rest, so the url test's probes go nowhere outside.
struct LiveServer {
  test::TempDir dir;
  std::uint16_t port = test::free_port();
  pid_t pid = -1;
  LiveServer() {
    const Json config = {
        {"log", {{"level", "error"}}},
        {"inbounds", Json::array({{{"type", "shadowsocks"}, {"listen", "127.0.0.1"}, {"listen_port", port},
                                   {"method", "aes-128-gcm"}, {"password", "road-pw"}}})},
        {"outbounds", Json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"rules", Json::array({{{"ip_cidr", Json::array({"127.0.0.0/8"})}, {"action", "route"},
                                            {"outbound", "direct"}},
                                           {{"action", "reject"}}})}}}};
    test::write_file(dir / "server.json", config.dump());
    pid = bench::spawn_quiet({kernel().string(), "run", "-c", (dir / "server.json").string()});
  }
  ~LiveServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};
LiveServer& live_server() {
  static LiveServer s;
  return s;
}

// The document with the live node first, so that the url-test group starts on it while the probes
// of the others fail.
const std::string& clash_text() {
  static const std::string text = [] {
    std::string doc = bench::clash_document(kProxies - 1, true);
    const std::string live = "  - {name: \"Live\", type: ss, server: 127.0.0.1, port: " +
                             std::to_string(live_server().port) + ", cipher: aes-128-gcm, password: road-pw}\n";
    doc.insert(doc.find("proxies:\n") + 9, live);
    return doc;
  }();
  return text;
}

test::LoopbackHttpServer& server() {
  static const std::string body = bench::gzipped(clash_text());
  static test::LoopbackHttpServer s([](httplib::Server& srv) {
    srv.Get("/sub", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(body, "application/octet-stream");
    });
    srv.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  });
  return s;
}

// A home of the runs' own: the invoker's settings (GSettings in a keyfile there) touch nothing of the user's.
const fs::path& home() {
  static test::TempDir dir;
  static bool made = [] {
    for (const char* d : {"config", "data", "cache"}) fs::create_directories(dir / d);
    return true;
  }();
  (void)made;
  return dir.path();
}

std::vector<std::string> child_env() {
  const std::map<std::string, std::string> own = {{"HOME", home().string()},
                                                  {"XDG_CONFIG_HOME", (home() / "config").string()},
                                                  {"XDG_DATA_HOME", (home() / "data").string()},
                                                  {"XDG_CACHE_HOME", (home() / "cache").string()},
                                                  {"GSETTINGS_BACKEND", "keyfile"},
                                                  {"ZEPHLIN_KERNEL", kernel().string()},
                                                  {"LANGUAGE", "zh_CN"}};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!own.count(kv.substr(0, kv.find('='))) && !kv.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.push_back(kv);
  }
  for (const auto& [k, v] : own) env.push_back(k + "=" + v);
  return env;
}

// One zephlin-invoke kept running over a folder: a call is a line on its input, its answer a line back.
class Session {
 public:
  explicit Session(const fs::path& data) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {(build_dir() / "zephlin-invoke").string(), "--data-dir", data.string(),
                                     "--secret-store", "file", "--allow-loopback-downloads"};
    pid_ = bench::spawn_quiet(std::move(args), in[0], out[1], child_env());
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Session() {
    if (to_) std::fclose(to_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_) std::fclose(from_);
  }
  // The answer line; empty when the program gave none.
  std::string call_line(const std::string& cmd, const Json& args) {
    const std::string line = Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (!to_ || std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) return {};
    char* buf = nullptr;
    std::size_t cap = 0;
    const ssize_t n = ::getline(&buf, &cap, from_);
    std::string answer = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    std::free(buf);
    return answer;
  }
  // {"ok": ...} or {"err": ...}; null when there was no answer.
  Json call(const std::string& cmd, const Json& args) {
    const std::string a = call_line(cmd, args);
    return a.empty() ? Json() : Json::parse(a, nullptr, false);
  }
  // VmHWM or VmRSS of the program, in MB.
  double memory_MB(const char* key) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string k;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
    return 0;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

bool ok(const Json& answer) { return answer.is_object() && answer.contains("ok"); }

// GET of the page through an HTTP proxy on 127.0.0.1:proxy_port (0: the page's own server); the
// milliseconds to the first byte of the answer, or a negative number.
double first_byte_ms(std::uint16_t proxy_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy_port ? proxy_port : static_cast<std::uint16_t>(server().port()));
  const auto t0 = Clock::now();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string target = proxy_port ? server().url("/page") : "/page";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port()) +
                          "\r\nConnection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  char c;
  const ssize_t n = ::read(fd, &c, 1);
  const double ms = ms_since(t0);
  ::close(fd);
  return n == 1 ? ms : -1;
}

// The kernel's own check of a configuration file, in ms; negative if it refused it.
double kernel_check_ms(const fs::path& config) {
  const auto t0 = Clock::now();
  int status = -1;
  if (const pid_t pid = bench::spawn_quiet({kernel().string(), "check", "-c", config.string()}); pid > 0) ::waitpid(pid, &status, 0);
  const double ms = ms_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// The kernel's bare start on a configuration file: from its spawn until its mixed port accepts, in ms;
// negative when it exits first or takes over 30 s.
double kernel_start_ms(const fs::path& config, std::uint16_t mixed) {
  test::TempDir run_dir;
  const auto t0 = Clock::now();
  const pid_t pid = bench::spawn_quiet({kernel().string(), "run", "-c", config.string(), "-D", run_dir.path().string()});
  if (pid <= 0) return -1;
  double ms = -1;
  for (int gap_us = 1000; ms_since(t0) < 30000; gap_us = std::min(gap_us * 2, 20000)) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(mixed);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (open) {
      ms = ms_since(t0);
      break;
    }
    ::usleep(static_cast<useconds_t>(gap_us));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

// The program's generation of the folder's configuration, in this process on a copy of the folder.
double generation_ms(const fs::path& data) {
  test::TempDir copy;
  std::error_code ec;
  fs::copy(data, copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  fs::remove_all(copy.path() / "runtime", ec);
  app::Headless h(bench::bench_services(copy.path()), [](std::string_view, const util::OJson&) {});
  const auto t0 = Clock::now();
  auto g = connection_control::build_effective_config(h.state());
  const double ms = ms_since(t0);
  return g.ok() ? ms : -1;
}

double dump_ms(const Json& doc) {
  const auto t0 = Clock::now();
  std::string text = util::dump_compact(doc);
  benchmark::DoNotOptimize(text.data());
  return ms_since(t0);
}

struct Steps {
  double fetch = 0, nodes = 0, strategy = 0, connect = 0, first_byte = 0, peak_MB = 0;
  double fetch_floor = 0, nodes_floor = 0, strategy_floor = 0, connect_floor = 0, first_byte_floor = 0;
  double bare_start = 0, generation = 0, check = 0;
};

Json strategy_over(const Json& nodes) {
  Json members = Json::array();
  for (const Json& n : nodes) members.push_back({{"type", "exit"}, {"ref", n["id"]}});
  return {{"id", "road-all"}, {"name", "全部节点"}, {"kind", "urltest"}, {"enabled", true}, {"members", members}};
}


// The user's road on a fresh folder; connects and leaves the program connected when `connect`.
util::Result<Steps> road(const fs::path& data, bool connect) {
  Steps s;
  Session p(data);
  const std::uint16_t mixed = test::free_port(), api = test::free_port();
  if (!ok(p.call("update_settings", {{"patch", {{"mixedPort", mixed}, {"clashPort", api}, {"lanSharePort", test::free_port()},
                                                {"systemProxy", false}}}})))
    return util::err("update_settings failed");
  auto t = Clock::now();
  const std::string fetched =
      p.call_line("fetch_subscription", {{"input", {{"url", server().url("/sub")}, {"name", "Road"}}}});
  s.fetch = ms_since(t);
  if (!fetched.starts_with("{\"ok\":{\"ok\":true,")) return util::err("fetch_subscription: " + fetched.substr(0, 300));
  {
    t = Clock::now();
    auto parsed = subscription_parser::parse_text(clash_text(), "Road");
    s.fetch_floor = ms_since(t);
    if (parsed.nodes.size() != static_cast<std::size_t>(kProxies)) return util::err("the document parses to another count");
  }
  t = Clock::now();
  const std::string listed = p.call_line("get_nodes", Json::object());
  s.nodes = ms_since(t);
  const Json answer = Json::parse(listed, nullptr, false);
  // The list, bare or under "nodes".
  const Json empty = Json::array();
  const Json& list = !ok(answer) ? empty : answer["ok"].is_array() ? answer["ok"] : answer["ok"].value("nodes", empty);
  if (list.size() != static_cast<std::size_t>(kProxies)) return util::err("get_nodes: " + listed.substr(0, 300));
  s.nodes_floor = dump_ms(Json::parse(test::read_file(data / "nodes.json")));
  const Json strategy = strategy_over(list);
  t = Clock::now();
  const Json made = p.call("update_strategy", {{"strategy", strategy}});
  const Json chosen = p.call("set_current_strategy", {{"id", "road-all"}});
  s.strategy = ms_since(t);
  if (!ok(made) || !ok(chosen) || chosen["ok"].value("ok", false) != true)
    return util::err("the strategy: " + made.dump().substr(0, 300) + " " + chosen.dump().substr(0, 300));
  s.strategy_floor = dump_ms(strategy);
  if (connect) {
    t = Clock::now();
    const Json c = p.call("connect", {{"input", Json::object()}});
    s.connect = ms_since(t);
    if (!ok(c) || c["ok"].value("connected", false) != true) return util::err("connect: " + c.dump().substr(0, 300));
    {
      // What the user waits for after connect answers: the port may open later than that.
      t = Clock::now();
      while ((s.first_byte = first_byte_ms(mixed)) < 0 && ms_since(t) < 10000) ::usleep(10000);
      if (s.first_byte >= 0) s.first_byte = ms_since(t);
    }
    s.first_byte_floor = first_byte_ms(0);
    s.peak_MB = p.memory_MB("VmHWM:");
    std::error_code ec;
    fs::copy_file(data / "runtime" / "config.json", data / "connected.json", ec);
    (void)p.call("disconnect", Json::object());
    s.check = kernel_check_ms(data / "connected.json");
    s.bare_start = kernel_start_ms(data / "connected.json", mixed);
    s.generation = generation_ms(data);
    if (s.first_byte < 0) return util::err("no byte through the mixed port within 10 s of connect");
    if (s.check < 0 || s.bare_start < 0) return util::err("the kernel refuses the configuration connect wrote");
    if (s.generation < 0) return util::err("generation failed on the road's folder");
    s.connect_floor = s.bare_start + s.generation;
  }
  return s;
}

void BM_Road(benchmark::State& state) {
  Steps sum;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir data;
    state.ResumeTiming();
    auto s = road(data.path(), true);
    state.PauseTiming();
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      break;
    }
    ++n;
    sum.fetch += s->fetch, sum.nodes += s->nodes, sum.strategy += s->strategy, sum.connect += s->connect;
    sum.first_byte += s->first_byte, sum.peak_MB = std::max(sum.peak_MB, s->peak_MB);
    sum.fetch_floor += s->fetch_floor, sum.nodes_floor += s->nodes_floor, sum.strategy_floor += s->strategy_floor;
    sum.connect_floor += s->connect_floor, sum.first_byte_floor += s->first_byte_floor;
    sum.bare_start += s->bare_start, sum.generation += s->generation, sum.check += s->check;
    state.ResumeTiming();
  }
  if (!n) return;
  auto put = [&](const char* k, double v) { state.counters[k] = v / n; };
  put("fetch_ms", sum.fetch), put("fetch_floor_ms", sum.fetch_floor);
  put("nodes_ms", sum.nodes), put("nodes_floor_ms", sum.nodes_floor);
  put("strategy_ms", sum.strategy), put("strategy_floor_ms", sum.strategy_floor);
  put("connect_ms", sum.connect), put("connect_floor_ms", sum.connect_floor);
  put("connect_target_ms", 1.2 * sum.connect_floor);
  put("bare_start_ms", sum.bare_start), put("generation_ms", sum.generation), put("check_ms", sum.check);
  put("first_byte_ms", sum.first_byte), put("first_byte_floor_ms", sum.first_byte_floor);
  put("road_ms", sum.fetch + sum.nodes + sum.strategy + sum.connect + sum.first_byte);
  state.counters["peak_MB"] = sum.peak_MB;
}
BENCHMARK(BM_Road)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The folder the road leaves, made once.
// ROAD_FOLDER names a folder to keep it in (made there when it holds no nodes.json), for profiling
// the program on it.
const fs::path& made_folder() {
  static test::TempDir temp;
  static const fs::path dir = [] {
    const char* kept = std::getenv("ROAD_FOLDER");
    fs::path d = kept && *kept ? fs::path(kept) : temp.path();
    if (fs::exists(d / "nodes.json")) return d;
    fs::create_directories(d);
    auto s = road(d, false);
    if (!s.ok()) std::fprintf(stderr, "the subscription-made folder: %s\n", s.error().c_str());
    return d;
  }();
  return dir;
}

void BM_StartMadeFolder(benchmark::State& state) {
  (void)made_folder();
  double idle = 0;
  for (auto _ : state) {
    Session p(made_folder());
    if (!ok(p.call("get_status", Json::object()))) return state.SkipWithError("get_status failed");
    state.PauseTiming();
    idle = p.memory_MB("VmRSS:");
    state.ResumeTiming();
  }
  state.counters["idle_MB"] = idle;
}
BENCHMARK(BM_StartMadeFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::vector<Json> parse_folder_files() {
  std::vector<Json> docs;
  for (const auto& e : fs::recursive_directory_iterator(made_folder()))
    if (e.is_regular_file() && e.path().extension() == ".json")
      docs.push_back(Json::parse(test::read_file(e.path()), nullptr, false));
  return docs;
}

// What the parsed files hold in memory: the heap bytes in use while they are held.
double parsed_files_MB() {
  const std::size_t before = ::mallinfo2().uordblks;
  auto docs = parse_folder_files();
  return static_cast<double>(::mallinfo2().uordblks - before) / (1024.0 * 1024.0);
}

void BM_ParseMadeFolderFiles(benchmark::State& state) {
  (void)made_folder();
  for (auto _ : state) {
    auto docs = parse_folder_files();
    benchmark::DoNotOptimize(docs.data());
  }
  state.counters["parsed_files_MB"] = parsed_files_MB();
}
BENCHMARK(BM_ParseMadeFolderFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GetConfigRawMadeFolder(benchmark::State& state) {
  (void)made_folder();
  Session p(made_folder());
  if (!ok(p.call("get_status", Json::object()))) return state.SkipWithError("get_status failed");  // started
  std::string answer;
  for (auto _ : state) answer = p.call_line("get_config_raw", Json::object());
  const Json a = Json::parse(answer, nullptr, false);
  if (!ok(a)) return state.SkipWithError(("get_config_raw: " + answer.substr(0, 300)).c_str());
  // The answer holds the configuration as text or as the document.
  const Json& v = a["ok"];
  const Json doc = v.is_string() ? Json::parse(v.get<std::string>(), nullptr, false)
                   : v.contains("config") && v["config"].is_string() ? Json::parse(v["config"].get<std::string>(), nullptr, false)
                                                                      : v;
  double floor = 0;
  for (int i = 0; i < 3; ++i) floor += dump_ms(doc) / 3;
  state.counters["dump_ms"] = floor;
  state.counters["answer_MB"] = static_cast<double>(answer.size()) / 1e6;
}
BENCHMARK(BM_GetConfigRawMadeFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GenerationMadeFolder(benchmark::State& state) {
  static test::TempDir copy;
  static const bool copied = [] {
    fs::copy(made_folder(), copy.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return true;
  }();
  (void)copied;
  app::Headless h(bench::bench_services(copy.path()), [](std::string_view, const util::OJson&) {});
  double floor = 0, outbounds = 0;
  for (auto _ : state) {
    auto g = connection_control::build_effective_config(h.state());
    state.PauseTiming();
    if (!g.ok()) return state.SkipWithError(g.error().c_str());
    floor += dump_ms(*g) / static_cast<double>(state.max_iterations);
    if (auto it = g->find("outbounds"); it != g->end()) outbounds = static_cast<double>(it->size());
    state.ResumeTiming();
  }
  state.counters["dump_ms"] = floor;
  state.counters["outbounds"] = outbounds;
}
BENCHMARK(BM_GenerationMadeFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zephlin

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::filesystem::exists(zephlin::build_dir() / "zephlin-invoke") || !std::filesystem::exists(zephlin::kernel())) {
    std::fprintf(stderr, "zephlin-invoke or the kernel is not built beside the benchmarks\n");
    return 1;
  }
  (void)zephlin::server();
  (void)zephlin::live_server();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The strategy engine and the kernel API client: one engine pass over 50 groups of 200 members with
// an in-process prober, and reading a /connections answer of 5,000 connections (the record reader,
// the same over loopback HTTP) beside a plain JSON parse of the same bytes.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/traffic/clash_api/clash_api.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "platform/http_client.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"
#include "platform/linux/curl_http_client.hpp"

namespace {

using namespace zephlin;
using namespace zephlin::strategy_engine;

// Answers every probe at once with a delay that moves from pass to pass, so groups keep switching.
class InProcessKernel final : public KernelApi {
 public:
  // The hash of a name is fixed, so raising round by one raises every member's sum by one. A sum
  // of 905 gives 905 % 7 = 2 and so 20 + 5 = 25 ms; at 910 the remainder is 0 and the probe
  // carries no delay. Delays stay within 20 to 919, and drop from the top back to 20 when h % 900
  // wraps.
  EngineMember probe_delay(const std::string& member, const EngineConfig&) override {
    const std::size_t h = std::hash<std::string>{}(member) + round;
    if (h % 7 == 0) return probe_result(member, std::nullopt);
    return probe_result(member, 20 + h % 900);
  }
  // Nothing is really switched: the call is counted and success is reported, so the measured time
  // holds the engine's own work and no kernel's.
  SwitchOutcome switch_group(const std::string&, const std::string&, const EngineConfig&) override {
    ++switches;
    return SwitchOutcome::switched;
  }
  // Moved by the benchmark loop between passes, and the same for all probes of one pass.
  std::size_t round = 0;
  std::size_t switches = 0;
};

// The library may call this several times with growing iteration counts. Each call builds a new
// kernel and engine before the loop, so set-up is not timed and the switch count belongs to this
// call's iterations alone.
void BM_EnginePass_50x200(benchmark::State& state) {
  auto kernel = std::make_shared<InProcessKernel>();
  StrategyEngine engine(kernel, util::system_random(), util::null_logger());
  const char* kinds[] = {"fallback", "load-balance", "urltest"};
  for (int g = 0; g < 50; ++g) {
    std::vector<std::string> members;
    // The group number is part of the name, so no two groups share these members: 10,000 distinct
    // names in all. "direct", added next, is the one member all groups have in common.
    for (int m = 0; m < 200; ++m) members.push_back("节点 " + std::to_string(g) + "-" + std::to_string(m));
    members.push_back("direct");
    engine.upsert_group("组 " + std::to_string(g), kinds[g % 3], members);
  }
  engine.start();
  for (auto _ : state) {
    // Must come before the pass. With an unchanged round every pass would see the same delays.
    ++kernel->round;
    engine.pass();
  }
  // Read after the loop, when both totals are final: 120 switches over 40 passes show as 3.
  state.counters["switches/pass"] =
      benchmark::Counter(static_cast<double>(kernel->switches) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_EnginePass_50x200)->Unit(benchmark::kMillisecond);

std::string connections_reply(int n) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    // The id's last part is padded to 12 digits, so i = 42 gives ten zeros and "42"; the min keeps
    // the subtraction from wrapping for longer numbers. The ull factors make the traffic products
    // 64-bit, since 73000 * i would overflow an int past i = 29,417.
    list.push_back({{"id", "4f1c2e7a-9b7d-4c1e-8d2f-" + std::string(12 - std::min<size_t>(12, k.size()), '0') + k},
                    {"metadata",
                     {{"network", i % 4 ? "tcp" : "udp"},
                      {"type", "mixed/mixed-in"},
                      {"sourceIP", "127.0.0.1"},
                      {"destinationIP", "203.0.113." + std::to_string(i % 250)},
                      {"sourcePort", std::to_string(40000 + i % 20000)},
                      {"destinationPort", "443"},
                      {"host", "svc" + k + ".example.com"},
                      {"dnsMode", "normal"},
                      {"processPath", "/usr/lib/firefox/firefox"}}},
                    {"upload", 1000ull * i},
                    {"download", 73000ull * i + 17},
                    {"start", "2026-12-17T01:02:03.123456789+08:00"},
                    {"chains", {"香港 01", "自动选择", "节点选择"}},
                    {"rule", i % 3 ? "rule_set=geosite-cn" : "final"},
                    {"rulePayload", ""}});
  }
  return nlohmann::json{{"connections", list}, {"downloadTotal", 123456789012ull}, {"uploadTotal", 9876543210ull},
                        {"memory", 52428800}}
      .dump();
}

// Built on the first call and kept until the process ends, so the benchmarks read identical bytes
// and none times the building.
const std::string& reply_5000() {
  static const std::string text = connections_reply(5000);
  return text;
}

void BM_Connections5000_RecordReader(benchmark::State& state) {
  const std::string& text = reply_5000();
  for (auto _ : state) {
    auto r = util::rec::read_text<clash_api::ClashConnectionsResponse>(text);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Connections5000_RecordReader)->Unit(benchmark::kMillisecond);

void BM_Connections5000_PlainJsonParse(benchmark::State& state) {
  const std::string& text = reply_5000();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Connections5000_PlainJsonParse)->Unit(benchmark::kMillisecond);

// The whole read a connections view pays for: the request over loopback and the record reader.
void BM_Connections5000_OverLoopback(benchmark::State& state) {
  const std::string& text = reply_5000();
  httplib::Server server;
  server.Get("/connections", [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "application/json"); });
  // Binding before the thread starts makes the port known here, and letting the system choose it
  // avoids a clash with a port in use.
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop, hence the thread. The wait below holds back the first
  // request until the server is running.
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto http = platform::make_curl_http_client();
  // The endpoint holds a plain pointer, so http must outlive it.
  const clash_api::Endpoint api{http.get(), static_cast<std::uint16_t>(port), "bench-secret"};
  for (auto _ : state) {
    auto r = clash_api::fetch_connections_async(api);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Stop comes before join, which would otherwise wait forever on the listening thread.
  server.stop();
  serving.join();
}
BENCHMARK(BM_Connections5000_OverLoopback)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What the page's read commands cost on a folder a 25,000-proxy Clash subscription made, with a url-test
// strategy over every node made current, each beside one compact dump of its own answer, the
// floor of writing it at all. Target: every answer within 3x its dump.
//   BM_Answer/<command>    the command in this process as the page calls it; answer_KB its size,
//                          dump_ms the floor, x_dump the ratio
// Run on 2 cores:  taskset -c 0,1 page_answers_bench
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "bench/bench_services.hpp"
#include "bench/clash_subscription.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace zephlin {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int kProxies = 25000;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Folder {
  test::TempDir dir;
  std::unique_ptr<app::Headless> h;
  Folder() {
    h = std::make_unique<app::Headless>(bench::bench_services(dir.path()), [](std::string_view, const util::OJson&) {});
    const Json made = Json::parse(h->call_line(Json{{"cmd", "parse_subscription_text"},
                                                    {"args", {{"text", bench::clash_document(kProxies)},
                                                              {"source", "bench"}, {"importStrategy", true}}}}));
    if (!made.contains("ok")) std::fprintf(stderr, "the folder: %s\n", made.dump().substr(0, 300).c_str());
    // The url-test strategy over every node made current, as the page does it.
    const Json rows = Json::parse(h->call_line(Json{{"cmd", "get_node_rows"}, {"args", Json::object()}}));
    Json members = Json::array();
    for (const Json& r : rows["ok"]["rows"]) members.push_back({{"type", "exit"}, {"ref", r[0]}});
    const Json strategy = {{"id", "bench-all"}, {"name", "全部节点"}, {"kind", "urltest"}, {"enabled", true}, {"members", members}};
    (void)h->call_line(Json{{"cmd", "update_strategy"}, {"args", {{"strategy", strategy}}}});
    const Json current = Json::parse(h->call_line(Json{{"cmd", "set_current_strategy"}, {"args", {{"id", "bench-all"}}}}));
    if (!current.contains("ok")) std::fprintf(stderr, "the strategy: %s\n", current.dump().substr(0, 300).c_str());
  }
};
Folder& folder() {
  static Folder f;
  return f;
}

void answer(benchmark::State& state, const char* cmd, Json args) {
  auto& h = *folder().h;
  const Json request = {{"cmd", cmd}, {"args", std::move(args)}};
  std::string line;
  double spent = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    line = h.call_line(request);
    spent += ms_since(t);
  }
  const Json a = Json::parse(line, nullptr, false);
  if (!a.is_object() || !a.contains("ok")) return state.SkipWithError((std::string(cmd) + ": " + line.substr(0, 300)).c_str());
  double floor = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    std::string text = a["ok"].dump();
    benchmark::DoNotOptimize(text.data());
    floor += ms_since(t) / 3;
  }
  state.counters["answer_KB"] = static_cast<double>(line.size()) / 1024.0;
  state.counters["dump_ms"] = floor;
  state.counters["x_dump"] = floor > 0 ? spent / static_cast<double>(state.iterations()) / floor : 0;
}

#define PAGE_ANSWER(name, cmd, args)                                             \
  void BM_Answer_##name(benchmark::State& state) { answer(state, cmd, args); } \
  BENCHMARK(BM_Answer_##name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)

PAGE_ANSWER(get_rules_overview, "get_rules_overview", Json::object());
PAGE_ANSWER(get_rules, "get_rules", Json::object());
PAGE_ANSWER(get_strategies_view, "get_strategies_view", Json::object());
PAGE_ANSWER(get_strategy_summaries, "get_strategy_summaries", Json::object());
PAGE_ANSWER(get_node_rows, "get_node_rows", Json::object());
PAGE_ANSWER(get_node_rows_first_100, "get_node_rows", (Json{{"offset", 0}, {"limit", 100}}));
PAGE_ANSWER(get_settings, "get_settings", Json::object());
PAGE_ANSWER(get_status, "get_status", Json::object());
PAGE_ANSWER(get_state, "get_state", Json::object());

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();

// Full configuration generation at two sizes, beside a compact dump of the document it produces (the
// floor: no generation can write less). The outside probes are set answers: generation must not wait
// on a process or the network here.
#include <benchmark/benchmark.h>

#include "bench/bench_nodes.hpp"
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/fake_config_services.hpp"
#include "util/json.hpp"

namespace zephlin {
namespace {

struct Size {
  int nodes, strategies, rules, rule_sets, presets, depth;
};

Strategy strategy(const std::string& id, std::vector<StrategyMember> members) {
  Strategy s;
  s.id = id;
  s.name = "策略 " + id;
  s.kind = "urltest";
  s.members = std::move(members);
  return s;
}

config::ConfigInputs make_inputs(const Size& z) {
  config::ConfigInputs in;
  for (int i = 0; i < z.nodes; ++i) in.nodes.push_back(bench::make_node(i, "n"));
  // Strategies in levels: each level's strategies take the next level's as members, the last level nodes.
  const int per_level = z.strategies / z.depth;
  for (int level = 0; level < z.depth; ++level)
    for (int k = 0; k < per_level; ++k) {
      std::vector<StrategyMember> members;
      if (level + 1 < z.depth) {
        for (int m = 0; m < 3; ++m)
          members.push_back({"strategy", "s" + std::to_string(level + 1) + "_" + std::to_string((k + m) % per_level)});
      } else {
        for (int m = 0; m < z.nodes / per_level; ++m) members.push_back({"exit", in.nodes[k * (z.nodes / per_level) + m].id});
      }
      members.push_back({"special", "direct"});
      in.strategies.push_back(strategy("s" + std::to_string(level) + "_" + std::to_string(k), std::move(members)));
    }
  for (int i = 0; i < z.rules; ++i) {
    UserRule r;
    r.id = "r" + std::to_string(i);
    r.type = "domain_suffix";
    r.value = "site" + std::to_string(i) + ".example";
    r.action = "proxy";
    in.user_rules.push_back(std::move(r));
  }
  for (int i = 0; i < z.rule_sets; ++i) {
    RuleSetEntry e;
    e.id = "rs" + std::to_string(i);
    e.name = "geosite-set" + std::to_string(i);
    e.type = "REMOTE";
    in.rule_sets.push_back(std::move(e));
  }
  for (int i = 0; i < z.presets; ++i) {
    OutboundPresetEntry p;
    p.id = "p" + std::to_string(i);
    p.name = "预设 " + std::to_string(i);
    p.mode = "select";
    for (int k = 0; k < 20; ++k) p.nodeIds.push_back(in.nodes[(i * 20 + k) % z.nodes].id);
    in.outbound_presets.push_back(std::move(p));
  }
  util::Json policies = util::Json::array();
  for (int i = 0; i < z.presets; ++i)
    policies.push_back({{"service", "svc" + std::to_string(i)}, {"country", "预设 " + std::to_string(i)}});
  for (const auto& p : policies) in.service_policies.emplace_back(p);
  in.settings = util::JsonValue(util::Json{{"strategyGroup", {in.nodes[0].id}}, {"strategyMode", "urltest"},
                                           {"currentStrategyId", "s0_0"}, {"servicePolicies", policies},
                                           {"dnsFakeIp", true}, {"lanShare", true}});
  in.data_dir = "/nonexistent-zephlin-bench";
  in.clash_api_secret = "0123456789abcdef";
  return in;
}

const Size kSmall{500, 20, 200, 20, 0, 1};
const Size kLarge{5000, 200, 5000, 0, 50, 3};

void generate(benchmark::State& state, const Size& z) {
  const config::ConfigInputs in = make_inputs(z);
  test::FakeConfigServices svc;
  std::size_t outbounds = 0;
  for (auto _ : state) {
    auto out = config::generate(in, svc);
    outbounds = (*out.config)["outbounds"].size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["outbounds"] = static_cast<double>(outbounds);
}

void dump(benchmark::State& state, const Size& z) {
  const config::ConfigInputs in = make_inputs(z);
  test::FakeConfigServices svc;
  const util::Json doc = *config::generate(in, svc).config;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = util::dump_compact(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK_CAPTURE(generate, small_500_nodes, kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dump, small_500_nodes, kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(generate, large_5000_nodes, kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dump, large_5000_nodes, kLarge)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();

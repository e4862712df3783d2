// Template conversion and group member resolution at the sizes of a large provider document.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "bench/bench_nodes.hpp"
#include "core/templates/template_import/template_convert.hpp"
#include "core/templates/template_import/template_import.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "support/fixed_clock.hpp"

namespace zephlin {
namespace {
using nlohmann::json;

std::vector<ProxyNode> nodes(int n) {
  std::vector<ProxyNode> out;
  for (int i = 0; i < n; ++i) out.push_back(bench::make_node(i, "n"));
  return out;
}

// groups proxy groups, each naming a few nodes and the next group; rules matchers spread over them.
json clash_document(int groups, int rules, const std::vector<ProxyNode>& ns) {
  json d = json::object();
  json g = json::array();
  for (int i = 0; i < groups; ++i) {
    json members = json::array();
    // Neighbouring groups start 7 nodes apart: group 1 takes nodes 7 to 11. With 2,000 nodes,
    // group 286 starts at 2002 % 2000 = 2. The node list must not be empty, as its size is the
    // divisor.
    for (int k = 0; k < 5; ++k) members.push_back(ns[(i * 7 + k) % ns.size()].name);
    // The groups form one chain from G0 to the last, which names no further group, so there is no
    // cycle.
    if (i + 1 < groups) members.push_back("G" + std::to_string(i + 1));
    g.push_back({{"name", "G" + std::to_string(i)}, {"type", i % 3 ? "select" : "url-test"}, {"proxies", members}});
  }
  d["proxy-groups"] = g;
  json r = json::array();
  // Rules go round the groups in turn: with 300 groups, rule 301 points at G1. The group count
  // must not be zero here.
  for (int i = 0; i < rules; ++i)
    r.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,G" + std::to_string(i % groups));
  // Clash takes the first rule that matches, so the catch-all has to stay last.
  r.push_back("MATCH,DIRECT");
  d["rules"] = r;
  return d;
}

void BM_ConvertTemplate(benchmark::State& state) {
  const auto ns = nodes(2000);
  test::FixedClock clock;
  test::SequenceIds ids;
  // Parsed once ahead of the loop, so only the conversion is timed.
  auto rec = template_import::parse_template(clash_document(300, 1000, ns), "big", std::nullopt, std::nullopt, clock, ids);
  if (!rec.ok()) {
    state.SkipWithError(rec.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = template_import::convert({}, {}, {}, *rec, ns, clock, template_import::default_rule_set_bases());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ConvertTemplate)->Unit(benchmark::kMillisecond);

void BM_ResolveGroups(benchmark::State& state) {
  const auto ns = nodes(5000);
  std::vector<LayerStrategy> groups;
  for (int i = 0; i < 50; ++i) {
    LayerStrategy g;
    g.name = "G" + std::to_string(i);
    g.kind = "select";
    // Steps of 13 keep a group's 19 nodes distinct: group 1 takes 97, 110 and so on up to 331. The
    // highest index, for group 49, is 4987, so nothing wraps at 5,000 nodes.
    for (int k = 0; k < 19; ++k) g.nodeNames.push_back(ns[(i * 97 + k * 13) % ns.size()].name);
    g.nodeNames.push_back(i + 1 < 50 ? "G" + std::to_string(i + 1) : std::string("香港"));
    groups.push_back(std::move(g));
  }
  std::map<std::string, std::string> tags;
  for (const auto& n : ns) tags.emplace(n.id, n.name);
  // Built inside the loop, so its cost counts once per iteration, shared by the 50 groups.
  for (auto _ : state) {
    // As the generator does: one matcher for the whole template.
    const template_import::MemberMatcher matcher(ns);
    std::size_t total = 0;
    for (std::size_t i = 0; i < groups.size(); ++i)
      total += template_import::resolve_group_members(groups, i, "tpl_b", matcher, tags).size();
    // Summing the sizes gives every resolved list a use, so the compiler cannot drop the work.
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ResolveGroups)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();

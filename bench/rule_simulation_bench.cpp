// Rule simulation: one domain that nothing catches, walked through 2,000 route rules and five rule
// sets of 100,000 entries each. The first case reads stored sets as the lookup chain does (binary
// caches decompiled by the kernel once, the decompiled copies parsed on every lookup); the second is
// the whole command on a store: generation, then every binary set the configuration names decompiled
// by the kernel. Each reports the median per lookup.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/secret_backends.hpp"
#include "app/headless.hpp"
#include "bench/bench_services.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rules/rules/simulate.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "platform/secret_backend.hpp"
#include "util/log.hpp"
#include "platform/paths.hpp"
#include "platform/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "util/store_file.hpp"

namespace zephlin {
namespace {

using util::Json;
// The route table ends up with 2,005 entries: these 2,000 inline rules and one more for each set.
constexpr int kRules = 2000;
constexpr int kSets = 5;
// Counted per set. Every tenth entry is a keyword, so a set holds 90,000 domain suffixes and
// 10,000 keywords.
constexpr int kEntries = 100000;

// Goes two folders up from the running executable: for <build>/bench/x the result is
// <build>/vendor/sing-box/zephlin-core. The string is empty when the executable's own path cannot
// be found.
std::string kernel_path() {
  auto exe = platform::own_executable();
  return exe.ok() ? (exe->parent_path().parent_path() / "vendor/sing-box/zephlin-core").string() : "";
}

// Inputs shared by both benchmarks. The constructor does not throw on a failed kernel compile but
// leaves a message in error, so a benchmark has to look at error before it times anything.
struct Fixture {
  test::TempDir dir;
  platform::PosixProcessRunner runner;
  Json route_rules = Json::array();
  rules::RuleSetTagMap tags;
  std::string error;

  Fixture() {
    // The compile step below writes its output into this folder, so it has to exist first.
    std::filesystem::create_directories(dir / "rulesets");
    for (int s = 0; s < kSets; ++s) {
      Json suffixes = Json::array(), keywords = Json::array();
      for (int i = 0; i < kEntries; ++i) {
        // For set 2, entry 10 becomes the keyword "kw2x10" and entry 11 the suffix
        // "host11.set2.example.com". The set number in both forms keeps entries of different sets
        // distinct, and neither form occurs in the benchmarks' target name.
        if (i % 10 == 0) keywords.push_back("kw" + std::to_string(s) + "x" + std::to_string(i));
        else suffixes.push_back("host" + std::to_string(i) + ".set" + std::to_string(s) + ".example.com");
      }
      Json source = {{"version", 2},
                     {"rules", Json::array({Json{{"domain_suffix", suffixes}}, Json{{"domain_keyword", keywords}}})}};
      const std::string id = "set" + std::to_string(s);
      // The source text stays in the top folder; only the compiled binary goes into rulesets, as
      // set0.txt for set0, although its content is not text.
      const auto src = dir / (id + ".json");
      (void)util::store_file::write(src, source.dump());
      auto r = runner.run({kernel_path(), "rule-set", "compile", src.string(), "-o",
                           (dir / "rulesets" / (id + ".txt")).string()},
                          {});
      // The process's own error output exists only when it could be run; otherwise the runner's
      // error is used. The loop carries on, so with several failures the last message is the one
      // kept.
      if (!r.ok() || r->exit_code != 0) error = "kernel compile failed: " + (r.ok() ? r->stderr : r.error());
      RuleSetEntry e;
      e.id = id;
      e.name = "Set " + id;
      e.type = "REMOTE";
      // Two names are in play: route rules refer to the tag "rs_set0", while the entry's id and
      // the file on disk use "set0". The tag map joins them.
      tags.emplace("rs_" + id, e);
    }
    for (int i = 0; i < kRules; ++i) {
      const std::string n = std::to_string(i);
      Json rule = {{"outbound", i % 3 ? "proxy" : "direct"}, {"id", "rule-" + n}, {"source", "用户规则"}};
      // Each of the four kinds gets 500 rules, none of which fits the target name.
      switch (i % 4) {
        case 0: rule["domain_suffix"] = Json::array({"site" + n + ".example.org"}); break;
        case 1: rule["domain"] = Json::array({"www.exact" + n + ".example.net"}); break;
        // The closing "z" ends the number, so "keyword2z" is not a part of "keyword22z".
        case 2: rule["domain_keyword"] = Json::array({"keyword" + n + "z"}); break;
        default: rule["ip_cidr"] = Json::array({"10." + std::to_string(i % 256) + ".0.0/16"}); break;
      }
      route_rules.push_back(std::move(rule));
    }
    // The set rules come last, so a walk in table order reaches them only after all the inline
    // rules have failed.
    for (int s = 0; s < kSets; ++s)
      route_rules.push_back(Json{{"rule_set", Json::array({"rs_set" + std::to_string(s)})}, {"outbound", "direct"}});
  }

  // The context points at this fixture's runner, so it must not outlive the fixture. The kernel
  // path is worked out again on each call, which makes it part of the timed lookup.
  rules::SimulationContext context() {
    rules::SimulationContext ctx;
    ctx.data_dir = dir.path();
    ctx.tag_index = tags;
    ctx.kernel = kernel_path();
    ctx.runner = &runner;
    return ctx;
  }
};

// Built on the first call, outside any timed loop, and then kept until the program exits, so the
// sets are compiled once however often the benchmarks are entered.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each lookup builds its context afresh, as the command does.
void BM_SimulateNoMatch(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  {
    auto warm = f.context();  // the first lookup decompiles the five caches
    // A match would end the walk early and the figure would describe less work, so it stops the
    // benchmark.
    if (rules::first_matching_rule(f.route_rules, "nothing.matches.invalid", warm)) {
      state.SkipWithError("the target matched");
      return;
    }
  }
  for (auto _ : state) {
    auto ctx = f.context();
    benchmark::DoNotOptimize(rules::first_matching_rule(f.route_rules, "nothing.matches.invalid", ctx));
  }
}
// Five repetitions; the "_median" row is the figure to read.
BENCHMARK(BM_SimulateNoMatch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The command on a store: 2,000 user rules, five stored sets with binary caches named by five more.
struct StoreFixture {
  // Declared before h so that it is destroyed after it: the folder is still there while the
  // application shuts down.
  test::TempDir dir;
  std::unique_ptr<app::Headless> h;
  std::string error;

  StoreFixture() {
    Fixture& f = fixture();
    // Takes over the shared fixture's compile error, since the binaries copied below come from
    // there.
    error = f.error;
    ::setenv("ZEPHLIN_KERNEL", kernel_path().c_str(), 1);
    // The kernel variable is set before the services are made, so code that reads it while they
    // start already finds it.
    AppServices s = bench::bench_services(dir.path());
    h = std::make_unique<app::Headless>(std::move(s));
    AppState& st = h->state();
    h->call("import_nodes", Json{{"nodes", Json::array({Json{{"id", "n1"}, {"name", "Node 1"}, {"type", "socks"},
                                                              {"server", "127.0.0.1"}, {"port", 1080}}})}});
    std::vector<UserRule> rules;
    static const char* types[] = {"domain_suffix", "domain", "domain_keyword", "ip_cidr"};
    for (int i = 0; i < kRules; ++i) {
      UserRule r;
      r.id = "rule-" + std::to_string(i);
      r.type = types[i % 4];
      r.value = i % 4 == 3 ? "10." + std::to_string(i % 256) + ".0.0/16" : "site" + std::to_string(i) + ".example.org";
      r.action = i % 3 ? "proxy" : "direct";
      rules.push_back(std::move(r));
    }
    for (int s2 = 0; s2 < kSets; ++s2) {
      const std::string id = "set" + std::to_string(s2);
      RuleSetEntry e;
      e.id = id;
      e.name = "Set " + id;
      e.type = "LOCAL";
      e.autoUpdate = "off";
      e.channel = "direct";
      // Unlike a compile failure, a refused record throws, which ends the fixture's construction.
      if (auto stored = st.ruleset_store->upsert_rule_set(e); !stored.ok())
        throw std::runtime_error("rule set: " + stored.error());
      std::filesystem::create_directories(dir / "rulesets");
      // The file keeps the id as its name, matching the record stored just above.
      std::filesystem::copy_file(f.dir / "rulesets" / (id + ".txt"), dir / "rulesets" / (id + ".txt"),
                                 std::filesystem::copy_options::overwrite_existing);
      UserRule r;
      r.id = "set-rule-" + id;
      r.type = "rule_set";
      // A user rule names its set by display name, such as "Set set0", not by the id or by the tag
      // used in the first case.
      r.value = e.name;
      r.action = "direct";
      rules.push_back(std::move(r));
    }
    (void)st.rule_store->replace_all(std::move(rules));
  }
};

void BM_SimulateCommandNoMatch(benchmark::State& state) {
  // The library may enter this function several times, for repetitions and to settle the iteration
  // count; the static keeps the store from being rebuilt each time.
  static StoreFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const Json args = {{"target", "nothing.matches.invalid"}};
  auto first = f.h->call("simulate_match", args);
  // The only answer accepted is one whose "ok" is present and null. An error reply or a reported
  // match would mean timing something else.
  if (!first.contains("ok") || !first["ok"].is_null()) {
    state.SkipWithError(("unexpected answer: " + first.dump()).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(f.h->call("simulate_match", args));
}
// The kernel runs as a child process, whose CPU time is not counted in this thread's, so wall time
// is used.
BENCHMARK(BM_SimulateCommandNoMatch)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();

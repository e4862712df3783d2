// Full configuration generation at two sizes, beside a compact dump of the document it produces (the
// floor: no generation can write less), and a template plan over a real rule-set folder of 200 text
// sets of 2,000 lines, with the share of its time that converting those sets takes. The outside
// probes are set answers: generation must not wait on a process or the network here.
#include <benchmark/benchmark.h>

#include "bench/bench_nodes.hpp"
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/paths.hpp"
#include "control/rule_set_folder/rule_set_folder.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace zephlin {
namespace {

// Counts that make_inputs turns into inputs. It divides by depth and by the strategies per level
// and reads the first node, so nodes and depth must be at least 1 and strategies no fewer than
// depth.
struct Size {
  int nodes, strategies, rules, rule_sets, presets, depth;
};

// An url-test strategy with only the fields every caller needs; callers set behavior and
// classifier afterwards.
Strategy strategy(const std::string& id, std::vector<StrategyMember> members) {
  Strategy s;
  s.id = id;
  s.name = "策略 " + id;
  s.kind = "urltest";
  s.members = std::move(members);
  return s;
}

// Everything follows from the loop indexes, with no clock or random source, so one Size gives the
// same inputs in each run and fingerprints can be compared.
config::ConfigInputs make_inputs(const Size& z) {
  config::ConfigInputs in;
  for (int i = 0; i < z.nodes; ++i) in.nodes.push_back(bench::make_node(i, "n"));
  // Strategies in levels: each level's strategies take the next level's as members, the last level nodes.
  const int per_level = z.strategies / z.depth;
  // Ids are "s<level>_<k>", and level 0 is the top. The division rounds down: kLarge asks for 200
  // over 3 levels, gets 66 a level and so builds 198.
  for (int level = 0; level < z.depth; ++level)
    for (int k = 0; k < per_level; ++k) {
      std::vector<StrategyMember> members;
      if (level + 1 < z.depth) {
        // The modulo wraps at the end of a level: with 66 a level, s0_65 takes s1_65, s1_0 and
        // s1_1. Members point only one level down, so no cycle can form.
        for (int m = 0; m < 3; ++m)
          members.push_back({"strategy", "s" + std::to_string(level + 1) + "_" + std::to_string((k + m) % per_level)});
      } else {
        // The last level shares the nodes out in equal runs without overlap. In kLarge 5000 / 66
        // gives 75 each, so s2_1 takes nodes 75 to 149, and the last 50 nodes belong to no
        // strategy.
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
    // Twenty consecutive nodes a preset, wrapping past the last node: preset 2 takes nodes 40 to
    // 59.
    for (int k = 0; k < 20; ++k) p.nodeIds.push_back(in.nodes[(i * 20 + k) % z.nodes].id);
    in.outbound_presets.push_back(std::move(p));
  }
  // The "country" of each policy is the name of the preset with the same index, so the two loops
  // must spell that name alike.
  util::Json policies = util::Json::array();
  for (int i = 0; i < z.presets; ++i)
    policies.push_back({{"service", "svc" + std::to_string(i)}, {"country", "预设 " + std::to_string(i)}});
  // The same policies go in twice, here as entries of their own and below inside the settings.
  for (const auto& p : policies) in.service_policies.emplace_back(p);
  // "s0_0" is the id the loop above gives the first strategy of the top level; change both
  // together.
  in.settings = settings_store::typed(util::Json{{"strategyGroup", {in.nodes[0].id}}, {"strategyMode", "urltest"},
                                           {"currentStrategyId", "s0_0"}, {"servicePolicies", policies},
                                           {"dnsFakeIp", true}, {"lanShare", true}});
  in.data_dir = "/nonexistent-zephlin-bench";
  in.clash_api_secret = "0123456789abcdef";
  return in;
}

// Fields in order: nodes, strategies, rules, rule sets, presets, depth. Only the large size has
// presets and nested strategies, and only the small one has rule sets.
const Size kSmall{500, 20, 200, 20, 0, 1};
const Size kLarge{5000, 200, 5000, 0, 50, 3};
// A large subscription in one url-test strategy: every node a member.
const Size kOneStrategy{25000, 1, 0, 0, 0, 1};

// A fingerprint of the document, so runs of different builds show they produced the same one.
std::uint64_t fnv1a(const std::string& text) {
  // Unsigned arithmetic wraps modulo 2^64, which the hash relies on. The bytes are read as
  // unsigned char because a negative char would be sign-extended and flip the upper bits too.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The inputs are built before the loop, so the timing covers generation, reading the outbound
// count and freeing each result.
void generate(benchmark::State& state, const Size& z) {
  const config::ConfigInputs in = make_inputs(z);
  std::size_t outbounds = 0;
  for (auto _ : state) {
    auto out = config::generate(in);
    outbounds = (*out.config)["outbounds"].size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["outbounds"] = static_cast<double>(outbounds);
  // Outside the timing, once a size: what was measured, which the dump beside it writes out.
  static std::set<const Size*> said;
  // The library may enter this function several times while it settles on an iteration count. The
  // address of the Size tells the sizes apart, so each must be a long-lived object such as the
  // constants above.
  if (!said.insert(&z).second) return;
  const auto out = config::generate(in);
  const std::string text = util::dump_compact(*out.config);
  std::printf("%d nodes, %d strategies, %d rules, %d rule sets, %d presets: document of %zu bytes, %zu outbounds, "
              "%zu route rules, %zu warnings, fingerprint %016llx\n",
              z.nodes, z.strategies, z.rules, z.rule_sets, z.presets, text.size(), outbounds,
              (*out.config)["route"]["rules"].size(), out.warnings.size(), static_cast<unsigned long long>(fnv1a(text)));
}

// The document is generated once before the loop; the timing then holds serialization alone, to
// set against generate at the same size.
void dump(benchmark::State& state, const Size& z) {
  const config::ConfigInputs in = make_inputs(z);
  const util::Json doc = *config::generate(in).config;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = util::dump_compact(doc);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// 10,000 nodes, 200 LOCAL text sets of 2,000 lines on disk, a 40-group template whose rules name the
// sets, and user rules and strategies that use them.
constexpr int kTextSets = 200;
// Should be a multiple of four if the four kinds of line in set_text are to stay equal in number:
// 2000 gives 500 of each.
constexpr int kLinesPerSet = 2000;
// Also the number of text sets that belong to the template: sets 0 to 39 are its own, 40 to 199
// are the user's.
constexpr int kTemplateGroups = 40;

std::string set_text(int set) {
  std::string t;
  // A rough 32 bytes a line, 64,000 in all, to spare most regrowth; the string still grows if the
  // lines need more.
  t.reserve(kLinesPerSet * 32);
  for (int i = 0; i < kLinesPerSet; ++i) {
    const std::string n = std::to_string(set) + "-" + std::to_string(i);
    switch (i % 4) {
      case 0: t += "DOMAIN-SUFFIX,s" + n + ".example.com\n"; break;
      case 1: t += "DOMAIN,www." + n + ".example.net\n"; break;
      case 2: t += "DOMAIN-KEYWORD,kw" + n + "\n"; break;
      default: t += "IP-CIDR,10." + std::to_string(set % 250) + "." + std::to_string(i % 250) + ".0/24\n"; break;
    }
  }
  return t;
}

// The inputs name files inside dir, so the folder is held beside them and must live as long as
// they are used.
struct TemplateSetup {
  test::TempDir dir;
  config::ConfigInputs in;
  std::vector<std::string> texts;
};

// Returned by pointer, so the folder and the inputs that hold its path stay together in one
// object.
std::unique_ptr<TemplateSetup> make_template_setup() {
  auto setup = std::make_unique<TemplateSetup>();
  config::ConfigInputs& in = setup->in;
  for (int i = 0; i < 10000; ++i) in.nodes.push_back(bench::make_node(i, "n"));
  util::Json groups = util::Json::array(), sets = util::Json::array(), rules = util::Json::array();
  static const char* regions[] = {"香港", "Tokyo", "Los Angeles", "sg", "de", "kr", "London", "台湾"};
  for (int g = 0; g < kTemplateGroups; ++g) {
    util::Json names = util::Json::array();
    // Groups 4, 9, 14 and so on take the group just before them. That one is never nested itself,
    // so nesting is one level deep and has no cycle.
    if (g % 5 == 4) names.push_back("Group " + std::to_string(g - 1));  // a nested group
    // Nodes are named here by display name, not id. Each group starts 25 further on: group 2 holds
    // nodes 50 to 74.
    for (int k = 0; k < 25; ++k) names.push_back(in.nodes[(g * 25 + k) % in.nodes.size()].name);
    // A bare region is no node's full name, since make_node ends each name with its number:
    // "Tokyo" here, "🇯🇵 Tokyo 1" there.
    names.push_back(regions[g % 8]);
    names.push_back("DIRECT");
    groups.push_back({{"name", "Group " + std::to_string(g)}, {"kind", g % 2 ? "url-test" : "select"}, {"nodeNames", names}});
  }
  for (int i = 0; i < kTextSets; ++i) {
    // The "tb" in the id, in sourceTemplateId and in the template's own id below is the same one
    // and must change in all three places.
    const std::string id = i < kTemplateGroups ? "tplset_tb_" + std::to_string(i) : "text" + std::to_string(i);
    const std::string name = "Set " + std::to_string(i);
    if (i < kTemplateGroups) sets.push_back({{"name", name}});
    RuleSetEntry e;
    e.id = id;
    e.name = name;
    e.type = "LOCAL";
    if (i < kTemplateGroups) e.sourceTemplateId = "tb";
    in.rule_sets.push_back(e);
    setup->texts.push_back(set_text(i));
    // The file is named by the set's id, while rules refer to the set by its name.
    // convert_pass_seconds builds the same path from the id.
    test::write_file(setup->dir / "rulesets" / (id + ".txt"), setup->texts.back());
    UserRule r;
    r.id = "u" + std::to_string(i);
    r.type = "rule_set";
    r.value = name;
    // Every third set, starting with set 0, goes direct and the others through the proxy.
    r.action = i % 3 ? "proxy" : "direct";
    in.user_rules.push_back(std::move(r));
    // One rule for each of the template's sets, paired by index: set 7 gives "RULE-SET,Set 7,Group
    // 7".
    if (i < kTemplateGroups)
      rules.push_back({{"raw", "RULE-SET," + name + ",Group " + std::to_string(i % kTemplateGroups)}});
  }
  for (const char* site : {"google", "youtube", "netflix", "github", "openai"}) rules.push_back({{"raw", std::string("GEOSITE,") + site + ",Group 0"}});
  rules.push_back({{"raw", "GEOIP,cn,DIRECT"}});
  // Last on purpose: rules are tried in order and MATCH takes whatever is left, so a rule after it
  // would never apply.
  rules.push_back({{"raw", "MATCH,Group 0"}});
  // Strategy t3 joins nodes 3 and 103 and is chosen by "Set 103". Sets 100 to 119 lie outside the
  // template's own, so this exercises the user's sets.
  for (int s = 0; s < 20; ++s) {
    Strategy st = strategy("t" + std::to_string(s), {{"exit", in.nodes[s].id}, {"exit", in.nodes[s + 100].id}});
    st.behavior = "route";
    st.classifierType = "rule_set";
    st.classifierRef = "Set " + std::to_string(100 + s);
    in.strategies.push_back(std::move(st));
  }
  TemplateRecord tpl;
  tpl.id = "tb";
  tpl.name = "Bench";
  tpl.mode = "rules";
  tpl.active = true;
  tpl.ruleLayers = util::JsonValue(util::Json{{"importedStrategies", groups}, {"importedRuleSets", sets}, {"importedRules", rules}});
  in.active_template = std::move(tpl);
  in.settings = settings_store::typed(util::Json{{"dnsFakeIp", true}, {"strictLeakProtection", true}});
  // The parent of the "rulesets" folder written above, so the folder step finds the text files
  // there.
  in.data_dir = setup->dir.path().string();
  in.clash_api_secret = "0123456789abcdef";
  return setup;
}

// What generation pays per text set once its converted file exists: read the text, convert it, read
// the converted file back to see it unchanged.
double convert_pass_seconds(const TemplateSetup& setup) {
  const auto start = std::chrono::steady_clock::now();
  // Expects a text file for each rule set, so it fits only inputs in which all the sets are LOCAL,
  // as the template setup makes them.
  for (std::size_t i = 0; i < setup.in.rule_sets.size(); ++i) {
    const auto folder = setup.dir / "rulesets";
    const std::string text = test::read_file(folder / (setup.in.rule_sets[i].id + ".txt"));
    const std::string converted = ruleset_store::convert_text_ruleset(text);
    // The comparison decides nothing here; it stands for the work of checking, and DoNotOptimize
    // keeps it from being dropped.
    const bool same = test::read_file(folder / (setup.in.rule_sets[i].id + ".source.json")) == converted;
    benchmark::DoNotOptimize(same);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Generation and conversion are timed in separate loops with the same clock, then divided to give
// the share.
void generate_template_with_text_sets(benchmark::State& state) {
  auto setup = make_template_setup();
  // The converted files written once, as after the first connect.
  const auto read_folder = [&] {
    // Works on a fresh copy, so setup stays without a folder result and each call reads the disk
    // again. Copying the 10,000 nodes is part of the measured time.
    config::ConfigInputs in = setup->in;
    in.rule_set_folder = rule_set_folder::read_rule_set_folder(in);
    return in;
  };
  (void)config::generate(read_folder());
  std::size_t outbounds = 0, rules = 0;
  double generating = 0, converting = 0;
  int runs = 0;
  for (auto _ : state) {
    // Timed by hand as well, because the share needs this total and it must leave out the counting
    // below.
    const auto start = std::chrono::steady_clock::now();
    // The folder step included: it is what a connect pays for the text sets.
    auto out = config::generate(read_folder());
    generating += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outbounds = (*out.config)["outbounds"].size();
    rules = (*out.config)["route"]["rules"].size();
    benchmark::DoNotOptimize(out);
    ++runs;
  }
  // As many passes as there were generations, so the two totals compare directly. They run after
  // the loop and do not add to the benchmark's time.
  for (int i = 0; i < runs; ++i) converting += convert_pass_seconds(*setup);
  state.counters["outbounds"] = static_cast<double>(outbounds);
  state.counters["rules"] = static_cast<double>(rules);
  state.counters["convert_share"] = generating > 0 ? converting / generating : 0;
  std::printf("template plan, %d text sets of %d lines: converting the sets takes %.0f%% of generation (%.1f of %.1f ms)\n",
              kTextSets, kLinesPerSet, generating > 0 ? 100.0 * converting / generating : 0.0, 1000 * converting / runs,
              1000 * generating / runs);
}

// The kernel's own check of the 25,000-node document (a process of its own, so wall time) beside a
// plain parse of the same file in this process: what the check costs beyond reading the file.
std::string kernel_of_build() {
  // Two levels up from the executable: /r/build/config_bench leads to
  // /r/vendor/sing-box/zephlin-core. An unknown executable path gives an empty string.
  auto exe = platform::own_executable();
  return exe.ok() ? (exe->parent_path().parent_path() / "vendor/sing-box/zephlin-core").string() : "";
}

// dir must stay declared before file, whose initializer uses it; members are initialized in that
// order.
struct CheckFile {
  test::TempDir dir;
  std::filesystem::path file = dir / "config.json";
  CheckFile() {
    const auto out = config::generate(make_inputs(kOneStrategy));
    // The kernel is given the sanitized form of the document, not the raw result of generation.
    test::write_file(file, util::dump_compact(kernel_manager::sanitize_config(*out.config)));
  }
};

void kernel_check_25000_nodes(benchmark::State& state) {
  // Static, so the document is generated and written once however often the function is entered,
  // and before the timed loop starts.
  static CheckFile f;
  platform::PosixProcessRunner runner;
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(120);
  for (auto _ : state) {
    auto r = runner.run({kernel_of_build(), "check", "-c", f.file.string(), "-D", f.dir.path().string()}, o);
    // The exit code is read only when the run itself succeeded; otherwise there is no result, only
    // an error. Returning after SkipWithError also leaves out the size counter.
    if (!r.ok() || r->exit_code != 0) {
      state.SkipWithError(("the kernel refused the document: " + (r.ok() ? r->stderr : r.error())).c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(f.file));
}

// Reading the file is inside the loop on purpose, as the kernel's check has to read it too. Its
// CheckFile is a separate one with the same contents.
void parse_25000_nodes(benchmark::State& state) {
  static CheckFile f;
  for (auto _ : state) {
    auto doc = util::Json::parse(test::read_file(f.file));
    benchmark::DoNotOptimize(doc);
  }
}

// The work happens in a child process, which this process's CPU time does not show. The parse uses
// the same clock so that the two can be compared.
BENCHMARK(kernel_check_25000_nodes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(parse_25000_nodes)->Unit(benchmark::kMillisecond)->UseRealTime();
// Each generate is followed by the dump of the same size, so a result and its floor stand together
// in the output.
BENCHMARK_CAPTURE(generate, small_500_nodes, kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dump, small_500_nodes, kSmall)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(generate, large_5000_nodes, kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dump, large_5000_nodes, kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(generate, one_strategy_25000_nodes, kOneStrategy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(dump, one_strategy_25000_nodes, kOneStrategy)->Unit(benchmark::kMillisecond);
// A fixed count keeps the library from entering the function repeatedly to find one, which would
// write the 200 text files and convert them anew each time.
BENCHMARK(generate_template_with_text_sets)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();

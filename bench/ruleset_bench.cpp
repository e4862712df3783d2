// Rule-set costs: converting a 200,000-line text set (beside reading the same file and beside the
// kernel compiling the result), writing it as a local set's content, and listing 5,000 rule sets in
// the store and through the command.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "app/headless.hpp"
#include "bench/bench_services.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "platform/paths.hpp"
#include "platform/process_runner.hpp"
#include "platform/secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/secret_backends.hpp"

namespace zephlin {
namespace {

// One line in fifty is a section heading, which leaves 196,000 rule lines.
constexpr int kLines = 200000;
constexpr int kSets = 5000;

// The text depends on nothing but the line index, so every run measures the same input.
std::string make_text() {
  static const char* kinds[] = {"DOMAIN-SUFFIX,", "DOMAIN,", "DOMAIN-KEYWORD,", "IP-CIDR,", "PROCESS-NAME,"};
  std::string text;
  text.reserve(static_cast<std::size_t>(kLines) * 32);
  for (int i = 0; i < kLines; ++i) {
    // Fifty is a multiple of five, so the headings replace suffix lines only: 36,000 DOMAIN-SUFFIX
    // lines remain beside 40,000 of each other kind.
    if (i % 50 == 0) {
      text += "# section " + std::to_string(i) + "\n";
      continue;
    }
    const int k = i % 5;
    text += kinds[k];
    if (k == 3) text += "10." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + ".0/24,no-resolve";
    else if (k == 4) text += "app" + std::to_string(i) + ".exe";
    else text += "host" + std::to_string(i) + ".example" + std::to_string(i % 7) + ".com";
    text += "\n";
  }
  return text;
}

// The members are initialised in the order declared, and file and source are built from dir, so
// dir must stay first.
struct Fixture {
  test::TempDir dir;
  std::string text = make_text();
  std::filesystem::path file = dir / "rules.txt";
  std::filesystem::path source = dir / "rules.json";
  Fixture() {
    test::write_file(file, text);
    // The kernel benchmark compiles this file, so converting is done here and stays out of its
    // time.
    test::write_file(source, ruleset_store::convert_text_ruleset(text));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The baseline for the conversion: the same bytes, only read from disk.
void BM_ReadTextFile(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(util::store_file::read(f.file));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_ReadTextFile)->Unit(benchmark::kMillisecond);

void BM_ConvertTextRuleSet(benchmark::State& state) {
  Fixture& f = fixture();
  // Converts the copy held in memory, so no file reading is included.
  for (auto _ : state) benchmark::DoNotOptimize(ruleset_store::convert_text_ruleset(f.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_ConvertTextRuleSet)->Unit(benchmark::kMillisecond);

// What the update command pays: both files written through temporary files, the record saved.
void BM_WriteLocalContent(benchmark::State& state) {
  Fixture& f = fixture();
  // A fresh folder for each entry into the function, declared before the store so that it outlives
  // it.
  test::TempDir data;
  RuleSetStore store(data.path(), util::system_clock(), util::null_logger());
  RuleSetEntry e;
  e.id = "rs_local";
  e.name = "local";
  e.type = "LOCAL";
  e.autoUpdate = "off";
  e.channel = "direct";
  // The record is stored first because the content written below is addressed by its id.
  if (auto st = store.upsert_rule_set(e); !st.ok()) {
    state.SkipWithError(st.error().c_str());
    return;
  }
  // Every pass writes the same text to the same set, so from the second pass on it replaces
  // existing content.
  for (auto _ : state) benchmark::DoNotOptimize(store.write_local_content("rs_local", f.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_WriteLocalContent)->Unit(benchmark::kMillisecond);

// The kernel compiling the converted file; bytes are those of the text it came from.
void BM_KernelCompileConverted(benchmark::State& state) {
  Fixture& f = fixture();
  auto exe = platform::own_executable();
  const std::string kernel = exe.ok() ? (exe->parent_path().parent_path() / "vendor/sing-box/zephlin-core").string() : "";
  platform::PosixProcessRunner runner;
  // One output path for all passes; each compile writes over the one before.
  const std::string out = (f.dir / "rules.srs").string();
  for (auto _ : state) {
    auto r = runner.run({kernel, "rule-set", "compile", f.source.string(), "-o", out}, {});
    if (!r.ok() || r->exit_code != 0) {
      state.SkipWithError(("kernel compile failed: " + (r.ok() ? r->stderr : r.error())).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
// The work happens in a child process, so wall time is the figure that includes it.
BENCHMARK(BM_KernelCompileConverted)->Unit(benchmark::kMillisecond)->UseRealTime();

RuleSetEntry listed_set(int i) {
  RuleSetEntry e;
  // Adding i to a twelve-digit base keeps the last group twelve digits long: set 7 ends in
  // 100000000007, and every id has the same length.
  e.id = "rs_00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
  // Names repeat on purpose of the modulus: sets 10 and 4010 are both "geosite-10", so 1,000 of
  // the 5,000 share a name with an earlier set while their ids differ.
  e.name = (i % 10 == 0 ? "geosite-" : "规则 ") + std::to_string(i % 4000);
  e.type = i % 3 ? "REMOTE" : "LOCAL";
  e.url = "https://rules.example.com/sets/" + std::to_string(i) + ".txt";
  e.entries = static_cast<std::uint64_t>(i) * 13;
  e.updatedAt = "2026-12-01T10:00:00+08:00";
  e.autoUpdate = "24h";
  e.channel = "direct";
  e.cached = true;
  e.cacheSize = 4096;
  e.lastStatus = "ok";
  // Every fourth set carries a template id, one of nine: set 12 gets "tpl_3". The others keep the
  // field's default.
  if (i % 4 == 0) e.sourceTemplateId = "tpl_" + std::to_string(i % 9);
  return e;
}

struct ListFixture {
  // Must be declared before h, so that the folder is removed only after the application is gone.
  test::TempDir dir;
  std::unique_ptr<app::Headless> h;
  ListFixture() {
    AppServices s = bench::bench_services(dir.path());
    h = std::make_unique<app::Headless>(std::move(s));
    std::vector<RuleSetEntry> sets;
    // The sets are gathered first and handed over in one call, not stored one by one.
    for (int i = 0; i < kSets; ++i) sets.push_back(listed_set(i));
    (void)h->state().ruleset_store->replace_rule_sets(std::move(sets));
  }
};

// Kept apart from fixture(), so the listing cases do not need the large text, nor the text cases
// the 5,000 records.
ListFixture& list_fixture() {
  static ListFixture f;
  return f;
}

void BM_ListRuleSets5000(benchmark::State& state) {
  // The store belongs to the static fixture's application state, so the reference stays good for
  // the whole run.
  RuleSetStore& store = *list_fixture().h->state().ruleset_store;
  for (auto _ : state) benchmark::DoNotOptimize(store.list_rule_sets());
  // Counts rule sets, not calls, so the rate shown is sets listed per second and can be set beside
  // the command's below.
  state.SetItemsProcessed(state.iterations() * kSets);
}
BENCHMARK(BM_ListRuleSets5000)->Unit(benchmark::kMillisecond);

void BM_GetRuleSetsCommand5000(benchmark::State& state) {
  app::Headless& h = *list_fixture().h;
  const util::Json args = util::Json::object();
  // The same 5,000 sets asked for through the command; the difference from the direct listing is
  // what the command layer adds.
  for (auto _ : state) benchmark::DoNotOptimize(h.call("get_rule_sets", args));
  state.SetItemsProcessed(state.iterations() * kSets);
}
BENCHMARK(BM_GetRuleSetsCommand5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zephlin

BENCHMARK_MAIN();

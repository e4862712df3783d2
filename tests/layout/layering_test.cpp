// Reads every #include of src/, tests/, bench/ and fuzz/ (quoted, angle and relative, each resolved to
// the file it names) and fails on one that reaches against the layers:
// util < platform < core < config < control < commands < app. Beyond the order: only app (and platform
// itself) includes platform/linux/, and a command area includes no other area (the table is shared).
// Inside core the subsystems have an order too (kCoreOrder): each includes only those below it.
// Generation (config) reads and writes no file: the step before it in control does, so it includes no
// file stream, store file or platform header.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kLayers = {"util", "platform", "core", "config", "control", "commands", "app"};

// The subsystems of core, lowest first; each may include only itself and those before it. The state
// object and the code over the whole of it (the cascade deletes, the migrations) are a room of their
// own above all.
//   state          settings, secrets, endpoints, the services bundle, record lists
//   nodes          node records, their store and secrets, regions, node tools
//   subscriptions  subscription sources, parsers, downloads
//   rulesets       rule-set records, store, downloads, built-in sets
//   traffic        the kernel's API, traffic, insights, latency history
//   rules          user rules and their statistics
//   kernel         the kernel process, its daemon, the connection's switches
//   strategies     strategy records and store, the strategy engine
//   automation     alerts and automation state
//   diagnostics    latency probes, health, geolocation, unlock detection
//   templates      templates, profiles, snapshots
//   cloud          the account client, devices, backups
//   aggregate      the whole state (app_state), its cascade deletes and its migrations
const std::vector<std::string> kCoreOrder = {"state",      "nodes",      "subscriptions", "rulesets",  "traffic",
                                             "rules",      "kernel",     "strategies",    "automation", "diagnostics",
                                             "templates",  "cloud",      "aggregate"};

int rank_of(const std::string& layer) {
  for (std::size_t i = 0; i < kLayers.size(); ++i)
    if (kLayers[i] == layer) return static_cast<int>(i);
  return -1;
}

// A file of the tree, by the parts of its path that the rules look at.
struct Place {
  std::string tree;   // src, tests, bench, fuzz
  std::string area;   // src: the layer; tests: the folder below tests/
  std::string sub;    // src: the folder below the layer (the command area, platform's "linux")
  std::string module; // src: the folder below that (a core subsystem's module)
};

// Where a core file stands in kCoreOrder; -1 for a subsystem the order does not name.
int core_rank(const Place& p) {
  for (std::size_t i = 0; i < kCoreOrder.size(); ++i)
    if (kCoreOrder[i] == p.sub) return static_cast<int>(i);
  return -1;
}

Place place_of(const fs::path& rel) {
  Place p;
  auto it = rel.begin();
  if (it == rel.end()) return p;
  p.tree = (it++)->string();
  // A file right in the tree's folder has no area.
  if (it != rel.end() && std::next(it) != rel.end()) p.area = (it++)->string();
  if (it != rel.end() && std::next(it) != rel.end()) p.sub = (it++)->string();
  if (it != rel.end() && std::next(it) != rel.end()) p.module = it->string();
  return p;
}

struct Violation {
  std::string file;
  int line = 0;
  std::string rule;  // which rule the include breaks
  bool operator==(const Violation&) const = default;
};

// Why `from` may not include `to`; empty where it may.
std::string refusal(const Place& from, const Place& to) {
  const bool to_src = to.tree == "src";
  if (from.tree == "src") {
    if (!to_src) return "outside src";
    if (rank_of(to.area) > rank_of(from.area)) return "upward";
    if (to.area == "platform" && to.sub == "linux" && from.area != "app" && from.area != "platform")
      return "platform/linux";
    if (from.area == "commands" && to.area == "commands" && to.sub != "table" && to.sub != from.sub)
      return "command area";
    if (from.area == "core" && to.area == "core" && core_rank(from) >= 0 && core_rank(to) > core_rank(from))
      return "core order";
    return "";
  }
  if (from.tree == "tests") {
    // A test may drive its area through the layers above it (commands tests use the dispatch).
    if (to_src || to.tree == "tests") return "";
    return "outside src and tests";
  }
  // Benchmarks and fuzzers reach everything.
  return "";
}

// Headers that give a file access of its own.
bool touches_files(const std::string& name) {
  static const std::set<std::string> kFileHeaders = {"fstream", "cstdio", "stdio.h", "fcntl.h", "unistd.h",
                                                     "dirent.h", "util/store_file.hpp"};
  return kFileHeaders.count(name) > 0 || name.rfind("platform/", 0) == 0;
}

struct Scan {
  std::vector<Violation> violations;
  std::size_t files = 0;
  std::set<std::string> excused;  // the known ones that were met
};

// The file an include names: beside the including file first (quoted only), then the include folders.
std::optional<fs::path> resolve(const fs::path& root, const fs::path& file, const std::string& name, bool quoted) {
  std::vector<fs::path> bases;
  if (quoted) bases.push_back(file.parent_path());
  for (const char* dir : {"src", "tests", ""}) bases.push_back(root / dir);
  for (const auto& base : bases) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(base / name, ec);
    if (!ec && fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// `known` lists "file|rule" pairs let through for now.
Scan scan(const fs::path& root_in, const std::set<std::string>& known = {}) {
  static const std::regex include_re(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  const fs::path root = fs::weakly_canonical(root_in);
  Scan out;
  for (const char* tree : {"src", "tests", "bench", "fuzz"}) {
    fs::path base = root / tree;
    if (!fs::is_directory(base)) continue;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
      // The planted violations below are this test's own fixtures.
      if (it->is_directory() && it->path() == root / "tests/layout/fixtures") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      auto ext = it->path().extension().string();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
      ++out.files;
      const fs::path rel = fs::relative(it->path(), root);
      const Place from = place_of(rel);
      if (from.tree == "src" && rank_of(from.area) < 0) {
        out.violations.push_back({rel.string(), 0, "outside the layers"});
        continue;
      }
      std::ifstream in(it->path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        ++n;
        std::smatch m;
        if (!std::regex_search(line, m, include_re)) continue;
        const bool quoted = m[1].str() == "\"";
        if (from.tree == "src" && from.area == "config" && touches_files(m[2].str())) {
          const std::string why = "config reads no files";
          if (known.count(rel.string() + "|" + why)) out.excused.insert(rel.string() + "|" + why);
          else out.violations.push_back({rel.string(), n, why});
          continue;
        }
        auto target = resolve(root, it->path(), m[2].str(), quoted);
        Place to;
        if (target) {
          to = place_of(fs::relative(*target, root));
        } else if (quoted) {
          // A header made by the build (not in the tree): judged by the folder it names.
          to = place_of(fs::path("src") / m[2].str());
          if (rank_of(to.area) < 0) continue;
        } else {
          continue;  // a system or library header
        }
        std::string why = refusal(from, to);
        if (why.empty()) continue;
        if (known.count(rel.string() + "|" + why)) out.excused.insert(rel.string() + "|" + why);
        else out.violations.push_back({rel.string(), n, why});
      }
    }
  }
  if (out.files == 0) out.violations.push_back({root.string(), 0, "no files scanned"});
  return out;
}

TEST(Layering, EveryIncludeGoesDownTheLayers) {
  // No exception is left: a file that has to break the order is named here until it is mended.
  const std::set<std::string> known = {};
  auto found = scan(ZEPHLIN_SOURCE_DIR, known);
  EXPECT_GT(found.files, 100u);
  EXPECT_EQ(found.excused, known) << "a known exception that no longer happens leaves the list";
  for (const auto& v : found.violations) ADD_FAILURE() << v.file << ":" << v.line << " breaks: " << v.rule;
}

// Each rule fails once on a small tree that breaks it once; the includes it permits pass.
TEST(Layering, EachPlantedViolationFails) {
  const fs::path fixtures = fs::path(ZEPHLIN_SOURCE_DIR) / "tests/layout/fixtures/tree";
  struct Case {
    std::string file;
    int line;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"src/commands/a/a.cpp", 3, "command area"},
      {"src/config/files.cpp", 2, "config reads no files"},
      {"src/config/g.cpp", 2, "upward"},
      {"src/control/c.cpp", 2, "upward"},
      {"src/core/state/s/back.cpp", 2, "core order"},
      {"src/core/x/x/angle.cpp", 2, "upward"},
      {"src/core/x/x/linux.cpp", 2, "platform/linux"},
      {"src/core/x/x/relative.cpp", 2, "upward"},
      {"src/other/o.cpp", 0, "outside the layers"},
  };
  auto found = scan(fixtures);
  std::sort(found.violations.begin(), found.violations.end(),
            [](const Violation& a, const Violation& b) { return a.file < b.file; });
  ASSERT_EQ(found.violations.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(found.violations[i].file, cases[i].file);
    EXPECT_EQ(found.violations[i].line, cases[i].line) << cases[i].file;
    EXPECT_EQ(found.violations[i].rule, cases[i].rule) << cases[i].file;
  }
}

// A subsystem of core that the order does not name would escape its check.
TEST(Layering, TheCoreOrderNamesEverySubsystem) {
  const fs::path core = fs::path(ZEPHLIN_SOURCE_DIR) / "src/core";
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(core)) {
    if (!entry.is_directory()) continue;
    ++seen;
    const std::string name = entry.path().filename().string();
    EXPECT_NE(std::find(kCoreOrder.begin(), kCoreOrder.end(), name), kCoreOrder.end()) << name;
  }
  EXPECT_EQ(seen, kCoreOrder.size()) << "every subsystem once";
}

TEST(Layering, AFolderWithoutSourcesFails) {
  auto found = scan(fs::path(ZEPHLIN_SOURCE_DIR) / "tests/layout/fixtures/no-such-tree");
  EXPECT_EQ(found.files, 0u);
  ASSERT_EQ(found.violations.size(), 1u);
  EXPECT_EQ(found.violations[0].rule, "no files scanned");
}

}  // namespace

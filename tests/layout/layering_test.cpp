// Reads every quoted #include of src/, kernel/, tests/ and bench/ and fails on one that reaches
// against the layers: util < platform < core < config < commands < app; the stand-in kernel uses util only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kLayers = {"util", "platform", "core", "config", "commands", "app"};

int rank_of(const std::string& layer) {
  for (std::size_t i = 0; i < kLayers.size(); ++i)
    if (kLayers[i] == layer) return static_cast<int>(i);
  return -1;
}

// The top folders a file in `where` may include from.
std::set<std::string> allowed_for(const std::string& tree, const std::string& area) {
  std::set<std::string> ok;
  auto up_to = [&](int r) {
    for (int i = 0; i <= r; ++i) ok.insert(kLayers[i]);
  };
  if (tree == "src") {
    up_to(rank_of(area));
  } else if (tree == "kernel") {
    ok = {"kernel", "util"};
  } else if (tree == "tests") {
    if (area == "kernel") {
      ok = {"kernel", "util", "support"};
    } else if (area == "support") {
      // Fakes stand in for interfaces of any layer.
      up_to(rank_of("app"));
      ok.insert("support");
    } else {
      // A test may drive its area through the layers above it (commands tests use the dispatch).
      up_to(rank_of("app"));
      ok.insert("support");
    }
  } else if (tree == "bench") {
    up_to(rank_of("app"));
    ok.insert({"kernel", "support", "bench"});
  }
  return ok;
}

struct Violation {
  std::string file;
  int line;
  std::string include;
};

std::vector<Violation> scan(const fs::path& root) {
  static const std::regex include_re(R"(^\s*#\s*include\s*"([A-Za-z0-9_]+)/)");
  std::vector<Violation> out;
  for (const char* tree : {"src", "kernel", "tests", "bench"}) {
    fs::path base = root / tree;
    if (!fs::exists(base)) continue;
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      if (!e.is_regular_file()) continue;
      auto ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
      fs::path rel = fs::relative(e.path(), base);
      std::string area = rel.has_parent_path() ? rel.begin()->string() : std::string();
      if (std::string(tree) == "src" && rank_of(area) < 0) {
        out.push_back({(fs::path(tree) / rel).string(), 0, "(a folder outside the layers)"});
        continue;
      }
      auto ok = allowed_for(tree, area);
      std::ifstream in(e.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        ++n;
        std::smatch m;
        if (std::regex_search(line, m, include_re) && !ok.count(m[1].str()))
          out.push_back({(fs::path(tree) / rel).string(), n, m[1].str() + "/"});
      }
    }
  }
  return out;
}

TEST(Layering, EveryIncludeGoesDownTheLayers) {
  auto found = scan(ZEPHLIN_SOURCE_DIR);
  for (const auto& v : found) ADD_FAILURE() << v.file << ":" << v.line << " includes " << v.include;
}

TEST(Layering, TheCheckSeesAWrongInclude) {
  fs::path root = fs::temp_directory_path() / ("layering-" + std::to_string(::getpid()));
  fs::create_directories(root / "src/core/x");
  fs::create_directories(root / "kernel");
  std::ofstream(root / "src/core/x/a.cpp") << "#include \"util/json.hpp\"\n#include \"commands/table/t.hpp\"\n";
  std::ofstream(root / "kernel/k.cpp") << "#include \"util/log.hpp\"\n  #  include \"core/node_store/n.hpp\"\n";
  auto found = scan(root);
  fs::remove_all(root);
  std::map<std::string, std::string> got;
  for (const auto& v : found) got[v.file] = v.include;
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got["src/core/x/a.cpp"], "commands/");
  EXPECT_EQ(got["kernel/k.cpp"], "core/");
}

}  // namespace

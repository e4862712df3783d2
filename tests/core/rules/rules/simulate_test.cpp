#include "platform/linux/posix_process_runner.hpp"
#include "core/rules/rules/simulate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/process_runner.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::rules {
namespace {

using J = util::Json;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::optional<std::string> reason(const char* rule, const char* target) {
  SimulationContext ctx;
  return match_route_rule(J::parse(rule), target, ctx);
}

TEST(Simulate, MatcherTable) {
  struct Row {
    const char* rule;
    const char* target;
    std::optional<std::string> reason;
  };
  const Row rows[] = {
      // Suffixes: a plain value catches itself and its subdomains; a leading dot only subdomains, as the
      // kernel reads it. The reason quotes the value as written.
      {R"({"domain_suffix":[".Example.COM"]})", "  WWW.example.com ", "域名后缀匹配 .Example.COM"},
      {R"({"domain_suffix":[".example.com"]})", "example.com", std::nullopt},
      {R"({"domain_suffix":["example.com"]})", "example.com", "域名后缀匹配 example.com"},
      {R"({"domain_suffix":["example.com"]})", "a.b.example.com", "域名后缀匹配 example.com"},
      {R"({"domain_suffix":["example.com"]})", "badexample.com", std::nullopt},
      {R"({"domain_suffix":["", "."]})", "example.com", std::nullopt},
      {R"({"domain":["Example.com"]})", "example.com", "域名完全匹配 Example.com"},
      {R"({"domain":["example.com"]})", "www.example.com", std::nullopt},
      // A single string is a list of one, as the kernel (and its decompiler) write it.
      {R"({"domain_suffix":"example.com"})", "a.example.com", "域名后缀匹配 example.com"},
      {R"({"ip_cidr":"10.0.0.0/8"})", "10.1.1.1", "IP 网段匹配 10.0.0.0/8"},
      {R"({"domain":5,"domain_keyword":"exa"})", "example.com", "域名关键词匹配 exa"},
      {R"({"domain":[""]})", "", "域名完全匹配 "},
      {R"({"domain_keyword":["goog"]})", "mail.google.com", "域名关键词匹配 goog"},
      {R"({"domain_keyword":[""]})", "", "域名关键词匹配 "},
      {R"({"domain_keyword":["1.2"]})", "1.2.3.4", std::nullopt},  // an address has no host name
      {R"({"domain_keyword":["example"]})", "example.com:443", "域名关键词匹配 example"},
      {R"({"domain_regex":["^ad[0-9]+\\."]})", "ad12.example.com", "域名正则匹配 ^ad[0-9]+\\."},
      {R"({"domain_regex":["(unclosed"]})", "unclosed", std::nullopt},
      // A non-string element ends the whole rule, later matchers included.
      {R"({"domain":[1,"a.com"],"domain_keyword":["a"]})", "a.com", std::nullopt},
      // Other conditions are not evaluated; a rule made only of them never matches.
      {R"({"domain_suffix":["a.com"],"port":[443]})", "a.com", "域名后缀匹配 a.com"},
      {R"({"port":[443],"network":"tcp"})", "a.com", std::nullopt},
      // CIDR: same family, prefix bits compared, bare addresses as full-length prefixes.
      {R"({"ip_cidr":["10.1.2.0/24"]})", "10.1.2.77", "IP 网段匹配 10.1.2.0/24"},
      {R"({"ip_cidr":["10.1.2.9/24"]})", "10.1.2.77", "IP 网段匹配 10.1.2.9/24"},
      {R"({"ip_cidr":["0.0.0.0/0"]})", "203.0.113.5", "IP 网段匹配 0.0.0.0/0"},
      {R"({"ip_cidr":["203.0.113.5"]})", "203.0.113.5", "IP 网段匹配 203.0.113.5"},
      {R"({"ip_cidr":["10.0.0.0/33", "10.0.0.0/x", "::/0"]})", "10.0.0.1", std::nullopt},
      {R"({"ip_cidr":["10.0.0.0/+8"]})", "10.9.9.9", "IP 网段匹配 10.0.0.0/+8"},
      {R"({"ip_cidr":["10.0.0.0/8"]})", "10.0.0.1:80", std::nullopt},
      {R"({"ip_cidr":["010.0.0.0/8"]})", "10.0.0.1", std::nullopt},
      {R"({"ip_cidr":["2001:db8::/32"]})", "2001:DB8:0:1::5", "IP 网段匹配 2001:db8::/32"},
      {R"({"ip_cidr":["::ffff:1.2.3.0/120"]})", "::ffff:1.2.3.4", "IP 网段匹配 ::ffff:1.2.3.0/120"},
      {R"({"ip_cidr":["2001:db8::/129"]})", "2001:db8::1", std::nullopt},
      {R"({"ip_cidr":["10.0.0.0/8"]})", "[::1]", std::nullopt},
      // Logical rules: no mode is "or"; anything but "or" is "and"; an empty "and" matches everything.
      {R"({"type":"logical","rules":[{"domain":["x"]},{"domain_suffix":["a.com"]}]})", "a.com",
       "逻辑 OR：域名后缀匹配 a.com"},
      {R"({"type":"logical","mode":"OR","rules":[{"domain":["x"]},{"domain_suffix":["a.com"]}]})", "a.com",
       std::nullopt},
      {R"({"type":"logical","mode":"and","rules":[{"domain_keyword":["a"]},{"domain_suffix":["a.com"]}]})", "a.com",
       "逻辑 AND：域名关键词匹配 a && 域名后缀匹配 a.com"},
      {R"({"type":"logical","mode":"and","rules":[]})", "anything", "逻辑 AND："},
      {R"({"type":"logical","mode":"or","rules":[]})", "anything", std::nullopt},
      {R"({"type":"logical","mode":"or","rules":{}})", "anything", std::nullopt},
      {R"({"rule_set":["no-such-set"]})", "a.com", std::nullopt},
      {R"("domain")", "a.com", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(reason(r.rule, r.target), r.reason) << r.rule << " / " << r.target;
}

TEST(Simulate, FirstMatchingRuleWinsAndLocalPathsComeFromTheRouteSection) {
  SimulationContext ctx;
  const J rules = J::parse(R"([{"action":"sniff"},{"domain_suffix":["b.com"],"outbound":"x"},{"domain_keyword":["b"]}])");
  auto m = first_matching_rule(rules, "a.b.com", ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 1u);
  EXPECT_FALSE(first_matching_rule(rules, "nothing.org", ctx));

  const J sets = J::parse(R"([{"type":"local","tag":"a","path":"/1"},{"type":"remote","tag":"b","path":"/2"},
                               {"type":"local","tag":"c","path":3},{"type":"local","tag":"a","path":"/4"}])");
  EXPECT_EQ(local_rule_set_paths(&sets), (std::map<std::string, std::string>{{"a", "/4"}}));
}

// Rule sets as the stores leave them, read through the kernel's own decompiler.
class SimulateRuleSets : public ::testing::Test {
 protected:
  SimulateRuleSets() {
    ctx.data_dir = dir.path();
    ctx.kernel = fs::path(ZEPHLIN_KERNEL_PATH);
    ctx.runner = &runner;
    ctx.note = [this](const std::string& line) { notes.push_back(line); };
  }

  // A binary set compiled by the kernel from a source document.
  std::string compile(const std::string& source) {
    write(dir / "src.json", source);
    auto r = runner.run({ZEPHLIN_KERNEL_PATH, "rule-set", "compile", (dir / "src.json").string(), "-o",
                         (dir / "out.srs").string()},
                        {});
    EXPECT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->stderr : r.error());
    std::ifstream in(dir / "out.srs", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  RuleSetEntry entry(const std::string& id, const std::string& type = "LOCAL") {
    RuleSetEntry e;
    e.id = id;
    e.name = "set " + id;
    e.type = type;
    return e;
  }

  test::TempDir dir;
  platform::PosixProcessRunner runner;
  SimulationContext ctx;
  std::vector<std::string> notes;
};

TEST_F(SimulateRuleSets, BinaryCacheIsDecompiledOnceAndKeptBesideTheSet) {
  write(dir / "rulesets" / "s1.txt",
        compile(R"({"version":2,"rules":[{"domain_suffix":["example.org"]},{"ip_cidr":["198.51.100.0/24"]}]})"));
  ctx.tag_index.emplace("rs_s1", entry("s1"));
  const J rule = J::parse(R"({"rule_set":["rs_s1"],"outbound":"direct"})");
  EXPECT_EQ(match_route_rule(rule, "www.example.org", ctx), "规则集 rs_s1：域名后缀匹配 example.org");
  EXPECT_EQ(match_route_rule(rule, "198.51.100.7", ctx), "规则集 rs_s1：IP 网段匹配 198.51.100.0/24");
  EXPECT_FALSE(match_route_rule(rule, "example.net", ctx));
  EXPECT_TRUE(fs::exists(dir / "rulesets" / "s1.sim.json"));

  // A later simulation prefers the decompiled copy, even with no kernel left.
  SimulationContext later;
  later.data_dir = dir.path();
  later.tag_index = ctx.tag_index;
  EXPECT_TRUE(match_route_rule(rule, "a.example.org", later));
  EXPECT_TRUE(notes.empty());
}

TEST_F(SimulateRuleSets, LookupChainSourcesAndTagFallback) {
  // A configuration file for the tag wins; a text cache is converted; "rs_<id>" finds a set by id.
  write(dir / "conf.srs", compile(R"({"version":2,"rules":[{"domain":["conf.test"]}]})"));
  ctx.local_paths["conf"] = (dir / "conf.srs").string();
  write(dir / "plain.json", R"({"rules":[{"domain_keyword":["plainjson"]}]})");
  ctx.local_paths["plain"] = (dir / "plain.json").string();
  write(dir / "rulesets" / "t1.txt", "DOMAIN-SUFFIX,text.test\n");
  write(dir / "rulesets" / "j1.source.json", R"({"rules":[{"domain":["source.test"]}]})");
  ctx.tag_index.emplace("geosite_x", entry("t1"));
  ctx.tag_index.emplace("other", entry("j1"));

  EXPECT_EQ(match_rule_set("conf", "conf.test", ctx), "域名完全匹配 conf.test");
  EXPECT_TRUE(fs::exists(dir / "rulesets" / "sim-conf.json"));
  EXPECT_EQ(match_rule_set("plain", "a-plainjson-b", ctx), "域名关键词匹配 plainjson");
  EXPECT_EQ(match_rule_set("geosite_x", "a.text.test", ctx), "域名后缀匹配 text.test");
  EXPECT_EQ(match_rule_set("rs_j1", "source.test", ctx), "域名完全匹配 source.test");
  EXPECT_FALSE(match_rule_set("rs_none", "source.test", ctx));

  // Without a kernel a binary set cannot be read and no decompile line is written.
  SimulationContext bare;
  bare.data_dir = dir.path();
  bare.local_paths = ctx.local_paths;
  bare.note = ctx.note;
  EXPECT_FALSE(match_rule_set("conf", "conf.test", bare));
  EXPECT_TRUE(notes.empty());
}

TEST_F(SimulateRuleSets, ConfigurationSetCopyIsReusedOnlyForTheSameFile) {
  const fs::path file = dir / "conf.srs";
  write(file, compile(R"({"version":2,"rules":[{"domain":["one.test"]}]})"));
  ctx.local_paths["conf"] = file.string();
  EXPECT_TRUE(match_rule_set("conf", "one.test", ctx));

  // A later simulation reads the copy of the unchanged file without running the kernel again.
  write(dir / "failing-kernel", "#!/bin/sh\nexit 1\n");
  fs::permissions(dir / "failing-kernel", fs::perms::owner_all);
  SimulationContext later;
  later.data_dir = dir.path();
  later.local_paths = ctx.local_paths;
  later.kernel = dir / "failing-kernel";
  later.runner = &runner;
  EXPECT_TRUE(match_rule_set("conf", "one.test", later));

  // The file replaced (written beside and renamed, as the stores do): the old copy is not used.
  write(dir / "next.srs", compile(R"({"version":2,"rules":[{"domain":["two.test"]}]})"));
  fs::rename(dir / "next.srs", file);
  SimulationContext blind;
  blind.data_dir = dir.path();
  blind.local_paths = ctx.local_paths;
  blind.kernel = dir / "failing-kernel";
  blind.runner = &runner;
  EXPECT_FALSE(match_rule_set("conf", "one.test", blind));
  SimulationContext fresh;
  fresh.data_dir = dir.path();
  fresh.local_paths = ctx.local_paths;
  fresh.kernel = ctx.kernel;
  fresh.runner = &runner;
  EXPECT_FALSE(match_rule_set("conf", "one.test", fresh));
  EXPECT_TRUE(match_rule_set("conf", "two.test", fresh));
}

TEST_F(SimulateRuleSets, RemoteSetIsFetchedAgainOnceAndUnsafeIdsNameNoFile) {
  write(dir / "rulesets" / "r1.txt", "SRS-not-really");
  ctx.tag_index.emplace("rs_r1", entry("r1", "REMOTE"));
  ctx.tag_index.emplace("rs_l1", entry("l1", "LOCAL"));
  ctx.tag_index.emplace("evil", entry("../x", "REMOTE"));
  int fetched = 0;
  ctx.redownload = [&](const std::string& id) {
    ++fetched;
    EXPECT_EQ(id, "r1");
  };
  EXPECT_FALSE(match_rule_set("rs_r1", "a.com", ctx));
  EXPECT_EQ(fetched, 1);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].rfind("[simulate_match] sing-box decompile failed: ", 0), 0u) << notes[0];
  EXPECT_EQ(notes[1], "[simulate_match] 远程规则集 r1 缓存缺失/损坏，尝试重新拉取");

  // A set that is not remote is never fetched; an id that is no plain file name reads nothing.
  EXPECT_FALSE(match_rule_set("rs_l1", "a.com", ctx));
  EXPECT_FALSE(match_rule_set("evil", "a.com", ctx));
  EXPECT_EQ(fetched, 1);
}

TEST_F(SimulateRuleSets, DecompileThatOverstaysIsKilled) {
  write(dir / "slow-kernel", "#!/bin/sh\nsleep 30\n");
  fs::permissions(dir / "slow-kernel", fs::perms::owner_all);
  ctx.kernel = dir / "slow-kernel";
  ctx.decompile_timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const auto done = decompile_rule_set(ctx, dir / "in.srs", dir / "out.json");
  const std::string why = done.ok() ? std::string() : done.error();
  EXPECT_FALSE(done.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(why.find("timed out"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(dir / "out.json"));
}

}  // namespace
}  // namespace zephlin::rules

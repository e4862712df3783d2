// Tag references that name nothing pass the kernel's check and fail its start: each is found before
// saving or starting, with the path of the value.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/kernel_check.hpp"
#include "config/config_fixture.hpp"
#include "config/config.hpp"
#include "config/references.hpp"

namespace zephlin::config {
namespace {
using nlohmann::json;

json base() {
  return json::parse(R"({
    "log": {"level": "error"},
    "dns": {"servers": [{"type": "local", "tag": "loc"}], "rules": [{"rule_set": "rs", "server": "loc"}], "final": "loc"},
    "outbounds": [{"type": "direct", "tag": "direct"},
                  {"type": "selector", "tag": "sel", "outbounds": ["direct"], "default": "direct"}],
    "route": {"rule_set": [{"type": "inline", "tag": "rs", "rules": [{"domain": ["a.test"]}]}],
              "rules": [{"rule_set": ["rs"], "outbound": "sel"}], "final": "sel",
              "default_domain_resolver": "loc"}
  })");
}

// The kernel's own start, for a document it cannot run: exits with its FATAL line.
std::string kernel_start_refusal(const json& config) {
  test::TempDir dir;
  const auto file = dir / "run.json";
  test::write_file(file, config.dump());
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(20);
  auto out = runner.run({ZEPHLIN_KERNEL_PATH, "run", "--disable-color", "-D", dir.path().string(), "-c", file.string()}, opts);
  if (!out.ok()) return "could not run: " + out.error();
  if (out->timed_out) return "";
  return out->stderr;
}

TEST(References, EachDanglingTagIsFoundWithItsPathThoughTheKernelsCheckPassesIt) {
  ASSERT_TRUE(dangling_references(base()).empty()) << joined_problems(dangling_references(base()));
  struct Case {
    const char* name;
    json::json_pointer at;
    json value;
    const char* problem;
    bool start_refuses;  // the kernel's start fails on it; the others start and fail the traffic they meet
  };
  const Case cases[] = {
      {"route.final", json::json_pointer("/route/final"), "gone", "route.final 指向不存在的出站「gone」", true},
      {"a rule's outbound", json::json_pointer("/route/rules/0/outbound"), "gone",
       "route.rules[0].outbound 指向不存在的出站「gone」", false},
      {"a selector member", json::json_pointer("/outbounds/1/outbounds/0"), "gone",
       "outbounds[1].outbounds[0] 指向不存在的出站「gone」", true},
      {"dns.final", json::json_pointer("/dns/final"), "nowhere", "dns.final 指向不存在的DNS 服务器「nowhere」", true},
      {"a DNS rule's server", json::json_pointer("/dns/rules/0/server"), "nowhere",
       "dns.rules[0].server 指向不存在的DNS 服务器「nowhere」", false},
      {"a rule's rule set", json::json_pointer("/route/rules/0/rule_set/0"), "nors",
       "route.rules[0].rule_set[0] 指向不存在的规则集「nors」", true},
      {"a DNS server's detour", json::json_pointer("/dns/servers/0/detour"), "gone",
       "dns.servers[0].detour 指向不存在的出站「gone」", false},
      {"the default resolver", json::json_pointer("/route/default_domain_resolver"), "nowhere",
       "route.default_domain_resolver 指向不存在的DNS 服务器「nowhere」", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = base();
    doc[c.at] = c.value;
    EXPECT_EQ(dangling_references(doc), std::vector<std::string>{c.problem});
    // Why the program looks itself: the kernel's start is the first to refuse some of these.
    if (c.start_refuses) {
      EXPECT_NE(kernel_start_refusal(doc), "") << "the kernel ran a document with a dangling tag";
    }
  }
  // What the kernel's check lets through.
  json final_gone = base();
  final_gone["route"]["final"] = "gone";
  EXPECT_EQ(test::kernel_check(final_gone), "");
}

// What generation writes resolves, for the plans and their layers.
TEST(References, GeneratedDocumentsResolve) {
  const std::vector<ProxyNode> nodes = {test::make_node("a", "A"), test::make_node("b", "B", "b.example")};
  for (const json& settings : {json::object(), json{{"strategyGroup", {"a", "b"}}, {"strategyMode", "url-test"}},
                               json{{"dnsFakeIp", true}, {"routingMode", "blacklist"}}}) {
    SCOPED_TRACE(settings.dump());
    auto out = generate(test::inputs(settings, nodes));
    EXPECT_EQ(joined_problems(dangling_references(*out.config)), "");
  }
}

}  // namespace
}  // namespace zephlin::config

/*
 * Checks which proxy names are tried as exits, and in what order, and how measured delays become
 * the health record. exit_candidates works on a table of proxies by name, while the figures go
 * from quality_of through summary to compact JSON.
 */
#include "core/diagnostics/health/health.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "util/rec.hpp"

namespace zephlin::health {
namespace {
using Json = nlohmann::json;
using V = std::vector<std::string>;

TEST(HealthCandidates, OrderOfCandidates) {
  const Json table = Json::parse(R"({
      "A":{"type":"Shadowsocks"},
      "B":{"type":"VLESS"},
      "DIRECT":{"type":"Direct"},
      "auto":{"type":"URLTest","now":"B"},
      "proxy":{"type":"Selector","now":"A"}})");
  // The two given names lead if the table has them. The tail is the same in each call on this
  // table: auto's current choice B, auto itself, then A. Repeats stay, so A appears twice.
  EXPECT_EQ(exit_candidates(table, "A", "proxy"), (V{"A", "proxy", "B", "auto", "A"}));
  EXPECT_EQ(exit_candidates(table, "", ""), (V{"B", "auto", "A"}));
  EXPECT_EQ(exit_candidates(table, "missing", "missing"), (V{"B", "auto", "A"}));
  EXPECT_EQ(exit_candidates(Json::object(), "A", "proxy"), V{});
  // DIRECT is left out, but an entry whose type is not text still counts.
  const Json only_direct = Json::parse(R"({"DIRECT":{"type":"Direct"},"x":{"type":5}})");
  EXPECT_EQ(exit_candidates(only_direct, "", ""), V{"x"});
}

TEST(HealthSummary, LossAndAvailability) {
  struct Case {
    std::uint32_t tests;
    std::vector<std::uint64_t> delays;
    std::string json;
  };
  // For 120 and 180 of 3 tests, latency is the mean 150, jitter the span 60, and loss 1/3, cut to
  // 33. Availability is 100 minus loss, so the parts always add up. One delay gives no jitter.
  const std::vector<Case> cases = {
      {3, {120, 180}, R"({"ok":true,"latency":150,"jitter":60,"loss":33,"availability":67,"tag":"A"})"},
      {3, {90}, R"({"ok":true,"latency":90,"jitter":null,"loss":66,"availability":34,"tag":"A"})"},
      {3, {100, 101, 105}, R"({"ok":true,"latency":102,"jitter":5,"loss":0,"availability":100,"tag":"A"})"},
      {3, {}, R"({"ok":true,"latency":null,"jitter":null,"loss":100,"availability":0,"tag":"A"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::dump_compact(util::rec::write(summary(clash_api::quality_of(c.tests, c.delays), std::string("A")))), c.json);
  // No measurement at all leaves loss null, whereas three tests without an answer give 100.
  EXPECT_EQ(util::dump_compact(util::rec::write(summary(std::nullopt, std::nullopt))),
            R"({"ok":true,"latency":null,"jitter":null,"loss":null,"availability":null,"tag":null})");
}

}  // namespace
}  // namespace zephlin::health

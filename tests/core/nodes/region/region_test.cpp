#include "core/nodes/region/region.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/nodes/node_store/proxy_node.hpp"

namespace zephlin::region {
namespace {

TEST(RegionDetection, NamesServersAndFlags) {
  struct Case {
    const char* name;
    const char* server;
    const char* region;
  };
  const Case cases[] = {
      {"🇭🇰 01", "192.0.2.1", "香港"},
      {"🇯🇵", "", "日本"},
      // The row nearer the top wins, wherever the match stands in the text.
      {"US-HK Relay", "192.0.2.1", "香港"},
      {"日本 hk", "192.0.2.1", "香港"},
      {"Tokyo in", "192.0.2.1", "日本"},
      // Short keywords only as whole words; digits, punctuation and non-ASCII bytes are boundaries.
      {"Ukraine 01", "192.0.2.1", "其他"},
      {"hk01", "192.0.2.1", "香港"},
      {"jp-2", "192.0.2.1", "日本"},
      {"Node 1", "sg1.example.com", "新加坡"},
      {"节点us节点", "192.0.2.1", "美国"},
      {"msg", "192.0.2.1", "其他"},
      // Longer keywords match inside words.
      {"Jerusalem", "192.0.2.1", "美国"},
      {"relay in", "192.0.2.1", "印度"},
      {"at home", "192.0.2.1", "奥地利"},
      {"it", "192.0.2.1", "意大利"},
      {"no", "192.0.2.1", "挪威"},
      // A flag with no row of its own falls through to the words.
      {"🇬🇧 London", "192.0.2.1", "英国"},
      {"🇬🇧 02", "192.0.2.1", "其他"},
      // Pairs are taken from the start: the third indicator of three stands alone.
      {"🇭🇺🇸", "192.0.2.1", "其他"},
      {"🇭", "192.0.2.1", "其他"},
      {"x🇺🇸x", "192.0.2.1", "美国"},
      // Unicode lower-casing, not ASCII only.
      {"SINGAPORE", "192.0.2.1", "新加坡"},
      {"Hong Kong", "192.0.2.1", "香港"},
      {"节点 SEOUL", "192.0.2.1", "韩国"},
      // A character outside ASCII may lower-case into it: the Kelvin sign becomes "k".
      {"\u212AR 01", "192.0.2.1", "韩国"},
      {"日本节点", "192.0.2.1", "日本"},
      {"节点", "jp.example.com", "日本"},
      {"", "", "其他"},
      {"\xFF hk", "", "香港"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_region(c.name, c.server), c.region) << c.name << " / " << c.server;

  ProxyNode n;
  n.name = "Seoul";
  n.server = "h";
  n.region = "美国";
  EXPECT_EQ(detect_region(n), "韩国") << "a stored region is not consulted";
}

TEST(RegionDetection, TableShape) {
  auto table = region_keyword_table();
  ASSERT_EQ(table.size(), 36u);
  std::set<std::string_view> names;
  for (const auto& row : table) {
    names.insert(row.name);
    EXPECT_FALSE(row.keywords.empty()) << row.name;
  }
  EXPECT_EQ(names.size(), 36u);
  EXPECT_EQ(table.front().name, "香港");
  EXPECT_EQ(table.back().name, "埃及");
}

}  // namespace
}  // namespace zephlin::region

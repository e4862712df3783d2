#pragma once
// Compares a parsed node with the members a case expects, written as JSON: every member of the node's
// JSON form must match, so a member the case leaves out must be absent. The id is checked for form
// only; "raw" and "source" are compared only when the case names them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/json.hpp"
#include "util/rec.hpp"

namespace zephlin::test {

inline bool is_lower_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

inline util::Json node_view(const ProxyNode& n, const util::Json& expected) {
  util::Json v = util::to_sorted(util::rec::write(n));
  v.erase("id");
  if (!expected.contains("raw")) v.erase("raw");
  if (!expected.contains("source")) v.erase("source");
  return v;
}

inline void expect_node(const ProxyNode& n, std::string_view expected_json, const std::string& context) {
  const util::Json expected = util::Json::parse(expected_json);
  EXPECT_TRUE(is_lower_uuid_v4(n.id)) << context << ": id " << n.id;
  EXPECT_EQ(node_view(n, expected), expected) << context;
}

}  // namespace zephlin::test

/*
 * Runs dedupe() over small node lists and checks the survivors, the removed ids and the report
 * that goes with them. Nodes are first matched by a fingerprint of type, server, port and
 * credential and, unless the method is the fingerprint-only one, by a normalized name as well; the
 * earliest node of a match survives in these lists. The helper functions under the name matching
 * and the labels have tables of their own, and the last test covers how the request record is
 * read.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/nodes/node_tools/dedupe.hpp"
#include "core/nodes/node_tools/dedupe_record.hpp"
#include "util/rec.hpp"

namespace zephlin::node_tools {
// Readable failures for the report records.
void PrintTo(const DedupeRegionGroup& g, std::ostream* os) { *os << g.region << " " << g.n; }
// GoogleTest finds PrintTo through its argument's type, so it stands outside the unnamed
// namespace, where that lookup would miss it. Only the number of dupes is printed: two rows that
// differ just in those names look alike in a failure.
void PrintTo(const DedupeRow& r, std::ostream* os) { *os << r.keepId << " " << r.dupes.size() << " " << r.reason; }

namespace {

// A null credential leaves the node's member unset, while "" sets it to an empty string; the
// fingerprint cases rely on that difference. A password without a uuid needs nullptr in the uuid's
// place.
struct NodeShape {
  const char* id;
  const char* name;
  const char* type;
  const char* server;
  std::uint16_t port;
  const char* uuid = nullptr;
  const char* password = nullptr;
  const char* method = nullptr;
};

std::vector<ProxyNode> make(const std::vector<NodeShape>& shapes) {
  std::vector<ProxyNode> out;
  for (const NodeShape& s : shapes) {
    ProxyNode n;
    n.id = s.id;
    n.name = s.name;
    n.type = s.type;
    n.server = s.server;
    n.port = s.port;
    if (s.uuid) n.uuid = s.uuid;
    if (s.password) n.password = s.password;
    if (s.method) n.method = s.method;
    out.push_back(n);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<ProxyNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

TEST(NameKey, CaseSeparatorsAndOpeningBrackets) {
  struct Case {
    const char* name;
    const char* key;
  };
  // Spaces, tabs, "-", "_" and the opening brackets drop out, but closing brackets stay, so "[香港]
  // 01" gives "香港]01". A name made of separators alone gives an empty key.
  const Case cases[] = {
      {"HK-01", "hk01"},
      {"hk 01", "hk01"},
      {"HK_01", "hk01"},
      {"\tHK\t01", "hk01"},
      {"[香港] 01", "香港]01"},
      {"[香港]01", "香港]01"},
      {"【香港】01", "香港】01"},
      {" - _ ", ""},
      {"ÄÖÜ", "äöü"},
      {"İ", "i̇"},  // full lower-casing: one code point becomes two
  };
  for (const auto& c : cases) EXPECT_EQ(name_key(c.name), c.key) << c.name;
}

TEST(DedupeLabels, MethodAndPriority) {
  // The fingerprint-only label must match exactly: with a trailing space it already falls back to
  // the combined method, as "auto" and the empty string do.
  EXPECT_EQ(method_label("仅指纹"), "仅指纹");
  EXPECT_EQ(method_label("auto"), "指纹 + 同名");
  EXPECT_EQ(method_label(""), "指纹 + 同名");
  EXPECT_EQ(method_label("仅指纹 "), "指纹 + 同名");
  EXPECT_EQ(keep_priority(""), "延迟最低");
  EXPECT_EQ(keep_priority("首见优先"), "首见优先");
}

TEST(Dedupe, FingerprintPairs) {
  struct Case {
    const char* what;
    std::vector<NodeShape> nodes;
    std::vector<std::string> kept;
  };
  // The credential is the uuid if one is set, otherwise the password, and the fingerprint doesn't
  // record which it was: uuid "k" matches password "k". An empty uuid still counts as set, so it
  // is compared as "" against "p" and the two nodes stay apart.
  const std::vector<Case> cases = {
      {"server case is ignored",
       {{"a", "A", "vless", "Edge1", 443, "u"}, {"b", "B", "vless", "edge1", 443, "u"}},
       {"a"}},
      {"different uuids",
       {{"a", "A", "vless", "edge1", 443, "u1"}, {"b", "B", "vless", "edge1", 443, "u2"}},
       {"a", "b"}},
      {"type keeps its case",
       {{"a", "A", "VLESS", "edge1", 443, "u"}, {"b", "B", "vless", "edge1", 443, "u"}},
       {"a", "b"}},
      {"port differs",
       {{"a", "A", "vless", "edge1", 443, "u"}, {"b", "B", "vless", "edge1", 8443, "u"}},
       {"a", "b"}},
      {"uuid of one equals password of the other",
       {{"a", "A", "shadowsocks", "s", 8388, "k"}, {"b", "B", "shadowsocks", "s", 8388, nullptr, "k"}},
       {"a"}},
      {"no credential at all",
       {{"a", "A", "socks", "s", 1080}, {"b", "B", "socks", "s", 1080}},
       {"a"}},
      {"an empty uuid is the credential",
       {{"a", "A", "vless", "s", 1, ""}, {"b", "B", "vless", "s", 1, nullptr, "p"}},
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = dedupe(make(c.nodes), "仅指纹", "", "t");
    EXPECT_EQ(ids(out.survivors), c.kept);
    EXPECT_EQ(out.report.duplicated, c.nodes.size() - c.kept.size());
    if (c.kept.size() == 1) {
      ASSERT_EQ(out.report.rows.size(), 1u);
      // A row holds the survivor's name and id, but its duplicates by name only.
      EXPECT_EQ(out.report.rows[0], (DedupeRow{"A", "a", {"B"}, std::string(kFingerprintReason)}));
    } else {
      EXPECT_TRUE(out.report.rows.empty());
    }
  }
}

// Fingerprint duplicates (b, e of a; d of c) and name duplicates (f and g of a's name, h of c's name).
std::vector<ProxyNode> fixture() {
  // The names of j and k both reduce to an empty key. They must not count as the same name, so
  // both survive either method.
  return make({
      {"a", "HK-01", "vless", "hk.example", 443, "u1"},
      {"b", "HK 备用", "vless", "HK.example", 443, "u1"},
      {"c", "日本 01", "trojan", "jp.example", 443, nullptr, "p"},
      {"d", "日本 02", "trojan", "jp.example", 443, nullptr, "p"},
      {"e", "HK again", "vless", "hk.example", 443, "u1"},
      {"f", "hk 01", "vless", "hk2.example", 443, "u2"},
      {"g", "HK_01", "vless", "hk3.example", 443, "u3"},
      {"h", "日本-01", "trojan", "jp2.example", 443, nullptr, "q"},
      {"i", "US 01", "vless", "us.example", 443, "u4"},
      {"j", " - ", "vless", "x1.example", 443, "u5"},
      {"k", "-", "vless", "x2.example", 443, "u6"},
  });
}

TEST(Dedupe, ReportOnFixture) {
  struct Case {
    const char* method;
    std::vector<std::string> kept;
    std::vector<DedupeRow> rows;
    std::vector<DedupeRegionGroup> groups;
  };
  const std::string fp(kFingerprintReason), same(kSameNameReason);
  // Groups count survivors by region, largest first; equal counts stand in the order their regions
  // first appear among the survivors. With names compared too, f and g join the row of a and h
  // that of c, 6 of 11 nodes going instead of 3. Those rows keep the fingerprint reason, because a
  // fingerprint match opened them.
  const std::vector<Case> cases = {
      {"仅指纹",
       {"a", "c", "f", "g", "h", "i", "j", "k"},
       {{"HK-01", "a", {"HK 备用", "HK again"}, fp}, {"日本 01", "c", {"日本 02"}, fp}},
       {{"香港", 3}, {"日本", 2}, {"其他", 2}, {"美国", 1}}},
      {"指纹 + 同名",
       {"a", "c", "i", "j", "k"},
       {{"HK-01", "a", {"HK 备用", "HK again", "hk 01", "HK_01"}, fp},
        {"日本 01", "c", {"日本 02", "日本-01"}, fp}},
       {{"其他", 2}, {"香港", 1}, {"日本", 1}, {"美国", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto nodes = fixture();
    auto out = dedupe(nodes, c.method, "首见优先", "2026-01-01T00:00:00+08:00");
    EXPECT_EQ(ids(out.survivors), c.kept);
    const DedupeReport& r = out.report;
    EXPECT_EQ(r.imported, nodes.size());
    EXPECT_EQ(r.kept, c.kept.size());
    EXPECT_EQ(r.duplicated, nodes.size() - c.kept.size());
    EXPECT_EQ(r.rows, c.rows);
    // merged counts the rows, that is the survivors that absorbed something, not the nodes
    // removed: 2 against 3 duplicates for the first method.
    EXPECT_EQ(r.merged, c.rows.size());
    EXPECT_EQ(r.groups, c.groups);
    EXPECT_EQ(r.grouped, c.groups.size());
    EXPECT_EQ(r.priority, "首见优先");
    std::set<std::string> removed;
    for (const auto& n : nodes)
      if (std::find(c.kept.begin(), c.kept.end(), n.id) == c.kept.end()) removed.insert(n.id);
    EXPECT_EQ(out.removed_ids, removed);
  }
}

TEST(Dedupe, NameWinnerRowOpenedBySameNamePass) {
  // Server and uuid differ, so the fingerprints don't match, but both names reduce to "sg1". The
  // row is opened by the name match and carries that reason.
  auto out = dedupe(make({{"a", "SG 1", "vless", "a", 1, "u"}, {"b", "sg-1", "vless", "b", 1, "v"}}), "auto", "", "t");
  ASSERT_EQ(out.report.rows.size(), 1u);
  EXPECT_EQ(out.report.rows[0], (DedupeRow{"SG 1", "a", {"sg-1"}, std::string(kSameNameReason)}));
  EXPECT_EQ(out.report.method, "指纹 + 同名");
  EXPECT_EQ(out.report.priority, "延迟最低");
}

TEST(Dedupe, EmptyList) {
  auto out = dedupe({}, "仅指纹", "", "t");
  // The exact text pins the member order and shows that empty lists are written as [] rather than
  // left out.
  EXPECT_EQ(util::dump_compact(util::rec::write(out.report)),
            R"({"imported":0,"duplicated":0,"merged":0,"grouped":0,"kept":0,"rows":[],"groups":[],"method":"仅指纹","priority":"延迟最低","ranAt":"t"})");
  EXPECT_TRUE(out.survivors.empty());
}

// Two stored nodes with one id: positions decide, and an id a survivor still carries is not removed.
TEST(Dedupe, SharedIdsWorkByPosition) {
  // The first, third and fourth nodes share a fingerprint, so the last two go. The fourth has id
  // "x", which both survivors also carry; listing it as removed would let a removal by id take
  // them too, so only "y" is reported.
  auto nodes = make({{"x", "one", "vless", "a", 1, "u"},
                     {"x", "two", "vless", "b", 1, "u"},
                     {"y", "three", "vless", "a", 1, "u"},
                     {"x", "four", "vless", "a", 1, "u"}});
  auto out = dedupe(nodes, "仅指纹", "", "t");
  ASSERT_EQ(out.survivors.size(), 2u);
  EXPECT_EQ(out.survivors[0].name, "one");
  EXPECT_EQ(out.survivors[1].name, "two");
  EXPECT_EQ(out.removed_ids, (std::set<std::string>{"y"}));
  ASSERT_EQ(out.report.rows.size(), 1u);
  EXPECT_EQ(out.report.rows[0].dupes, (std::vector<std::string>{"three", "four"}));
}

TEST(DedupeInputReading, ObjectAndArrayForms) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
    DedupeInput want;
  };
  // Defaults fill in for absent members only: without priority and apply the input reads as "延迟最低"
  // and false, but an explicit null is refused. The array form may stop after method, the one
  // required member.
  const Case cases[] = {
      {R"({"method":"仅指纹"})", "", {"仅指纹", "延迟最低", false}},
      {R"({"method":"auto","priority":"首见优先","apply":true,"other":1})", "", {"auto", "首见优先", true}},
      {R"({"priority":"x"})", "missing field `method`", {}},
      {R"({"method":"a","priority":null})", "invalid type: null, expected a string", {}},
      {R"({"method":"a","apply":null})", "invalid type: null, expected a boolean", {}},
      {R"(["仅指纹"])", "", {"仅指纹", "延迟最低", false}},
      {R"(["仅指纹","首见优先",true])", "", {"仅指纹", "首见优先", true}},
      {R"([])", "invalid length 0, expected struct DedupeInput with 3 elements", {}},
      {R"(["a","b",true,1])", "invalid length 4, expected fewer elements in array", {}},
      {R"("仅指纹")", "invalid type: string \"仅指纹\", expected struct DedupeInput", {}},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_value<DedupeInput>(util::Json::parse(c.json));
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.json;
    }
  }
}

}  // namespace
}  // namespace zephlin::node_tools

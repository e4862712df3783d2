/*
 * Checks how snapshot records are read from JSON and written back. The table tests give the reader
 * one record at a time, and compare the result in compact written form, or the error without its
 * position. A second table covers the members that record other stores, and asks holds_stores()
 * whether a record carries any of them. The last test fixes the exact written text, including
 * which members are left out.
 */
#include "core/templates/snapshot_store/snapshot.hpp"
#include "core/templates/snapshot_store/snapshot_copies.hpp"
#include "util/rec.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <variant>

namespace zephlin {
namespace {
using util::Json;

// Sets the four members a record cannot do without, id, at, nodeCount and by; the cases below show
// that dropping any one of them is an error. All else keeps its default.
Snapshot minimal() {
  Snapshot s;
  s.id = "snap_1";
  s.at = "t";
  s.nodeCount = 2;
  s.by = "b";
  return s;
}

// Records are compared and printed through this one-line form, so an optional member that is
// absent does not appear in it.
std::string show(const Snapshot& s) { return util::dump_compact(util::rec::write(s)); }

TEST(SnapshotRead, Cases) {
  Snapshot full = minimal();
  full.v = 7;
  full.diff = "d";
  full.includes = {"nodes", "settings", "rules", "dnsLogs"};
  full.settings = util::JsonValue(Json::parse(R"({"a":1,"deviceSecret":"secret:settings:deviceSecret"})"));
  full.rules = util::JsonValue(Json::parse(R"([{"id":"r1"}])"));
  full.dnsLogCount = 3;
  Snapshot big = minimal();
  // The largest 64-bit value, 18446744073709551615, must come through exactly, without passing
  // through a signed or floating type.
  big.v = UINT64_MAX;
  Snapshot empty_texts = minimal();
  empty_texts.by = "";
  empty_texts.includes = {""};

  // Has no surrounding braces, so that a case can append one more member before closing the
  // object.
  const std::string base = R"("id":"snap_1","at":"t","nodeCount":2,"by":"b")";
  struct Case {
    std::string input;  // one record
    std::variant<Snapshot, std::string> want;  // errors compared without their position
  };
  // A record may also be an array in member order: id, v, at, nodeCount, by. Those five are enough
  // and the rest take defaults, but three elements stop before nodeCount and fail. Null stands for
  // absent in settings and rules, yet is an error for by, diff and v. Numbers are not converted:
  // 1.0, -1 and "2" are all refused.
  const std::vector<Case> cases = {
      {"{" + base + "}", minimal()},
      {R"({"id":"snap_1","v":7,"at":"t","nodeCount":2,"by":"b","diff":"d",)"
       R"("includes":["nodes","settings","rules","dnsLogs"],"settings":{"deviceSecret":"secret:settings:deviceSecret","a":1},)"
       R"("rules":[{"id":"r1"}],"dnsLogCount":3})",
       full},
      {R"(["snap_1",0,"t",2,"b"])", minimal()},
      {R"({"id":"snap_1","at":"t","nodeCount":2,"by":"","includes":[""]})", empty_texts},
      {"{" + base + R"(,"note":{"x":1}})", minimal()},
      {"{" + base + R"(,"settings":null,"rules":null})", minimal()},
      {"{" + base + R"(,"v":18446744073709551615})", big},
      {R"({"id":"snap_1","at":"t","nodeCount":2})", "missing field `by`"},
      {R"({"at":"t","nodeCount":2,"by":"b"})", "missing field `id`"},
      {R"({"id":"snap_1","nodeCount":2,"by":"b"})", "missing field `at`"},
      {R"({"id":"snap_1","at":"t","by":"b"})", "missing field `nodeCount`"},
      {R"({"id":"snap_1","at":"t","nodeCount":2,"by":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"diff":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"settings":[]})", "invalid type: sequence, expected a map"},
      {"{" + base + R"(,"settings":"x"})", "invalid type: string \"x\", expected a map"},
      {"{" + base + R"(,"rules":{}})", "invalid type: map, expected a sequence"},
      {"{" + base + R"(,"v":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"v":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"{" + base + R"(,"v":null})", "invalid type: null, expected u64"},
      {R"({"id":"snap_1","at":"t","nodeCount":"2","by":"b"})", "invalid type: string \"2\", expected u64"},
      {"{" + base + R"(,"dnsLogCount":-3})", "invalid value: integer `-3`, expected u64"},
      {"{" + base + R"(,"includes":[1]})", "invalid type: integer `1`, expected a string"},
      {"{" + base + R"(,"id":"snap_2"})", "duplicate field `id`"},
      {R"(["snap_1",0,"t"])", "invalid length 3, expected struct Snapshot with 17 elements"},
      {R"("snap_1")", "invalid type: string \"snap_1\", expected struct Snapshot"},
  };
  for (const auto& c : cases) {
    // Each record is wrapped in brackets and read as a list of one, so its errors arise inside an
    // outer sequence.
    auto r = util::rec::read_text<std::vector<Snapshot>>("[" + c.input + "]");
    if (auto* want = std::get_if<Snapshot>(&c.want)) {
      EXPECT_FALSE(snapshot_store::holds_stores(*want)) << c.input << ": a record of before holds no other store";
    }
    if (auto* want = std::get_if<Snapshot>(&c.want)) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(show(r->front()), show(*want)) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().substr(0, r.error().find(" at line ")), std::get<std::string>(c.want)) << c.input;
    }
  }
}

// The members that record the other stores: each one alone counts, each is left out when absent, and
// a null reads as not recorded, never as an empty list.
TEST(SnapshotRead, TheOtherStoresAreRecordedOneByOne) {
  const std::string base = R"("id":"snap_1","at":"t","nodeCount":2,"by":"b")";
  struct Case {
    const char* members;
    bool holds;
    // A null pointer marks a case that must parse; otherwise holds is not looked at.
    const char* error;  // before " at line"
  } cases[] = {
      {R"("ruleSets":[])", true, nullptr},
      {R"("presets":[],"defaultPresetId":"p1")", true, nullptr},
      {R"("subSources":[{"id":"sub_1"}])", true, nullptr},
      {R"("templates":[])", true, nullptr},
      {R"("defaultPresetId":"p1")", false, nullptr},
      {R"("ruleSets":null,"presets":null,"subSources":null,"templates":null,"defaultPresetId":null)", false, nullptr},
      {R"("ruleSets":{})", false, "invalid type: map, expected a sequence"},
      {R"("templates":"x")", false, "invalid type: string \"x\", expected a sequence"},
      {R"("defaultPresetId":3)", false, "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = util::rec::read_text<Snapshot>("{" + base + "," + c.members + "}");
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.members;
      EXPECT_EQ(r.error().substr(0, r.error().find(" at line ")), c.error) << c.members;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.members << ": " << r.error();
    EXPECT_EQ(snapshot_store::holds_stores(*r), c.holds) << c.members;
    // Written back as read: absent members stay absent.
    auto again = util::rec::read_text<Snapshot>(show(*r));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *r) << show(*r);
    // Covers the input with explicit nulls too: "ruleSets":null is read as absent and must not be
    // written back as null or [].
    if (!c.holds) { EXPECT_EQ(show(*r).find("ruleSets"), std::string::npos) << show(*r); }
  }
}

TEST(SnapshotWrite, OptionalCopiesAreLeftOutAndAFailedRulesCopyIsNull) {
  Snapshot s = minimal();
  EXPECT_EQ(show(s), R"({"id":"snap_1","v":0,"at":"t","nodeCount":2,"by":"b","diff":"","includes":[],"dnsLogCount":0})");
  // A default JsonValue is JSON null, and the member is now present, so it is written as
  // "rules":null. Reading that text gives an absent member again, so the difference between the
  // two lasts only in the written form.
  s.rules = util::JsonValue();
  EXPECT_EQ(show(s),
            R"({"id":"snap_1","v":0,"at":"t","nodeCount":2,"by":"b","diff":"","includes":[],"rules":null,"dnsLogCount":0})");
  s.v = 4;
  // The summary carries v, at and by alone; the id, the node count and the copies stay out of it.
  EXPECT_EQ(util::dump_compact(snapshot_store::summary(s)), R"({"v":4,"at":"t","by":"b"})");
}

}  // namespace
}  // namespace zephlin

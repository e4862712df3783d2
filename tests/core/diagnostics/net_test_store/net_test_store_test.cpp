#include <gtest/gtest.h>

#include <fstream>

#include "core/diagnostics/net_test_store/net_test_store.hpp"
#include "support/fixed_clock.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/store_file.hpp"

namespace zephlin::net_test_store {
namespace {
using namespace std::chrono_literals;
using util::Json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct NetTestStoreTest : ::testing::Test {
  test::TempDir dir;
  test::FixedClock clock{std::chrono::system_clock::time_point(1'780'000'000s)};
  test::RecordingLogger log;
};

TEST(NetTestKey, TypeServerLowerCasedPort) {
  EXPECT_EQ(net_test_key("vless", "Alpha", 443), "vless|alpha|443");
  EXPECT_EQ(net_test_key("trojan", "203.0.113.7", 443), "trojan|203.0.113.7|443");
  EXPECT_EQ(net_test_key("socks", "ÄBC.Example", 1080), "socks|äbc.example|1080");
}

TEST_F(NetTestStoreTest, StampsReplacesAndSurvivesARestart) {
  {
    NetTestStore s(dir.path(), clock, log);
    s.put("a", Json{{"latency", 10}, {"testedAt", "1999-01-01T00:00:00Z"}, {"old", true}});
    s.put("a", Json{{"latency", 20}});  // the whole value goes
    s.put("n", 5);                      // not an object: stored as it is, no stamp
  }
  NetTestStore again(dir.path(), clock, log);
  auto m = again.lock();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["a"]["latency"], 20);
  EXPECT_FALSE(m["a"].contains("old"));
  EXPECT_EQ(m["a"]["testedAt"], time_util::to_rfc3339_local(clock.now()));
  EXPECT_EQ(m["n"], 5);
  const std::string text = read_file(dir.path() / "net_tests.json");
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_NE(text.back(), '\n');
}

TEST_F(NetTestStoreTest, KeepsTheFiveHundredNewest) {
  NetTestStore s(dir.path(), clock, log);
  for (int i = 0; i < 500; ++i) {
    s.put("k" + std::to_string(i), Json::object());
    clock.advance(1s);
  }
  EXPECT_EQ(s.lock().size(), 500u);  // exactly 500: nothing goes
  s.put("k500", Json::object());
  auto m = s.lock();
  EXPECT_EQ(m.size(), 500u);
  EXPECT_FALSE(m.contains("k0"));  // the oldest stamp
  EXPECT_TRUE(m.contains("k1"));
  EXPECT_TRUE(m.contains("k500"));
  // A value without a stamp counts as oldest, so the 501st non-object removes itself.
  s.put("plain", "x");
  EXPECT_FALSE(s.lock().contains("plain"));
  EXPECT_EQ(s.lock().size(), 500u);
}

TEST_F(NetTestStoreTest, ManyAtOnceKeepTheNewestAndSaveOnce) {
  NetTestStore s(dir.path(), clock, log);
  s.put_many({});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "net_tests.json")) << "nothing to store, nothing written";
  s.put("old", Json::object());
  clock.advance(1s);
  std::vector<std::pair<std::string, Json>> rows;
  for (int i = 0; i < 500; ++i) rows.emplace_back("k" + std::to_string(i), Json{{"i", i}});
  rows.emplace_back("k0", Json{{"i", "again"}});  // a later row of one key replaces the earlier
  s.put_many(std::move(rows));
  auto m = s.lock();
  EXPECT_EQ(m.size(), 500u);
  EXPECT_FALSE(m.contains("old"));
  EXPECT_EQ(m["k0"]["i"], "again");
  EXPECT_EQ(m["k499"]["testedAt"], time_util::to_rfc3339_local(clock.now()));
  EXPECT_EQ(Json::parse(read_file(dir.path() / "net_tests.json")).size(), 500u);
}

TEST_F(NetTestStoreTest, StampsCompareAsInstants) {
  // 500 entries on disk, one of them written at +08:00 and as old as one in UTC, and one stamp
  // that does not read: that one and the two equally old go first, in that order.
  Json doc = Json::object();
  for (int i = 0; i < 497; ++i) doc["k" + std::to_string(i)] = Json{{"testedAt", "2025-06-01T00:00:00Z"}};
  doc["bad"] = Json{{"testedAt", "yesterday"}};
  doc["east"] = Json{{"testedAt", "2025-01-01T08:00:00+08:00"}};
  doc["utc"] = Json{{"testedAt", "2025-01-01 00:00:01Z"}};
  ASSERT_TRUE(util::store_file::write(dir.path() / "net_tests.json", doc.dump()).ok());
  NetTestStore s(dir.path(), clock, log);
  EXPECT_EQ(s.lock().size(), 500u);  // loading never prunes
  s.put("new1", Json::object());
  EXPECT_FALSE(s.lock().contains("bad"));
  EXPECT_TRUE(s.lock().contains("east"));
  s.put("new2", Json::object());
  EXPECT_FALSE(s.lock().contains("east"));
  EXPECT_TRUE(s.lock().contains("utc"));
}

TEST_F(NetTestStoreTest, ClearRemovesTheFile) {
  NetTestStore s(dir.path(), clock, log);
  s.put("x", Json::object());
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "net_tests.json"));
  s.clear();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "net_tests.json"));
  EXPECT_TRUE(s.lock().empty());
}

}  // namespace
}  // namespace zephlin::net_test_store

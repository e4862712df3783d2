/*
 * Exercises time formatting, ids, file-name checks, a guarded value, store files and an executor,
 * with no state shared between the tests. The store test works in its own temporary folder and
 * reads warnings back through a recording logger. The executor test depends on handing over the
 * blocked jobs before the task that frees them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <future>
#include <latch>
#include <regex>
#include <algorithm>
#include <thread>

#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/executor.hpp"
#include "util/file_name.hpp"
#include "util/guarded.hpp"
#include "util/ids.hpp"
#include "util/store_file.hpp"
#include "util/time_util.hpp"

namespace zephlin {
namespace {

// The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 123400000 ns needs four,
// so it prints as .123400. The offset is in seconds and also shifts the clock time: 10:04:05 at
// -19800 becomes 04:34:05-05:30.
TEST(TimeUtil, FractionDigitsAndOffsets) {
  struct Case {
    std::uint32_t nanos;
    int offset;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, "2025-03-01T10:04:05+00:00"},
      {120000000, 0, "2025-03-01T10:04:05.120+00:00"},
      {123400000, 0, "2025-03-01T10:04:05.123400+00:00"},
      {123456789, 0, "2025-03-01T10:04:05.123456789+00:00"},
      {123456700, 8 * 3600, "2025-03-01T18:04:05.123456700+08:00"},
      {0, -(5 * 3600 + 30 * 60), "2025-03-01T04:34:05-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_util::format_rfc3339(1740823445, c.nanos, c.offset), c.expected);
}

TEST(Ids, Uuid4WithPrefix) {
  // The fixed 4 is the UUID version, and [89ab] holds the variant bits.
  std::regex form("sub_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = util::new_id("sub_"), b = util::new_id("sub_");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

TEST(FileName, OnlyPlainComponents) {
  for (const char* ok : {"rs_1", "geosite-cn.srs", "a.b_c-9"}) EXPECT_TRUE(util::is_safe_file_component(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a..b", "x y", "é", "a\\b"})
    EXPECT_FALSE(util::is_safe_file_component(bad)) << bad;
}

// The throw unwinds past l while it holds the lock. From then on lock() must refuse with an error
// carrying the name given at construction, so nobody reads a half-changed value.
TEST(Guarded, ExceptionWhileLockedPoisons) {
  util::Guarded<int> g("nodes", 1);
  try {
    auto l = g.lock();
    *l = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  try {
    g.lock();
    FAIL() << "expected poisoned";
  } catch (const util::PoisonedLock& e) {
    EXPECT_STREQ(e.what(), "nodes mutex poisoned");
  }
}

TEST(StoreFile, WritesThroughTempAndSetsAsideUnreadable) {
  test::TempDir dir;
  auto path = dir / "sub/nodes.json";
  ASSERT_TRUE(util::store_file::write(path, "[\n]").ok());
  EXPECT_EQ(test::read_file(path), "[\n]");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub/nodes.json.tmp"));

  test::RecordingLogger log;
  // Accepts only "1", so other content stands for a file the store cannot use.
  auto parse = [](std::string_view t) -> util::Result<int> {
    if (t == "1") return 1;
    return util::err("bad");
  };
  // A file that does not exist is a normal first start: no value, but no warning either.
  EXPECT_FALSE(util::store_file::load<int>(dir / "missing.json", parse, log).has_value());
  EXPECT_TRUE(log.lines.empty());

  test::write_file(dir / "a.json", "1");
  EXPECT_EQ(util::store_file::load<int>(dir / "a.json", parse, log), 1);

  // One text the parser refuses and one that is not valid UTF-8; both must be moved away with
  // their bytes intact.
  for (const std::string& bad : {std::string("garbage"), std::string("\xff\xfe")}) {
    test::write_file(dir / "b.json", bad);
    EXPECT_FALSE(util::store_file::load<int>(dir / "b.json", parse, log).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "b.json"));
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("b.json.corrupt-", 0) == 0 && test::read_file(e.path()) == bad) ++kept;
    // Comparing contents keeps the rounds apart: in the second, the first round's copy is still in
    // the folder but does not count.
    EXPECT_EQ(kept, 1) << "the unreadable file is kept beside the store";
  }
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back().level, util::LogLevel::warn);
}

TEST(Executor, RunsTasksAndBlockingJobsAndSurvivesExceptions) {
  util::Executor ex(2, 8);
  std::atomic<int> done{0};
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  // Blocking jobs that wait on each other need their own threads.
  for (int i = 0; i < 6; ++i)
    ex.spawn_blocking([&, gate_f] {
      gate_f.wait();
      ++done;
    });
  // An exception must not take down the worker, or the gate task after it might not run.
  ex.spawn([] { throw std::runtime_error("task failure stays inside"); });
  ex.spawn([&] {
    ++done;
    gate.set_value();
  });
  // Shutdown has to let the queued work finish: six blocking jobs plus the gate task make 7.
  ex.shutdown();
  EXPECT_EQ(done.load(), 7);
}

}  // namespace
}  // namespace zephlin

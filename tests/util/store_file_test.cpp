/*
 * Exercises replacing files on a real file system, in temporary folders. A write fills a temporary
 * beside its target, flushes it and renames it into place; a prepared write stops before the
 * rename until its commit, and a Batch holds several writes back and puts them in place together
 * with the help of a journal. The tests make single steps fail, or kill a process at them, through
 * a step hook shared by the write functions, then check both the contents and the names left in
 * the folder. The rest covers what the next start does: sweeping stale temporaries, finishing a
 * journal and loading a damaged file.
 */
#include "util/store_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/recording_logger.hpp"
#include "util/json.hpp"
#include "util/threads.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::util::store_file {
namespace {

namespace fs = std::filesystem;

using test::mode_of;
using test::names_in;

// Installs a step hook for one scope. The hook returns 0 to let a step go on or an errno value to
// make it fail. The destructor clears it even when an ASSERT leaves the test early, so later tests
// do not inherit the failure. It sets an empty hook and not the previous one, so guards are not
// meant to be nested.
struct HookGuard {
  explicit HookGuard(StepHook h) { set_step_hook_for_testing(std::move(h)); }
  ~HookGuard() { set_step_hook_for_testing({}); }
};

TEST(StoreFileWrite, AFailedStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    Step step;
    int error;
    const char* text;     // what the file holds afterwards
    const char* message;  // the bare system text
  };
  // The steps are listed in the order a write takes them. A failure up to and including the rename
  // leaves the old text; flushing the folder comes after the rename, so only there has the new
  // text already arrived.
  const Case cases[] = {
      {"temporary cannot be created (read-only folder)", Step::create_temporary, EROFS, "old",
       "Read-only file system"},
      {"writing fails (disk full)", Step::write, ENOSPC, "old", "No space left on device"},
      {"flushing fails", Step::sync_file, EIO, "old", "Input/output error"},
      {"rename fails", Step::rename, EXDEV, "old", "Invalid cross-device link"},
      // The new file is in place; the error says its rename may not have reached the disk.
      {"folder cannot be flushed", Step::sync_folder, EIO, "new", "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "nodes.json";
    test::write_file(file, "old");
    HookGuard hook([&](const fs::path&, Step s) { return s == c.step ? c.error : 0; });
    auto st = write(file, "new");
    ASSERT_FALSE(st.ok());
    // The whole message is compared, so nothing such as a path may be added to the system text in
    // these cases.
    EXPECT_EQ(st.error(), c.message);
    EXPECT_EQ(test::read_file(file), c.text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"nodes.json"}) << "no temporary is left behind";
  }
}

// A prepared write changes nothing until its commit, and a dropped or failed one leaves no temporary.
TEST(StoreFileWrite, APreparedWriteTakesItsPlaceOnlyAtTheCommit) {
  // Spills the first part and leaves the rest in the string when it returns. Both must reach the
  // file, in that order, to make "new".
  auto produce = [](std::string& text, const Spill& spill) {
    text += "ne";
    spill(text);
    text += "w";
    return Status::success();
  };
  struct Case {
    const char* name;
    bool commit;
    Step failing;  // Step::renamed fails nothing here: it is reached only after the rename
    bool prepared;
    const char* text;  // what the file holds afterwards
  };
  // Writing and flushing belong to the preparation, so those failures show before there is
  // anything to commit. The rename belongs to the commit, so that case prepares well and fails
  // later.
  const Case cases[] = {
      {"committed", true, Step::renamed, true, "new"},
      {"dropped without a commit", false, Step::renamed, true, "old"},
      {"writing fails", true, Step::write, false, "old"},
      {"flushing fails", true, Step::sync_file, false, "old"},
      {"the rename at the commit fails", true, Step::rename, true, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir / "nodes.json";
    test::write_file(file, "old");
    HookGuard hook([&](const fs::path&, Step s) { return s == c.failing && s != Step::renamed ? EIO : 0; });
    {
      // The pending write lives only in this block, because leaving it without a commit is what
      // removes its temporary. The folder is checked after the block for that reason.
      auto pending = prepare_streamed(file, produce);
      ASSERT_EQ(pending.ok(), c.prepared);
      if (pending.ok()) {
        EXPECT_EQ(test::read_file(file), "old") << "nothing is in place before the commit";
        if (c.commit) {
          // Of the cases that get this far with a commit, only the one whose rename fails may
          // report an error.
          EXPECT_EQ(pending->commit().ok(), c.failing != Step::rename);
        }
      }
    }
    EXPECT_EQ(test::read_file(file), c.text);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"nodes.json"}) << "no temporary is left behind";
    if (c.commit && c.prepared && c.failing == Step::renamed) {
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
  // A producer that refuses fails the write with its own message.
  test::TempDir dir;
  auto refused = prepare_streamed(dir / "x.json", [](std::string&, const Spill&) -> Status { return err("too deep"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too deep");
  // The target never existed here, so an empty folder shows that a refused write leaves neither a
  // file nor a temporary.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// A text handed out in pieces lands whole and in order; a refusal fails it, leaving the old file and
// no temporary.
TEST(StoreFileWrite, AStreamedWriteHoldsItsPiecesInOrder) {
  // 141002 bytes in all. The markers at both ends and the change from a to b make a lost, repeated
  // or swapped piece show up in the comparison.
  const std::string whole = "<" + std::string(70000, 'a') + std::string(71000, 'b') + ">";
  test::TempDir dir;
  const fs::path file = dir / "nodes.json";
  test::write_file(file, "old");
  auto pending = prepare_streamed(file, [&](std::string& text, const Spill& spill) {
    for (char c : whole) {
      text += c;
      // Spilling empties the string, which is why its size can reach 4096 again. That happens 34
      // times, for 139264 bytes, and the last 1738 bytes are still in the string when the producer
      // returns.
      if (text.size() == 4096) spill(text);
    }
    return Status::success();
  });
  ASSERT_TRUE(pending.ok()) << pending.error();
  EXPECT_EQ(test::read_file(file), "old");
  ASSERT_TRUE(pending->commit().ok());
  EXPECT_EQ(test::read_file(file), whole);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"nodes.json"});

  test::write_file(file, "old");
  // The producer has already added text when it refuses, so the error has to win over what was
  // gathered.
  auto refused = prepare_streamed(file, [](std::string& text, const Spill&) -> Status {
    text += "part";
    return err("part 2 refused");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "part 2 refused");
  // Installed only now, because the earlier writes in this test have to be flushed without a
  // fault.
  HookGuard hook([](const fs::path&, Step s) { return s == Step::sync_file ? EIO : 0; });
  auto unflushed = prepare_streamed(file, [](std::string& text, const Spill&) {
    text += "x";
    return Status::success();
  });
  EXPECT_FALSE(unflushed.ok());
  EXPECT_EQ(test::read_file(file), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"nodes.json"}) << "no temporary is left behind";
}

TEST(StoreFileWrite, ModesFoldersAndPlainErrors) {
  test::TempDir dir;
  // The umask belongs to the whole process, so it is put back before the first assertion can leave
  // the test. With nothing masked, the modes checked below are exactly those the write asked for.
  mode_t old_umask = ::umask(0);  // the widest umask must not widen anything
  // Neither folder exists yet. The write creates both, and they must be closed to others just like
  // the file.
  auto st = write(dir / "a" / "b" / "nodes.json", "[]");
  auto shared = write(dir / "entry.desktop", "x", 0644);
  ::umask(old_umask);
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(mode_of(dir / "a" / "b" / "nodes.json"), 0600u) << "store files are owner-only by default";
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir / "entry.desktop"), 0644u);

  // Rewriting an existing wider file narrows it: the new file is a new inode with the asked mode.
  ::chmod((dir / "a" / "b" / "nodes.json").c_str(), 0644);
  ASSERT_TRUE(write(dir / "a" / "b" / "nodes.json", "[1]").ok());
  EXPECT_EQ(mode_of(dir / "a" / "b" / "nodes.json"), 0600u);

  // A plain file stands where a folder is needed, so creating the path fails with a real system
  // error and no hook. The text is searched for and not compared whole, which leaves room for more
  // words around it.
  test::write_file(dir / "plain", "x");
  auto blocked = write(dir / "plain" / "nodes.json", "[]");
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("Not a directory"), std::string::npos) << blocked.error();
}

TEST(StoreFileWrite, StaleTemporariesGoButALiveWritersStays) {
  test::TempDir dir;
  const fs::path file = dir / "secrets.json";
  test::write_file(file, "{}");
  // Only the first two may be swept. The third will be locked by the child, the fourth belongs to
  // another file, the fifth has a suffix longer than six characters, and the last is a set-aside
  // copy, not a temporary.
  for (const char* name : {"secrets.json.tmp-AAAAAA", "secrets.json.tmp", "secrets.json.tmp-BBBBBB",
                           "other.json.tmp-CCCCCC", "secrets.json.tmp-toolongname", "secrets.json.corrupt-1"})
    test::write_file(dir / name, "left by a killed writer");

  // A writer in another process still holds its temporary.
  int ready[2];
  // The pipe orders the two processes: the child writes a byte only after it holds the lock, and
  // the read below blocks until then. Without it the sweep could run before the lock is taken.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The descriptor stays open and the child then pauses, so the lock lasts until the process is
    // killed. The kernel drops it at that point, and the temporary becomes stale without anyone
    // touching it.
    int fd = ::open((dir / "secrets.json.tmp-BBBBBB").c_str(), O_RDONLY);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // The count covers secrets.json.tmp-AAAAAA and secrets.json.tmp; the locked one is not included.
  EXPECT_EQ(remove_stale_temporaries(file), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"other.json.tmp-CCCCCC", "secrets.json", "secrets.json.corrupt-1",
                                      "secrets.json.tmp-BBBBBB", "secrets.json.tmp-toolongname"}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Once its writer is gone, it is stale too; loading the store sweeps it.
  test::RecordingLogger log;
  // Accepts any text, so the load can only show whether the file itself came through the sweep
  // unharmed. The child has been waited for by now, so its lock is gone.
  auto parse = [](std::string_view t) -> Result<std::string> { return std::string(t); };
  EXPECT_EQ(load<std::string>(file, parse, log), "{}");
  EXPECT_FALSE(fs::exists(dir / "secrets.json.tmp-BBBBBB"));
}

TEST(StoreFileWrite, TwoProcessesWritingOneFileNeverLeaveATornFile) {
  test::TempDir dir;
  const fs::path file = dir / "nodes.json";
  // Big enough that a write takes several system calls.
  const std::string a(300000, 'a'), b(200000, 'b');
  // The file starts with one of the two texts, so no read in the loop can meet a missing file or a
  // third content.
  ASSERT_TRUE(write(file, a).ok());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code and leaves by _exit, because a failed expectation in
  // its copy of the test would not reach the parent.
  if (child == 0) {
    for (int i = 0; i < 40; ++i)
      if (!write(file, b).ok()) ::_exit(1);
    ::_exit(0);
  }
  int failures = 0, torn = 0;
  for (int i = 0; i < 40; ++i) {
    if (!write(file, a).ok()) ++failures;
    const std::string now = test::read_file(file);
    // Reading b right after writing a is fine, since the other process may have replaced the file
    // in between. Only a mix or a part of the texts counts as torn.
    if (now != a && now != b) ++torn;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other writer's writes all succeeded";
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  const std::string last = test::read_file(file);
  EXPECT_TRUE(last == a || last == b);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"nodes.json"});
}

TEST(StoreFileBatch, FilesOfAChangeTakeTheirPlaceTogetherOrNotAtAll) {
  test::TempDir d;
  // One file sits in a subfolder, so the change has to hold writes anywhere below its folder and
  // not only directly in it.
  const fs::path a = d / "a.json", b = d / "sub" / "b.json";
  ASSERT_TRUE(write(a, "1").ok());
  ASSERT_TRUE(write(b, "1").ok());
  test::RecordingLogger log;
  {
    Batch change(d.path());
    ASSERT_TRUE(write(a, "2", &change).ok());
    ASSERT_TRUE(write(a, "3", &change).ok());  // the last text of a file written twice
    ASSERT_TRUE(write(b, "3", &change).ok());
    // Files the change does not hold back land at once: the credential file, the kernel's folder,
    // and anything outside the folder.
    ASSERT_TRUE(write(d / "secrets.json", "{}", &change).ok());
    ASSERT_TRUE(write(d / "runtime" / "r.json", "1", &change).ok());
    EXPECT_EQ(test::read_file(d / "secrets.json"), "{}");
    EXPECT_EQ(test::read_file(d / "runtime" / "r.json"), "1");
    {
      Batch inner(d.path(), &change);  // joins: its writes and its commit are the outer one's
      ASSERT_TRUE(write(b, "3", &inner).ok());
      ASSERT_TRUE(inner.commit().ok());
    }
    // The inner change has been committed by now, yet both files keep their first text, because
    // only the outer commit puts anything in place.
    EXPECT_EQ(test::read_file(a), "1");
    EXPECT_EQ(test::read_file(b), "1");
    EXPECT_EQ(change.staged_text(a), std::optional<std::string>("3")) << "what the change holds for a file";
    // The credential file was written at once, so the change holds no text for it.
    EXPECT_EQ(change.staged_text(d / "secrets.json"), std::nullopt);
    ASSERT_TRUE(change.commit().ok());
  }
  EXPECT_EQ(test::read_file(a), "3");
  EXPECT_EQ(test::read_file(b), "3");
  // The journal is needed only while the renames are under way. If it stayed after the commit, the
  // next start would take the change for unfinished.
  EXPECT_FALSE(fs::exists(d / kBatchJournal));

  // Closed without a commit: nothing changes and no temporary stays.
  {
    Batch change(d.path());
    ASSERT_TRUE(write(a, "4", &change).ok());
  }
  EXPECT_EQ(test::read_file(a), "3");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.json", "runtime", "secrets.json", "sub"}));
  // A dropped change leaves no journal, so there is nothing to finish and the count is 0.
  EXPECT_EQ(recover_batch(d.path(), log), 0u);
}

// A write joins a change only when it is handed it, on whatever thread it runs: one not handed it
// (handed none, or a change of its own) never becomes part of it. A file the change does not hold
// lands at once and stays whatever the change does; one it holds is refused with a reason, so the
// change neither overwrites it nor leaves it.
TEST(StoreFileBatch, AWriteJoinsTheChangeItIsHandedAndOneNotHandedItLandsOnItsOwnOrIsRefused) {
  test::TempDir d;
  const fs::path held = d / "nodes.json", other = d / "rules.json", body = d / "snapshots" / "s.json",
                 joined = d / "strategies.json";
  auto produce = [](std::string& out, const Spill&) {
    out += "streamed";
    return Status::success();
  };
  // Gathers the results of the writes so that they can be checked after the change is over. The
  // two flags start with the value that fails their check, so a write that never ran cannot pass
  // for a good one.
  struct Outside {
    Status held, other, streamed, prepared, in_change, joined;
    bool other_in_place_at_once = false;
    bool joined_in_place_at_once = true;
  };
  // The writes made while the change is open, not handed it, and one handed it.
  auto from = [&](Batch& change) {
    Outside o;
    o.held = write(held, "outside");
    o.streamed = write_streamed(held, produce);
    auto pending = prepare_streamed(held, produce);
    // The refusal may come from the preparation or from the commit. Either way it ends up in one
    // status, so the test does not depend on which step reports it.
    o.prepared = pending.ok() ? pending->commit() : Status(err(pending.error()));
    o.other = write(other, "outside");
    o.other_in_place_at_once = test::read_file(other) == "outside";
    {
      // A second change over the same folder that is not joined to the first. Its write is refused
      // when it is made, which leaves it nothing to hold, so its own commit still succeeds.
      Batch theirs(d.path());
      o.in_change = write(held, "their change", &theirs);
      EXPECT_TRUE(theirs.commit().ok()) << "nothing of theirs was held";
    }
    o.joined = write(joined, "joined", &change);
    o.joined_in_place_at_once = fs::exists(joined);
    return o;
  };
  for (const bool other_thread : {false, true})
    for (const bool commit : {true, false}) {
      SCOPED_TRACE(std::string(other_thread ? "another thread, " : "this thread, ") + (commit ? "committed" : "dropped"));
      ASSERT_TRUE(write(held, "before").ok());
      ASSERT_TRUE(write(other, "before").ok());
      Outside o;
      {
        Batch change(d.path());
        ASSERT_TRUE(write(held, "change", &change).ok());
        // Prepared without the change and handed it only at the commit. That commit therefore
        // stages the body and does not put it in place.
        auto pending = prepare_streamed(body, produce);
        ASSERT_TRUE(pending.ok());
        ASSERT_TRUE(pending->commit(&change).ok());
        if (other_thread) {
          auto t = start_thread("outside writer", [&] { o = from(change); });
          ASSERT_TRUE(t.ok());
          // The join has to come before the change is committed or dropped: the thread uses both
          // the change and o by reference, and its writes are meant to happen while the change is
          // open.
          t->join();
        } else {
          o = from(change);
        }
        if (commit) {
          EXPECT_TRUE(change.commit().ok());
        }
      }
      // Each refused write must name the file it was refused for, whichever of the four ways it
      // took.
      for (const Status* st : {&o.held, &o.streamed, &o.prepared, &o.in_change}) {
        ASSERT_FALSE(st->ok());
        EXPECT_NE(st->error().find("nodes.json"), std::string::npos) << st->error();
      }
      EXPECT_TRUE(o.other.ok()) << o.other.error();
      EXPECT_TRUE(o.other_in_place_at_once);
      EXPECT_TRUE(o.joined.ok()) << o.joined.error();
      EXPECT_FALSE(o.joined_in_place_at_once) << "handed the change, it waits for its commit";
      EXPECT_EQ(fs::exists(joined), commit);
      EXPECT_EQ(test::read_file(held), commit ? "change" : "before");
      EXPECT_EQ(fs::exists(body), commit);
      EXPECT_EQ(test::read_file(other), "outside") << "neither carried nor dropped by the change";
      // Once the change is over the file is anyone's again.
      auto t = start_thread("later writer", [&] { EXPECT_TRUE(write(held, "later").ok()); });
      ASSERT_TRUE(t.ok());
      t->join();
      EXPECT_EQ(test::read_file(held), "later");
      // The four rounds share one folder, so these two files go before the next round checks that
      // they are absent. In a dropped round they never existed, and the error code form accepts
      // that without throwing.
      std::error_code ec;
      fs::remove(body, ec);
      fs::remove(joined, ec);
    }
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"nodes.json", "rules.json", "snapshots"}));
}

// The long writes join a change too (a streamed list, a prepared write put in place), and work that
// may only follow the new files runs after the commit, or never when the change is dropped.
TEST(StoreFileBatch, StreamedAndPreparedWritesJoinTheChangeAndAfterWorkWaitsForItsCommit) {
  test::TempDir d;
  const fs::path list = d / "nodes.json", body = d / "snapshots" / "s.json";
  ASSERT_TRUE(write(list, "1").ok());
  // Returns a producer that keeps its own copy of the text, since the producer outlives this call.
  // It spills all it has, so nothing is left in the string at the end.
  auto produce = [](std::string text) {
    return [text](std::string& out, const Spill& spill) {
      out += text;
      spill(out);
      return Status::success();
    };
  };
  std::vector<std::string> after;
  {
    Batch change(d.path());
    // A path counts as held only when there is a change and the change takes that file. The
    // credential file and a null change both give false.
    EXPECT_TRUE(in_batch(&change, list));
    EXPECT_FALSE(in_batch(&change, d / "secrets.json"));
    EXPECT_FALSE(in_batch(nullptr, list));
    ASSERT_TRUE(write_streamed(list, produce("2"), &change).ok());
    auto pending = prepare_streamed(body, produce("b"));
    ASSERT_TRUE(pending.ok());
    ASSERT_TRUE(pending->commit(&change).ok());
    Batch joined(d.path(), &change);
    // The work reads the file when it runs, so the recorded text shows the order: "2" is possible
    // only after the new list is in place, and "1" would mean it ran too early.
    after_commit(&joined, [&] { after.push_back(test::read_file(list)); });
    EXPECT_EQ(test::read_file(list), "1");
    EXPECT_FALSE(fs::exists(body));
    EXPECT_TRUE(after.empty());
    ASSERT_TRUE(joined.commit().ok());
    EXPECT_TRUE(after.empty()) << "a joined change's commit is the outer one's";
    ASSERT_TRUE(change.commit().ok());
  }
  EXPECT_EQ(test::read_file(list), "2");
  EXPECT_EQ(test::read_file(body), "b");
  EXPECT_EQ(after, std::vector<std::string>{"2"}) << "after the files stand";
  {
    Batch change(d.path());
    ASSERT_TRUE(write_streamed(list, produce("3"), &change).ok());
    // The block ends without a commit, so both the staged text and the work are dropped with the
    // change.
    after_commit(&change, [&] { after.push_back("dropped"); });
  }
  EXPECT_EQ(test::read_file(list), "2");
  EXPECT_EQ(after.size(), 1u) << "a change never committed runs no after-work";
  after_commit(nullptr, [&] { after.push_back("now"); });
  EXPECT_EQ(after.back(), "now") << "without a change it runs at once";
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"nodes.json", "snapshots"}));
}

TEST(StoreFileBatch, AKillAfterTheJournalIsFinishedAtTheNextStartAndOneBeforeLeavesTheOldFiles) {
  // Killed at each write step of a change of two files: the next start finds both old or both new.
  for (int kill_at = 1;; ++kill_at) {
    // Each round uses a new folder and kills the child one step later. The loop has no fixed end:
    // it stops when a child gets through without being killed, so added write steps are covered
    // without changing the test.
    SCOPED_TRACE(kill_at);
    test::TempDir d;
    const fs::path a = d / "a.json", b = d / "b.json";
    ASSERT_TRUE(write(a, "old").ok());
    ASSERT_TRUE(write(b, "old").ok());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int steps = 0;
      set_step_hook_for_testing([&](const fs::path&, Step step) {
        // Only flushes and finished renames are counted, and they are counted across both files
        // and the change's own writes. With kill_at 1 the child dies at its first flush.
        if ((step == Step::sync_file || step == Step::renamed) && ++steps == kill_at) ::raise(SIGKILL);
        return 0;
      });
      Batch change(d.path());
      (void)write(a, "new", &change);
      (void)write(b, "new", &change);
      (void)change.commit();
      ::_exit(0);
    }
    // A killed child did not exit normally, so the loop goes on to the next step. A normal exit
    // means that kill_at is beyond the last step.
    int status = 0;
    ::waitpid(child, &status, 0);
    test::RecordingLogger log;
    // Recovery has to run before the sweeps. The staged texts are temporaries whose writer is
    // dead, so sweeping first would delete what the journal still needs.
    recover_batch(d.path(), log);
    (void)remove_stale_temporaries(a);
    (void)remove_stale_temporaries(b);
    const std::string now = test::read_file(a);
    // Old or new are both right after a kill, but the two files must agree, since a mix would mean
    // that half a change was kept.
    EXPECT_EQ(test::read_file(b), now);
    EXPECT_TRUE(now == "old" || now == "new") << now;
    EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"a.json", "b.json"}));
    if (WIFEXITED(status)) {
      EXPECT_EQ(now, "new");
      EXPECT_GT(kill_at, 4) << "the kills reached every step";
      break;
    }
    // Stops at the first failing step, so one fault is reported once and not again for each later
    // kill.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(StoreFileBatch, AJournalNamingOtherFilesPutsNothingInTheirPlace) {
  test::TempDir d;
  test::RecordingLogger log;
  ASSERT_TRUE(write(d / "a.json", "old").ok());
  test::write_file(d / "elsewhere", "x");
  // The first entry has a target inside the folder, but its staged file does not have the name of
  // a temporary of that target. The second has a proper temporary name but lies outside the
  // folder. Neither may be applied.
  test::write_file(d / kBatchJournal,
                   Json{{"files", Json::array({Json{{"path", (d / "a.json").string()},
                                                        {"staged", (d / "elsewhere").string()}},
                                                   Json{{"path", "/etc/passwd"},
                                                        {"staged", "/etc/passwd.tmp-AAAAAA"}}})}}
                       .dump());
  EXPECT_EQ(recover_batch(d.path(), log), 0u);
  EXPECT_EQ(test::read_file(d / "a.json"), "old");
  EXPECT_TRUE(fs::exists(d / "elsewhere"));
  // A refused journal is removed as well, so it is not met again at the next start, while the file
  // it named as staged stays untouched.
  EXPECT_FALSE(fs::exists(d / kBatchJournal));
}

TEST(StoreFileLoad, OneBadRecordCostsThatRecordAndTheWholeFileIsKept) {
  test::TempDir dir;
  test::RecordingLogger log;
  const fs::path file = dir / "list.json";
  const std::string text = "1,2,x,4";
  test::write_file(file, text);
  // Refuses the whole text for one bad record, which is what makes the load turn to salvage. The
  // empty list is never returned here, because the text contains an x.
  auto parse = [](std::string_view t) -> Result<std::vector<int>> {
    if (t.find('x') != std::string_view::npos) return err("bad record");
    return std::vector<int>{};
  };
  // Reads the same text one character at a time and keeps what it can: 1, 2 and 4 go into the
  // value, and the x raises dropped to 1.
  auto salvage = [](std::string_view t) -> Result<Salvaged<std::vector<int>>> {
    Salvaged<std::vector<int>> out;
    for (char c : t) {
      if (c == ',') continue;
      if (c >= '0' && c <= '9') out.value.push_back(c - '0');
      else ++out.dropped;
    }
    return out;
  };
  auto got = load_salvaging<std::vector<int>>(file, parse, salvage, log);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(test::read_file(file), text) << "the file stays until the store writes it again";
  int copies = 0;
  // The time or number in the copy's name is not known to the test, so copies are found by prefix.
  // There must be exactly one, and it holds the full text including the bad record.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("list.json.corrupt-")) {
      ++copies;
      EXPECT_EQ(test::read_file(e.path()), text);
    }
  EXPECT_EQ(copies, 1);
  ASSERT_FALSE(log.lines.empty());
  // The number in the warning is the dropped count from salvage, so the log tells how much was
  // lost.
  EXPECT_NE(log.lines.back().message.find("1 records could not be read"), std::string::npos);

  // Nothing salvageable: set aside whole, as before.
  auto none = [](std::string_view) -> Result<Salvaged<std::vector<int>>> { return err("not a list"); };
  // When salvage fails too there is no value to return, and unlike before the file does not stay
  // under its own name.
  EXPECT_FALSE(load_salvaging<std::vector<int>>(file, parse, none, log).has_value());
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace zephlin::util::store_file

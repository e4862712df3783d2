/*
 * Checks that looking up a snapshot's node list tells four outcomes apart: a list with nodes, an
 * empty list, no list at all, and a stored list that cannot be read. The first two snapshots go
 * through the store's normal write path, the third is a bare record, and the last has its file
 * overwritten after it was written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/templates/snapshot_store/snapshot_body.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/ids.hpp"
#include "util/time_util.hpp"

namespace zephlin {
namespace {

TEST(SnapshotBody, PresentEmptyMissingOrUnreadable) {
  test::TempDir dir;
  auto secrets = std::make_shared<test::FakeSecretBackend>();
  test::RecordingLogger log;
  SnapshotStore store(dir.path(), secrets, log, util::system_clock(), util::random_ids());
  ProxyNode n;
  n.id = "a";
  n.name = "A";
  n.type = "trojan";
  n.server = "192.0.2.1";
  n.port = 443;
  n.password = "pw";

  // Takes a snapshot in two steps, writing the body under a new id and then listing it with a
  // label, and returns the id for the lookup.
  auto take = [&store](std::vector<ProxyNode> nodes, std::string label) {
    return store.write_ahead(store.new_id(), nodes, std::nullopt, std::nullopt, 0).list(std::move(label)).id;
  };
  const std::string with_nodes = take({n}, "one");
  const std::string with_empty = take({}, "empty");
  // A record from before snapshots had bodies.
  Snapshot old;
  old.id = "snap_old";
  old.nodeCount = 1;
  old.by = "none";
  old.includes = {"nodes"};
  store.append_legacy(old);
  const std::string without = old.id;
  const std::string broken = take({n}, "broken");
  // Cut-off JSON: the file exists but does not parse, which must give an error and not an absent
  // body.
  test::write_file(dir / "snapshots" / (broken + ".json"), "[{");

  struct Case {
    std::string id;
    std::optional<std::size_t> size;
    bool damaged = false;  // told apart from having no body
  };
  // An id that is a path outside the folder counts as having no body, not as damage.
  const std::vector<Case> cases = {{with_nodes, 1},
                                   {with_empty, 0},
                                   {without, std::nullopt},
                                   {broken, std::nullopt, true},
                                   {"../x", std::nullopt}};
  for (const auto& c : cases) {
    auto body = snapshot_store::find_body(store, c.id);
    ASSERT_EQ(!body.ok(), c.damaged) << c.id;
    // A failed result holds no value, so the checks below must not dereference it.
    if (c.damaged) continue;
    ASSERT_EQ(body->has_value(), c.size.has_value()) << c.id;
    if (*body) { EXPECT_EQ((*body)->size(), *c.size); }
  }
  // The first dereference opens the result, the second the optional list.
  EXPECT_EQ((**snapshot_store::find_body(store, with_nodes))[0].password, "pw");
}

}  // namespace
}  // namespace zephlin

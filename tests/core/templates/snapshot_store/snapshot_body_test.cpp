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

  const std::string with_nodes = store.push_with_body({n}, "one", std::nullopt, std::nullopt, 0).id;
  const std::string with_empty = store.push_with_body({}, "empty", std::nullopt, std::nullopt, 0).id;
  const std::string without = store.push_nodes_only(1, "none").id;
  const std::string broken = store.push_with_body({n}, "broken", std::nullopt, std::nullopt, 0).id;
  test::write_file(dir / "snapshots" / (broken + ".json"), "[{");

  struct Case {
    std::string id;
    std::optional<std::size_t> size;
    bool damaged = false;  // told apart from having no body
  };
  const std::vector<Case> cases = {{with_nodes, 1},
                                   {with_empty, 0},
                                   {without, std::nullopt},
                                   {broken, std::nullopt, true},
                                   {"../x", std::nullopt}};
  for (const auto& c : cases) {
    auto body = snapshot_store::find_body(store, c.id);
    ASSERT_EQ(!body.ok(), c.damaged) << c.id;
    if (c.damaged) continue;
    ASSERT_EQ(body->has_value(), c.size.has_value()) << c.id;
    if (*body) { EXPECT_EQ((*body)->size(), *c.size); }
  }
  EXPECT_EQ((**snapshot_store::find_body(store, with_nodes))[0].password, "pw");
}

}  // namespace
}  // namespace zephlin

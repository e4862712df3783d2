// A store write that fails (a full disk, a failing device) fails the command that made it: the answer
// says why, and the program then and after a restart holds what it held before; a snapshot is listed
// only with its body on disk.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"
#include "util/json.hpp"
#include "util/store_file.hpp"

namespace zephlin::test {
namespace {

using util::Json;

// A program that can be stopped and started over one folder. The secret backend is shared with
// each new instance, so a restart finds the secrets the last one left. h is declared last and so
// destroyed first, while the folder, the secrets and the log it uses still exist.
struct FaultedProgram {
  TempDir dir;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  RecordingLogger log;
  std::unique_ptr<app::Headless> h;

  void start() {
    // The old instance must be gone before a new one opens the folder; assigning over h would
    // build the new one while the old one still lived.
    h.reset();
    AppServices s = test_services(dir.path(), &log);
    s.secrets = secrets;
    h = std::make_unique<app::Headless>(std::move(s));
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return Json::parse(util::dump_compact(h->call(cmd, args)));
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    // On an error answer the test fails here but goes on, and r["ok"] then yields null.
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r["ok"];
  }
  // What a user sees of the data: the nodes with their secrets, and the snapshots with their bodies.
  Json seen() {
    Json snapshots = Json::array();
    for (const Snapshot& s : h->state().snapshot_store->list()) {
      auto body = h->state().snapshot_store->read_body(s.id);
      // False when the read fails or finds no body, so a snapshot listed without its body shows up
      // in a comparison.
      snapshots.push_back(Json{{"id", s.id}, {"by", s.by}, {"body", body.ok() && body->has_value()}});
    }
    return Json{{"nodes", ok("get_nodes")["nodes"]}, {"snapshots", snapshots}};
  }
};

Json stored_node(const std::string& id) {
  return Json{{"id", id},       {"name", "N " + id}, {"type", "trojan"}, {"server", id + ".example"},
              {"port", 443},    {"password", "pw-" + id}};
}

TEST(WriteFailure, ACommandWhoseWriteFailsSaysSoAndChangesNothing) {
  using util::store_file::Step;
  struct Command {
    const char* name;
    Json args;
  };
  // One of each kind of change, run against four faults with automatic snapshots off and on: 5 x 4
  // x 2 = 40 runs, each with its own folder.
  const Command commands[] = {
      {"import_nodes", Json{{"nodes", Json::array({stored_node("c")})}}},
      {"delete_node", Json{{"id", "a"}}},
      {"create_snapshot", Json{{"label", "mine"}}},
      {"clear_nodes", Json::object()},
      {"clear_all_nodes", Json::object()},
  };
  const std::pair<Step, int> faults[] = {
      {Step::create_temporary, ENOSPC}, {Step::write, ENOSPC}, {Step::sync_file, EIO}, {Step::rename, EIO}};
  for (const bool auto_snapshots : {false, true}) {
    for (const auto& c : commands) {
      for (const auto& [step, error] : faults) {
        SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(static_cast<int>(step)) +
                     (auto_snapshots ? " with automatic snapshots" : ""));
        FaultedProgram p;
        p.start();
        p.ok("update_settings", Json{{"patch", {{"coreSnapshot", auto_snapshots}}}});
        p.ok("import_nodes", Json{{"nodes", Json::array({stored_node("a"), stored_node("b")})}});
        // Gives seen() a snapshot to compare even when automatic ones are off.
        p.ok("create_snapshot", Json{{"label", "kept"}});
        const Json before = p.seen();
        ASSERT_EQ(before["nodes"].size(), 2u);

        // Set after the preparation, which has to succeed. The hook returns the errno for the
        // chosen step and 0 to let the others through.
        util::store_file::set_step_hook_for_testing(
            [step = step, error = error](const std::filesystem::path&, util::store_file::Step at) { return at == step ? error : 0; });
        const Json answer = p.call(c.name, c.args);
        // Cleared before the ASSERT below, which may leave the test early and would otherwise pass
        // the fault on to later tests.
        util::store_file::set_step_hook_for_testing({});
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_NE(answer["err"].get<std::string>().find(std::strerror(error)), std::string::npos) << answer.dump();

        EXPECT_EQ(p.seen(), before) << "the program holds what it held";
        // The check above reads the running program; after a restart the same data has to come
        // from the files.
        p.start();
        EXPECT_EQ(p.seen(), before) << "and so do its files";
      }
    }
  }
}

}  // namespace
}  // namespace zephlin::test

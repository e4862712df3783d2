#pragma once
// A headless program on a temporary folder with an in-memory credential store, for the node and
// snapshot command tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/templates/snapshot_store/snapshot_store.hpp"
#include "support/fake_autostart.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"
#include "support/test_services.hpp"

namespace zephlin::test {

// A node record as the front end sends it; `extra` adds or replaces members.
inline util::Json node(const std::string& id, const std::string& name, const std::string& type = "trojan",
                       const std::string& server = "", util::Json extra = util::Json::object()) {
  util::Json n = {{"id", id}, {"name", name}, {"type", type}, {"server", server.empty() ? id + ".example" : server},
                  {"port", 443}};
  for (auto it = extra.begin(); it != extra.end(); ++it) n[it.key()] = it.value();
  return n;
}

class NodeCommandsTest : public ::testing::Test {
 protected:
  using Json = util::Json;

  NodeCommandsTest() { start(); }

  // A fresh program on the same folder and credential store, as after a restart.
  void start() {
    h.reset();
    AppServices s = test_services(dir.path(), &log);
    s.secrets = secrets;
    s.allow_loopback_downloads = allow_loopback_downloads;
    h = std::make_unique<app::Headless>(std::move(s));
  }

  AppState& st() { return h->state(); }

  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return Json::parse(util::dump_compact(h->call(cmd, args)));
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("ok")) << cmd << ": " << r.dump();
    return r.contains("ok") ? r["ok"] : Json();
  }
  std::string err(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_TRUE(r.contains("err")) << cmd << ": " << r.dump();
    return r.contains("err") ? r["err"].get<std::string>() : std::string();
  }

  std::vector<std::string> node_ids() {
    std::vector<std::string> out;
    for (const auto& n : st().node_store->list_nodes()) out.push_back(n.id);
    return out;
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& s : st().snapshot_store->list()) out.push_back(s.by);
    return out;
  }
  void set_setting(const std::string& key, Json value) {
    ASSERT_TRUE(st().settings_store->update_json(Json{{key, std::move(value)}}).ok());
  }

  // Downloads may reach loopback servers of the test (set before start()).
  bool allow_loopback_downloads = false;
  TempDir dir;
  std::shared_ptr<FakeSecretBackend> secrets = std::make_shared<FakeSecretBackend>();
  RecordingLogger log;
  std::unique_ptr<app::Headless> h;
};

}  // namespace zephlin::test

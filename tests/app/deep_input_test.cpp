// Input nested around and far beyond the one depth limit, at every entry point of outside text:
// call arguments, store files found at start, subscription texts. What is accepted is stored so that
// it reads back after a restart; what is refused is answered with the error and writes nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/subscriptions/subscription_parser/subscription_parser.hpp"
#include "support/test_services.hpp"
#include "support/fake_secret_backend.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/json_limits.hpp"
#include "util/log.hpp"
#include "util/text/base64.hpp"
#include "util/rec.hpp"

namespace zephlin {
namespace {
using util::Json;

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}
// Built without a recursive parse, so the test itself survives any depth.
Json deep_value(int levels) {
  Json root = Json::array();
  Json* at = &root;
  for (int i = 1; i < levels; ++i) {
    at->push_back(Json::array());
    at = &at->back();
  }
  return root;
}

Json node_with_raw(Json raw) {
  Json n = Json::parse(R"({"id":"n1","name":"A","type":"trojan","server":"a.example","port":443})");
  n["raw"] = std::move(raw);
  return n;
}

const std::string kTooDeep = "recursion limit exceeded (arrays and objects nested deeper than 127 levels)";

class DeepInput : public ::testing::Test {
 protected:
  std::unique_ptr<app::Headless> start() {
    AppServices s = test::test_services(data());
    s.autostart = nullptr;
    s.secrets = secrets;
    s.languages = [] { return std::vector<std::string>{"en-US"}; };
    s.log = &util::null_logger();
    return std::make_unique<app::Headless>(std::move(s));
  }
  std::filesystem::path data() const { return dir / "data"; }
  // Every file of the data folder with its content.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data()))
      if (e.is_regular_file()) out[e.path().lexically_relative(data()).string()] = test::read_file(e.path());
    return out;
  }
  test::TempDir dir;
  std::shared_ptr<test::FakeSecretBackend> secrets = std::make_shared<test::FakeSecretBackend>();
};

TEST_F(DeepInput, ImportedNodesAtTheLimitReadBackAndBeyondAreRefused) {
  // The arguments object, the list and the node are three levels; raw adds the rest.
  struct Case {
    int raw_levels;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {123, ""},
      {124, ""},
      {125, "invalid args `nodes` for command `import_nodes`: " + kTooDeep},
      {100000, "invalid args `nodes` for command `import_nodes`: " + kTooDeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw_levels);
    std::filesystem::remove_all(data());
    Json args = Json::object();
    args["nodes"] = Json::array();
    args["nodes"].push_back(node_with_raw(deep_value(c.raw_levels)));
    std::map<std::string, std::string> before;
    {
      auto app = start();
      before = files();
      auto answer = app->call("import_nodes", args);
      if (!c.error.empty()) {
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_EQ(answer["err"], c.error);
        EXPECT_EQ(files(), before);
        continue;
      }
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    }
    // After a restart the node is there, raw value and all.
    auto app = start();
    auto listed = app->state().node_store->list_nodes();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].raw.has_value());
    EXPECT_EQ(util::json_depth(listed[0].raw->get()), c.raw_levels);
  }
}

TEST_F(DeepInput, SettingsValuesAtTheLimitReadBackAndBeyondAreRefused) {
  const std::string setting_too_deep =
      "setting `x`: recursion limit exceeded (a setting's arrays and objects nest at most 124 levels)";
  const std::size_t cap = settings_store::kValueMaxBytes;
  struct Case {
    const char* what;
    std::function<Json()> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A setting is kept three levels down in snapshots.json, so 124 levels is the most it may nest.
      {"124 levels", [] { return deep_value(124); }, ""},
      {"125 levels", [] { return deep_value(125); }, setting_too_deep},
      // The arguments object and the patch make 128 levels here: refused before any walk.
      {"126 levels", [] { return deep_value(126); }, "invalid args `patch` for command `update_settings`: " + kTooDeep},
      {"40,000 levels", [] { return deep_value(40000); },
       "invalid args `patch` for command `update_settings`: " + kTooDeep},
      {"exactly the size cap", [cap] { return Json(std::string(cap - 2, 'a')); }, ""},
      {"one byte over the cap", [cap] { return Json(std::string(cap - 1, 'a')); },
       "setting `x`: the value takes 1048577 bytes, more than the 1 MiB a setting may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data());
    // "x" is a key another version wrote: the update takes new values for it, as for its own keys.
    std::filesystem::create_directories(data());
    std::ofstream(data() / "settings.json") << R"({"x": null})";
    Json args = Json::object();
    args["patch"] = Json::object();
    args["patch"]["x"] = c.value();
    args["patch"]["theme"] = "dark";
    std::map<std::string, std::string> before;
    {
      auto app = start();
      before = files();
      auto answer = app->call("update_settings", args);
      if (!c.error.empty()) {
        ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
        EXPECT_EQ(answer["err"], c.error);
        // Nothing merged, nothing written.
        EXPECT_EQ(files(), before);
        EXPECT_EQ(app->state().settings_store->get()["theme"], "system");
        continue;
      }
      ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
    }
    auto app = start();
    const Json settings = app->state().settings_store->get();
    EXPECT_EQ(settings["x"], args["patch"]["x"]);
    EXPECT_EQ(settings["theme"], "dark");
  }
}

TEST_F(DeepInput, StoreFilesFoundAtStart) {
  const std::string node = R"({"id":"n1","name":"A","type":"trojan","server":"a.example","port":443,"raw":)";
  struct Case {
    const char* what;
    const char* file;
    std::string text;
    bool read;  // false: set aside, the store starts empty or with defaults
  };
  const std::vector<Case> cases = {
      {"nodes at 127 levels", "nodes.json", "[" + node + nested(125) + "}]", true},
      {"nodes at 128 levels", "nodes.json", "[" + node + nested(126) + "}]", false},
      {"nodes far deeper", "nodes.json", "[" + node + nested(100000) + "}]", false},
      {"settings at 127 levels", "settings.json", "{\"x\":" + nested(126) + "}", true},
      {"settings at 128 levels", "settings.json", "{\"x\":" + nested(127) + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data());
    test::write_file(data() / c.file, c.text);
    auto app = start();
    if (std::string(c.file) == "nodes.json") {
      EXPECT_EQ(app->state().node_store->list_nodes().size(), c.read ? 1u : 0u);
    } else {
      EXPECT_EQ(app->state().settings_store->get().contains("x"), c.read);
    }
    // A refused file is kept aside as it was, never overwritten.
    bool kept = false;
    for (const auto& [name, text] : files())
      if (name.starts_with(std::string(c.file) + ".corrupt-")) kept = text == c.text;
    EXPECT_EQ(kept, !c.read);
  }
}

TEST(DeepSubscription, NodesTooDeepToStoreAreSkippedWithAWarning) {
  auto vmess = [](const std::string& name, int extra_levels) {
    const std::string body = R"({"ps":")" + name + R"(","add":"v.example","port":443,"id":"u","x":)" +
                             nested(extra_levels) + "}";
    return "vmess://" + util::text::base64_encode(body);
  };
  // The link's object is one level, so 124 extra levels make a raw value of 125: in the stored
  // list (two levels more) exactly the limit.
  const std::string text = vmess("fits", 124) + "\n" + vmess("too deep", 125) + "\n";
  auto parsed = subscription_parser::parse_text(text, "sub");
  ASSERT_EQ(parsed.nodes.size(), 1u);
  EXPECT_EQ(parsed.nodes[0].name, "fits");
  ASSERT_EQ(parsed.warnings.size(), 1u);
  EXPECT_EQ(parsed.warnings[0], "1 node(s) skipped: " + kTooDeep);
  auto back = util::rec::read_text<std::vector<ProxyNode>>(util::dump_pretty(util::rec::write(parsed.nodes)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, parsed.nodes);
}

}  // namespace
}  // namespace zephlin

// The switches that point a run at loopback test servers: what they set, the endpoint files and
// values they refuse, and the desktop program taking them only beside its test bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/endpoint_switches.hpp"
#include "core/state/services/services.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::app {
namespace {

// Walks the arguments with take_endpoint_switch, from index 1 because a program name is put in
// front. The call has to move i onto a switch's value itself: for "--public-service", "ip-geo=..."
// the loop's ++i must step past the value, or the value would be read next and end as "not a
// switch".
util::Result<EndpointSwitches> read(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  EndpointSwitches s;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto took = take_endpoint_switch(args, i, s);
    if (!took.ok()) return std::move(took).take_error();
    // An ok result holding false means the argument is no endpoint switch at all; a switch with a
    // bad value has already left as an error above.
    if (!*took) return util::err("not a switch: " + args[i]);
  }
  return s;
}

TEST(EndpointSwitches, PublicServicesLandWhereTheirNamesSay) {
  auto s = read({"--public-service", "ip-geo=http://127.0.0.1:1", "--public-service", "unlock=http://localhost:2",
                 "--public-service", "resolver=127.0.0.1:53", "--public-service", "resolver=127.0.0.1:54",
                 "--public-service", "check-host=localhost"});
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s->any);
  // Naming public services alone leaves the cloud endpoints unset, which the apply step below
  // depends on.
  EXPECT_FALSE(s->cloud);
  EXPECT_EQ(s->public_services.ip_geo, "http://127.0.0.1:1");
  EXPECT_EQ(s->public_services.check_host, "localhost");
  // The first resolver replaces the public list, later ones add to it.
  EXPECT_EQ(s->public_services.resolvers, (std::vector<std::string>{"127.0.0.1:53", "127.0.0.1:54"}));
  // Each unlock service in a folder of its own, named after it.
  const auto& origins = s->public_services.unlock_origins;
  ASSERT_EQ(origins.size(), std::size(endpoints::kUnlockServiceOrigins));
  EXPECT_EQ(origins[0], "http://localhost:2/netflix");
  EXPECT_EQ(origins[10], "http://localhost:2/bilibilihktw");
  // What was not named keeps its default.
  EXPECT_EQ(s->public_services.ip_echo, endpoints::kIpEcho);

  AppServices services;
  // Set by hand, so that the last check shows that applying public services alone does not turn it
  // on.
  services.allow_loopback_cloud = false;
  apply_endpoint_switches(std::move(*s), services);
  EXPECT_EQ(services.public_services.ip_geo, "http://127.0.0.1:1");
  EXPECT_FALSE(services.cloud_endpoints);
  EXPECT_FALSE(services.allow_loopback_cloud);
}

TEST(EndpointSwitches, ACloudEndpointFileSetsTheCloudAndLetsItReachLoopback) {
  test::TempDir dir;
  // Names only some of the keys, so the same file also shows what happens to an absent one.
  test::write_file(dir / "e.json", R"({"backendBase": "http://127.0.0.1:9", "anonKey": "k", "fnAnonCreate": "22"})");
  auto s = read({"--cloud-endpoints", (dir / "e.json").string()});
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(s->cloud);
  EXPECT_EQ(s->cloud->backend_base, "http://127.0.0.1:9");
  EXPECT_EQ(s->cloud->fn_anon_create, "22");
  // The file has no key for this field, so it must equal that of a default-built CloudEndpoints.
  EXPECT_EQ(s->cloud->site_origin, endpoints::CloudEndpoints{}.site_origin);
  AppServices services;
  apply_endpoint_switches(std::move(*s), services);
  ASSERT_TRUE(services.cloud_endpoints);
  EXPECT_EQ(services.cloud_endpoints->anon_key, "k");
  // Follows from the cloud file alone, since no switch here asks for loopback access.
  EXPECT_TRUE(services.allow_loopback_cloud);
}

TEST(EndpointSwitches, BadValuesAreRefusedWithTheirReason) {
  test::TempDir dir;
  const struct {
    // When set, the row's args stay empty and the loop builds them from the path of the written
    // file.
    const char* file;  // written as the endpoints file when set
    std::vector<std::string> args;
    // Only the start of the expected error, so that paths, column numbers and parser details may
    // follow it.
    const char* message;
  } cases[] = {
      {nullptr, {"--public-service", "ipgeo=http://x"}, "--public-service takes ip-geo=URL"},
      {nullptr, {"--public-service", "ip-geo"}, "--public-service takes ip-geo=URL"},
      {nullptr, {"--public-service", "ip-geo="}, "--public-service takes ip-geo=URL"},
      {nullptr, {"--public-service"}, "--public-service takes ip-geo=URL"},
      {nullptr, {"--cloud-endpoints"}, "--cloud-endpoints needs a JSON file"},
      {nullptr, {"--cloud-endpoints", "@missing"}, "--cloud-endpoints: cannot read "},
      {"[]", {}, "--cloud-endpoints needs a JSON object"},
      {"{\"backendBase\": ", {}, "--cloud-endpoints: "},
      // A mistyped key would leave the public account in place.
      {R"({"backendBas": "http://127.0.0.1:9"})", {}, "--cloud-endpoints: unknown key \"backendBas\" at line 1 column"},
      {R"({"anonKey": 1})", {}, "--cloud-endpoints: \"anonKey\" must be a text at line 1 column"},
      {R"({"anonKey": "a", "anonKey": "b"})", {}, "--cloud-endpoints: \"anonKey\" given twice at line 1 column"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (c.file) {
      test::write_file(dir / "e.json", c.file);
      args = {"--cloud-endpoints", (dir / "e.json").string()};
    } else if (args.size() == 2 && args[1] == "@missing") {
      // The temporary folder's path is known only at run time, so "@missing" in the table stands
      // for a file in it that is never written.
      args[1] = (dir / "none.json").string();
    }
    auto s = read(args);
    ASSERT_FALSE(s.ok()) << (c.file ? c.file : args[0]);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(s.error().rfind(c.message, 0), 0u) << s.error();
  }
}

TEST(DesktopTestSwitches, TakenOnlyBesideTheTestBridge) {
  const struct {
    std::vector<std::string> args;
    bool ok;
  } cases[] = {
      {{"zephlin"}, true},
      {{"zephlin", "--minimized"}, true},
      {{"zephlin", "--test-bridge", "--allow-loopback-downloads"}, true},
      {{"zephlin", "--public-service", "ip-geo=http://127.0.0.1:1", "--test-bridge"}, true},
      {{"zephlin", "--allow-loopback-downloads"}, false},
      {{"zephlin", "--public-service", "ip-geo=http://127.0.0.1:1"}, false},
      {{"zephlin", "--minimized", "--public-service", "unlock=http://127.0.0.1:1"}, false},
      // A value is not a switch: this is the test bridge's port flag, not the bridge.
      {{"zephlin", "--test-bridge-port", "1", "--allow-loopback-downloads"}, false},
  };
  for (const auto& c : cases) {
    auto r = read_desktop_test_switches(c.args);
    EXPECT_EQ(r.ok(), c.ok) << c.args.back() << (r.ok() ? "" : ": " + r.error());
    if (!r.ok()) {
      EXPECT_NE(r.error().find("only with --test-bridge"), std::string::npos) << r.error();
    }
  }
  auto r = read_desktop_test_switches({"zephlin", "--test-bridge", "--allow-loopback-downloads"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->loopback_downloads);
  // --allow-loopback-downloads is no endpoint switch: it sets its own flag and leaves the
  // endpoints untouched.
  EXPECT_FALSE(r->endpoints.any);
}

// The program itself: refused switches end it with a message before it takes the single-instance
// guard or opens anything; beside the bridge the same ones get as far as looking for a display.
TEST(DesktopTestSwitches, TheProgramRefusesThemWithoutTheBridge) {
  test::TempDir dir;
  for (const char* d : {"data", "config", "run", "home"}) std::filesystem::create_directories(dir / d);
  // The XDG rules want the runtime folder open to its owner alone.
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  test::write_file(dir / "e.json", R"({"backendBase": "http://127.0.0.1:9"})");
  const std::string exe = std::string(ZEPHLIN_BINARY_DIR) + "/zephlin";
  const std::string endpoints = (dir / "e.json").string();
  const struct {
    std::vector<std::string> args;
    // 2 for refused switches; 101 for the row whose switches are all accepted and which then stops
    // at the missing display.
    int code;
    const char* says;
  } cases[] = {
      {{exe, "--cloud-endpoints", endpoints}, 2, "zephlin: --allow-loopback-downloads, --cloud-endpoints and --public-service"},
      {{exe, "--public-service", "unlock=http://127.0.0.1:1"}, 2, "only with --test-bridge"},
      {{exe, "--allow-loopback-downloads", "--minimized"}, 2, "only with --test-bridge"},
      {{exe, "--test-bridge", "--public-service", "nope=http://127.0.0.1:1"}, 2, "zephlin: --public-service takes"},
      {{exe, "--test-bridge", "--cloud-endpoints"}, 2, "zephlin: --cloud-endpoints needs a JSON file"},
      {{exe, "--test-bridge", "--cloud-endpoints", endpoints, "--public-service", "unlock=http://127.0.0.1:1",
        "--allow-loopback-downloads"},
       101, "no display"},
  };
  platform::PosixProcessRunner runner;
  platform::RunOptions o;
  // Bounds a run that gets past the refusal and would otherwise keep going.
  o.timeout = std::chrono::milliseconds(20000);
  // Both display variables are emptied, so the accepted row ends with "no display" even when the
  // tests run inside a desktop session. The folders and the in-memory GSettings backend keep the
  // runs off the user's own data and settings.
  o.extra_env = {{"HOME", (dir / "home").string()},         {"XDG_DATA_HOME", (dir / "data").string()},
                 {"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_RUNTIME_DIR", (dir / "run").string()},
                 {"DISPLAY", ""},                               {"WAYLAND_DISPLAY", ""},
                 {"GSETTINGS_BACKEND", "memory"}};
  for (const auto& c : cases) {
    auto out = runner.run(c.args, o);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->exit_code, c.code) << c.args[1] << ": " << out->stderr;
    EXPECT_NE(out->stderr.find(c.says), std::string::npos) << out->stderr;
  }
  // Checked after all six runs, which share the folder: neither the refused switches nor the
  // accepted ones without a display may leave anything in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data"));
}

}  // namespace
}  // namespace zephlin::app

// The development invoker as scripts and end-to-end tests use it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <sstream>

#include "app/command_registry.hpp"
#include "app/invoke_session.hpp"
#include "app/invoke_support.hpp"

namespace zephlin {
namespace {

using test::invoke;
namespace fs = std::filesystem;

TEST(Invoke, AnswersEachCallOnItsOwnLine) {
  test::TempDir dir;
  // One good call, an unknown command, a missing argument and text that is not JSON. invoke() also
  // expects exit code 0, so a failed call neither ends the run nor changes its exit code.
  auto a = invoke(dir, {R"({"cmd":"get_settings","args":{}})", R"({"cmd":"no_such_command"})",
                        R"({"cmd":"select_node","args":{}})", "not json"});
  ASSERT_EQ(a.size(), 4u);
  ASSERT_TRUE(a[0].contains("ok"));
  ASSERT_TRUE(a[0]["ok"].is_object());
  EXPECT_EQ(a[0]["ok"]["dnsProfile"], "cn");
  EXPECT_EQ(a[1]["err"], "Command no_such_command not found");
  EXPECT_EQ(a[2]["err"], "invalid args `nodeId` for command `select_node`: command select_node missing required key nodeId");
  EXPECT_TRUE(a[3]["err"].is_string());
}

TEST(Invoke, ReadsCallsFromStandardInputAndKeepsState) {
  test::TempDir dir;
  // Three lines go in, the middle one empty, and two answers are expected: a blank line is skipped
  // without an answer.
  auto a = invoke(dir, {},
                  "{\"cmd\":\"update_settings\",\"args\":{\"patch\":{\"theme\":\"dark\"}}}\n\n"
                  "{\"cmd\":\"get_settings\"}\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["ok"]["ok"], true);
  EXPECT_EQ(a[1]["ok"]["theme"], "dark");
  // A new process, so the theme can only come from what the first one saved.
  auto again = invoke(dir, {R"({"cmd":"get_settings"})"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["ok"]["theme"], "dark") << "saved in the data folder";
}

TEST(Invoke, DeepCallsAreAnsweredWithAnErrorAndWriteNothing) {
  test::TempDir dir;
  // deep(2) gives [[]]: the brackets balance, so the text is valid JSON and the depth is the one
  // thing to refuse.
  auto deep = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
  const std::string import = R"({"cmd":"import_nodes","args":{"nodes":[{"id":"n1","name":"A","type":"trojan",)"
                             R"("server":"a.example","port":443,"raw":)" + deep(100000) + "}]}}";
  const std::string settings = R"({"cmd":"update_settings","args":{"patch":{"x":)" + deep(40000) + "}}}";
  // These go through standard input because Linux caps a single argument at 128 KiB with 4 KiB
  // pages, and deep(100000) alone is 200,000 bytes.
  auto a = invoke(dir, {}, import + "\n" + settings + "\n{\"cmd\":\"get_nodes\"}\n");
  ASSERT_EQ(a.size(), 3u);
  const std::string too_deep = ": recursion limit exceeded (arrays and objects nested deeper than 127 levels)";
  EXPECT_EQ(a[0]["err"], "invalid args `nodes` for command `import_nodes`" + too_deep);
  EXPECT_EQ(a[1]["err"], "invalid args `patch` for command `update_settings`" + too_deep);
  // An answer to the third call shows that the process outlived both deep ones.
  EXPECT_EQ(a[2]["ok"]["count"], 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "nodes.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "settings.json"));
}

// --commands lists the command table itself: every command once, with its arguments' keys, kinds and
// whether they may be left out, and its execution mode; an unknown command points at the list.
TEST(Invoke, ListsEveryCommandWithItsArgumentsAndMode) {
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto out = runner.run({std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--commands"}, opts);
  ASSERT_TRUE(out.ok() && out->exit_code == 0);
  std::map<std::string, std::string> listed;
  std::istringstream lines(out->stdout);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(' '));
    // emplace returns false for a name already in the map, which is how a double listing shows up.
    EXPECT_TRUE(listed.emplace(name, line).second) << "listed twice: " << name;
  }
  const auto names = app::command_table().names();
  // Equal sizes plus every table name being found means that the two sets match, with no extra
  // name in the listing.
  EXPECT_EQ(listed.size(), names.size());
  for (const auto& n : names) EXPECT_TRUE(listed.count(n)) << n;
  struct Case {
    const char* name;
    const char* line;
  };
  // The cases cover the three modes, commands without arguments, an optional key marked with ?, a
  // list, a port, a free value and an object with its known keys in braces. A name missing from
  // the listing compares as an empty string.
  for (const Case& c : std::vector<Case>{
           {"connect", "connect (blocking): input: object {config proxyHost proxyPort system_proxy dnsHijack dnsService}"},
           {"add_rule_set", "add_rule_set (inline): input: object {name type url autoUpdate channel format}"},
           {"get_status", "get_status (inline)"},
           {"reload_config", "reload_config (task)"},
           {"set_current_strategy", "set_current_strategy (inline): id: text, memberId?: text"},
           {"reorder_strategies", "reorder_strategies (inline): ids: list of text"},
           {"apply_system_proxy", "apply_system_proxy (inline): host: text, port: port"},
           {"validate_config_raw", "validate_config_raw (blocking): config: any"},
       })
    EXPECT_EQ(listed[c.name], c.line);

  test::TempDir dir;
  auto unknown = runner.run({std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir", (dir / "data").string(),
                             "--secret-store", "file", R"({"cmd":"no_such_command"})"},
                            opts);
  ASSERT_TRUE(unknown.ok());
  EXPECT_NE(unknown->stderr.find("--commands"), std::string::npos) << unknown->stderr;
}

// A link planted inside the data folder's subfolders (a subfolder that is one, or a file in one) is
// refused by the invoker and by the desktop program before anything reads or writes through it; the
// folder without it is used as before (the desktop program, without a display here, then goes on to
// say that it has none).
TEST(Invoke, ALinkPlantedInsideTheDataFolderIsRefused) {
  test::TempDir dir;
  // The desktop program gets no --data-dir, so the folder sits where it looks for its own under
  // XDG_DATA_HOME; both programs then work on the same one.
  const fs::path data = dir / "xdg" / "cloud.zephlin.desktop";
  fs::create_directories(dir / "run");
  // The XDG rules ask for a runtime folder that its owner alone can access.
  fs::permissions(dir / "run", fs::perms::owner_all);
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  // Both display variables are emptied so that the desktop program stops with 101 instead of
  // opening a window on a developer's machine.
  opts.extra_env = {{"XDG_CONFIG_HOME", (dir / "config").string()}, {"XDG_DATA_HOME", (dir / "xdg").string()},
                    {"XDG_RUNTIME_DIR", (dir / "run").string()}, {"LANGUAGE", "zh_CN"}, {"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""}};
  struct Program {
    const char* name;
    std::vector<std::string> args;
    int usable_exit;  // its exit on the folder without the link
  };
  const std::string bin = ZEPHLIN_BINARY_DIR;
  const Program programs[] = {
      {"zephlin-invoke", {bin + "/zephlin-invoke", "--data-dir", data.string(), "--secret-store", "file", R"({"cmd":"get_nodes"})"}, 0},
      {"zephlin", {bin + "/zephlin"}, 101},
  };
  // This run creates the data folder, which the loop below needs in its ordinary state before it
  // plants anything.
  ASSERT_EQ(runner.run(programs[0].args, opts)->exit_code, 0) << "the folder is made";
  fs::create_directories(dir / "elsewhere");
  // The flag tells whether the link stands for a folder. The three cases are a file link in a
  // subfolder, a subfolder that is itself a link, and a file link two levels down.
  const std::pair<std::string, bool> plants[] = {{"rulesets/geosite-cn.srs", false}, {"runtime", true},
                                                 {"snapshots/deep/er.json", false}};
  for (const Program& program : programs)
    for (const auto& [where, folder] : plants) {
      SCOPED_TRACE(std::string(program.name) + " " + where);
      const auto link = data / where;
      fs::create_directories(link.parent_path());
      // Clears whatever an earlier run left under that name, such as a real runtime folder, so the
      // link can take its place.
      fs::remove_all(link);
      if (folder) fs::create_directory_symlink(dir / "elsewhere", link);
      else fs::create_symlink(dir / "elsewhere" / "target", link);
      auto refused = runner.run(program.args, opts);
      ASSERT_TRUE(refused.ok()) << refused.error();
      // 2 differs from both usable exits, 0 and 101, so a refusal cannot be mistaken for the
      // ordinary end of either program.
      EXPECT_EQ(refused->exit_code, 2) << refused->stderr;
      EXPECT_EQ(refused->stdout, "") << "no command ran";
      EXPECT_NE(refused->stderr.find("符号链接"), std::string::npos) << refused->stderr;
      EXPECT_NE(refused->stderr.find(link.string()), std::string::npos) << refused->stderr;
      // The file links point at a target that does not exist, so a write through one would create
      // it and leave the folder non-empty.
      EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "nothing written through it";
      // Removes the link and not what it points to, so each round has a single link and the runs
      // after the loop have none.
      fs::remove(link);
    }
  for (const Program& program : programs) EXPECT_EQ(runner.run(program.args, opts)->exit_code, program.usable_exit) << program.name;
}

TEST(Invoke, ASecondInvokerOnTheSameFolderIsRefusedAndNamesTheHolder) {
  test::TempDir dir;
  const std::string exe = std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke";
  const std::vector<std::string> args = {exe, "--data-dir", (dir / "data").string(), "--secret-store", "file"};
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                  {"LANGUAGE", "zh_CN"}};
  const std::string node = R"({"id":"n1","name":"A","type":"trojan","server":"a.example","port":443,"password":"pw"})";
  platform::PosixProcessRunner runner;
  platform::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  opts.extra_env = env;
  // The call imports a node, so a second process that got through would leave a trace that
  // get_nodes can count.
  auto second = [&] {
    std::vector<std::string> argv = args;
    argv.push_back(R"({"cmd":"import_nodes","args":{"nodes":[)" + node + "]}}");
    return runner.run(argv, opts);
  };

  // A killed process runs no cleanup of its own, so the second round shows that the folder comes
  // free by the holder's death alone.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the first one killed" : "the first one ended");
    test::InvokeSession first(args, env);
    ASSERT_GT(first.pid(), 0);
    // Waiting for this answer matters: right after the spawn the first process may not hold the
    // folder yet, and the second could get there before it.
    first.ok("clear_nodes");  // running, with the folder in hand
    auto refused = second();
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_NE(refused->exit_code, 0);
    EXPECT_EQ(refused->stdout, "") << "no command ran";
    EXPECT_NE(refused->stderr.find("数据目录正被另一个进程使用"), std::string::npos) << refused->stderr;
    EXPECT_NE(refused->stderr.find("pid " + std::to_string(first.pid())), std::string::npos) << refused->stderr;
    EXPECT_NE(refused->stderr.find("zephlin-invoke"), std::string::npos) << refused->stderr;
    EXPECT_EQ(first.ok("get_nodes")["count"], 0) << "the refused one wrote nothing";

    // Both ways wait for the process to be gone, so the next run does not race with its exit.
    if (killed) first.kill9();
    else EXPECT_EQ(first.finish(), 0);
    auto after = second();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->exit_code, 0) << after->stderr;
    EXPECT_NE(after->stdout.find("\"ok\""), std::string::npos) << after->stdout;
    // Takes out the node that the successful import just wrote, so the next round starts from an
    // empty list.
    auto cleared = test::invoke(dir, {R"({"cmd":"clear_nodes"})"});
    ASSERT_EQ(cleared.size(), 1u);
  }
}

}  // namespace
}  // namespace zephlin

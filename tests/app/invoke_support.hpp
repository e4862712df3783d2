/*
 * Each invoke() is a whole process run: it builds the command line, waits for the exit, expects
 * code 0 and parses standard output line by line. Nothing stays in memory between two runs, so
 * what a later run sees of an earlier one comes through the folder. invoke_stdin() joins its calls
 * into the input text and goes through invoke().
 */
#pragma once
// Runs the development invoker on a test folder: one JSON answer per call.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/posix_process_runner.hpp"

namespace zephlin::test {

struct InvokeOptions {
  bool loopback_downloads = false;  // downloads may reach the test's loopback servers
  std::chrono::seconds timeout{30};
  std::vector<std::string> extra_args;  // before the calls
};

inline std::vector<nlohmann::json> invoke(const TempDir& dir, std::vector<std::string> calls,
                                          std::optional<std::string> stdin_text = std::nullopt,
                                          InvokeOptions options = {}) {
  platform::PosixProcessRunner runner;
  std::vector<std::string> argv = {std::string(ZEPHLIN_BINARY_DIR) + "/zephlin-invoke", "--data-dir",
                                   (dir / "data").string(), "--secret-store", "file"};
  if (options.loopback_downloads) argv.push_back("--allow-loopback-downloads");
  argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
  // Calls go last, after the options, because they are the positional arguments.
  argv.insert(argv.end(), calls.begin(), calls.end());
  platform::RunOptions opts;
  opts.timeout = options.timeout;
  opts.stdin_text = stdin_text;
  // The language is pinned because tests look for Chinese message text, and the config folder
  // stays inside the test folder.
  opts.extra_env = {{"XDG_CONFIG_HOME", (dir / "config").string()}, {"LANGUAGE", "zh_CN"}};
  auto out = runner.run(argv, opts);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  std::vector<nlohmann::json> answers;
  // A run that could not be done yields an empty list, so callers assert the size before they
  // index.
  if (!out.ok()) return answers;
  EXPECT_EQ(out->exit_code, 0) << out->stderr;
  std::istringstream lines(out->stdout);
  // A line that is not JSON makes parse throw, which fails the test.
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  return answers;
}

// The calls on the standard input, one line each; one answer is expected per call.
inline std::vector<nlohmann::json> invoke_stdin(const TempDir& dir, const std::vector<std::string>& calls,
                                                InvokeOptions options = {}) {
  std::string input;
  for (const auto& c : calls) input += c + "\n";
  auto answers = invoke(dir, {}, input, options);
  // This expectation does not stop the caller, which still gets the shorter or longer list.
  EXPECT_EQ(answers.size(), calls.size());
  return answers;
}

}  // namespace zephlin::test

// Input built to break the readers: every reader answers with the failure line and exit 1, never a
// crash, and deep nesting is refused before anything walks it.
#include <gtest/gtest.h>

#include "kernel/decode.hpp"
#include "kernel_test_support.hpp"

namespace zephlin::kernel {
namespace {

using namespace testing;

const std::string kBin = ZEPHLIN_KERNEL_PATH;

// nested(3) gives "[[[]]]". A negative count would turn into a huge size and make std::string
// throw, so the two lambdas in the test below must be asked for at least 2 and 3 levels.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(HostileInput, BigNumbersAndDeepNestingEndWithTheFailureLine) {
  const int limit = max_json_depth();
  // The configuration's own object counts as one level.
  auto config_nesting = [](int levels) { return R"({"log": {"level": )" + nested(levels - 2) + "}}"; };
  // The outer object, the rules array and the rule object already make three levels, so levels - 3
  // brackets bring the total to exactly `levels`.
  auto rules_nesting = [](int levels) { return R"({"version": 1, "rules": [{"domain": )" + nested(levels - 3) + "}]}"; };
  struct Case {
    const char* name;
    std::string command;  // check, run or compile
    std::string text;
    std::string reason;   // part of the failure line
  };
  // At the limit the text parses and the failure comes later, from the field that cannot take an
  // array; one level more and the depth message takes its place. The 30-digit integer still fits a
  // double, so it is the uint8 field that refuses it, with its path in front. In the first case
  // column 65 is where the first digit of 1e400 stands, counting from 1.
  const std::vector<Case> cases = {
      {"check, number past double", "check", R"({"outbounds": [{"type": "direct", "tag": "d", "proxy_protocol": 1e400}]})",
       "json: cannot unmarshal number 1e400 into Go value of type float64: row 1, column 65"},
      {"run, number past double", "run", R"({"log": {"level": -1E+999}})", "cannot unmarshal number -1E+999"},
      {"compile, number past double", "compile", R"({"version": 1e400, "rules": []})", "cannot unmarshal number 1e400"},
      {"big integer is a number, not a crash", "check", R"({"outbounds": [{"type": "direct", "tag": "d", "proxy_protocol": 123456789012345678901234567890}]})",
       "outbounds[0].proxy_protocol: json: cannot unmarshal number into Go value of type uint8"},
      {"check, nesting at the limit", "check", config_nesting(limit), "log.level: json: cannot unmarshal array"},
      {"check, nesting past the limit", "check", config_nesting(limit + 1), "exceeded max depth of " + std::to_string(limit)},
      {"check, very deep nesting", "check", config_nesting(200000), "exceeded max depth"},
      {"run, very deep nesting", "run", config_nesting(200000), "exceeded max depth"},
      {"compile, nesting at the limit", "compile", rules_nesting(limit), "rules[0].domain"},
      {"compile, nesting past the limit", "compile", rules_nesting(limit + 1), "exceeded max depth"},
      {"brackets inside texts and comments do not count", "check",
       R"({"log": {"level": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["}} // [[[[)",
       "unknown log level"},
  };
  TempDir dir;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string path = dir.file("in" + std::to_string(i) + ".json");
    write_file(path, c.text);
    std::vector<std::string> argv = {kBin};
    // compile takes its input as a plain argument and gets an output path; check and run take
    // theirs after -c.
    if (c.command == "compile")
      argv.insert(argv.end(), {"rule-set", "compile", path, "-o", dir.file("out.srs")});
    else
      argv.insert(argv.end(), {c.command, "-c", path});
    argv.push_back("--disable-color");
    auto r = run_program(argv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // rfind from position 0 can match only at the start, so nothing may reach standard error
    // before the failure line.
    EXPECT_EQ(r.err.rfind("FATAL[", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zephlin::kernel

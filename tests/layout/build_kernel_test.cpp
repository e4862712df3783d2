// scripts/build-kernel where no usable Go is on PATH: it takes ZEPHLIN_KERNEL, else a sing-box 1.13 on
// PATH, else stops and says what to install. Each case runs the script with a PATH of its own that
// holds only the tools it names.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zephlin::test {
namespace {
namespace fs = std::filesystem;

struct ScriptRun {
  int exit_code = -1;
  std::string out, err;
};

void write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all);
}

// The script with only `bin` on PATH and the given ZEPHLIN_KERNEL (empty: unset).
ScriptRun run_script(const TempDir& dir, const fs::path& bin, const std::string& kernel_env) {
  const std::string cmd = "env -i PATH='" + bin.string() + "' HOME='" + (dir / "home").string() + "' " +
                          (kernel_env.empty() ? "" : "ZEPHLIN_KERNEL='" + kernel_env + "' ") + "/bin/bash '" +
                          ZEPHLIN_SOURCE_DIR + "/scripts/build-kernel' >'" + (dir / "out").string() + "' 2>'" +
                          (dir / "err").string() + "'";
  const int status = std::system(cmd.c_str());
  ScriptRun r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  return r;
}

TEST(BuildKernelWithoutGo, TakesTheGivenKernelOrOneOnPathOrSaysWhatToInstall) {
  struct Case {
    const char* name;
    std::string go;         // a `go` on PATH that prints this GOVERSION, or none
    std::string sing_box;   // "real", "old" (says 1.12) or none on PATH
    std::string kernel_env; // "real", "junk" or unset
    int exit_code;
    std::string out;        // the path printed: "real" (the real kernel), "path" (the one on PATH) or none
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {"nothing at all", "", "", "", 1, "", "install Go 1.24 or later"},
      {"a Go too old", "go1.22.5", "", "", 1, "", "install Go 1.24 or later"},
      {"ZEPHLIN_KERNEL", "", "", "real", 0, "real", ""},
      {"ZEPHLIN_KERNEL wins over PATH", "", "old", "real", 0, "real", ""},
      {"ZEPHLIN_KERNEL not a kernel", "", "real", "junk", 1, "", "is not a sing-box 1.13 executable"},
      {"a sing-box 1.13 on PATH", "go1.23.1", "real", "", 0, "path", ""},
      {"a sing-box 1.12 on PATH", "", "old", "", 1, "", "or put a sing-box 1.13 on PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/head", bin / "head");
    if (!c.go.empty()) write_script(bin / "go", "[ \"$1 $2\" = \"env GOVERSION\" ] && echo " + c.go + "\n");
    if (c.sing_box == "real") fs::create_symlink(ZEPHLIN_KERNEL_PATH, bin / "sing-box");
    if (c.sing_box == "old") write_script(bin / "sing-box", "echo 'sing-box version 1.12.0'\n");
    write_script(dir / "junk", "echo hello\n");
    const std::string env = c.kernel_env == "real" ? ZEPHLIN_KERNEL_PATH : c.kernel_env == "junk" ? (dir / "junk").string() : "";
    const ScriptRun r = run_script(dir, bin, env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const std::string want = c.out == "real" ? std::string(ZEPHLIN_KERNEL_PATH) + "\n"
                             : c.out == "path" ? (bin / "sing-box").string() + "\n"
                                               : "";
    EXPECT_EQ(r.out, want);
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace zephlin::test

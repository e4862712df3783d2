// Elevation through pkexec, with a stand-in pkexec: its fixed argument vector, a refused prompt and
// an elevated program that reports it runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux/pkexec_elevation.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::platform {
namespace {

namespace fs = std::filesystem;

void script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PkexecElevation, RefusedPromptAndStartedProgram) {
  test::TempDir dir;
  auto args = dir.path() / "args";
  auto refusing = dir.path() / "pkexec-refuses";
  script(refusing, "for a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\nexit 126\n");
  auto exe = dir.path() / "zephlin";
  script(exe, "echo 'zephlin elevated'\nsleep 5\n");
  // A value with a line break never reaches the elevated program's environment.
  PkexecElevation refused({{"DISPLAY", ":7"}, {"XAUTHORITY", "bad\nvalue"}}, refusing.string());
  auto r = refused.restart_elevated(exe, 4242);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, ElevationOutcome::refused);
  EXPECT_EQ(read(args), "/usr/bin/env\nDISPLAY=:7\n" + exe.string() + "\n--elevated-restart-of\n4242\n");

  auto accepting = dir.path() / "pkexec-accepts";
  script(accepting, "shift\nwhile [ \"${1#*=}\" != \"$1\" ]; do shift; done\nexec \"$@\"\n");
  PkexecElevation started({{"DISPLAY", ":7"}}, accepting.string());
  auto s = started.restart_elevated(exe, 4242);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, ElevationOutcome::started);

  PkexecElevation missing({}, (dir.path() / "no-pkexec").string());
  EXPECT_FALSE(missing.restart_elevated(exe, 1).ok());
}

}  // namespace
}  // namespace zephlin::platform

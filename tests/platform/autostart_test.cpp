/*
 * These tests run XdgAutostart against a config folder inside a temporary directory and check the
 * desktop entry it leaves there. They follow the entry from absent to enabled and back, then cover
 * the quoting of the program path, entries that must not count as enabled, and file system errors.
 * Most checks pair a call that changes the entry with is_enabled, which has to judge the file as
 * it stands on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/autostart.hpp"
#include "support/temp_dir.hpp"
#include "platform/linux/xdg_autostart.hpp"

namespace zephlin::platform {
namespace {

namespace fs = std::filesystem;

class XdgAutostartTest : public ::testing::Test {
 protected:
  // Declaration order matters: config is built from tmp, and entry from config.
  test::TempDir tmp;
  fs::path config = tmp.path() / "config";
  fs::path exe = "/opt/zephlin/zephlin";
  fs::path entry = config / "autostart" / "cloud.zephlin.desktop.desktop";
};

TEST_F(XdgAutostartTest, EnableDisableCycle) {
  XdgAutostart a(config, exe);

  auto before = a.is_enabled();
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_FALSE(*before);
  // config is only a path so far; the fixture does not create the folder.
  EXPECT_FALSE(fs::exists(config)) << "asking must not create anything";

  ASSERT_TRUE(a.enable().ok());
  const std::string text = test::read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // The newlines on both sides make this match a whole line, so extra arguments or a prefix would
  // fail.
  EXPECT_NE(text.find("\nExec=\"/opt/zephlin/zephlin\" --minimized\n"), std::string::npos) << text;
  EXPECT_EQ((fs::status(entry).permissions() & fs::perms::all), fs::perms(0644));
  // Only the entry is left in the folder: the temporary file was renamed, not copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  auto on = a.is_enabled();
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  ASSERT_TRUE(a.enable().ok()) << "enabling twice is fine";

  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(*a.is_enabled());
  EXPECT_TRUE(a.disable().ok()) << "disabling a missing entry succeeds";
}

// The path is escaped twice, once for the quoted argument and once for the entry's string value. A
// quote, dollar sign or backtick therefore gets two backslashes, and one backslash becomes four. A
// percent sign is doubled because Exec uses it for field codes.
TEST_F(XdgAutostartTest, ExecLineQuoting) {
  struct Case {
    const char* exe;
    const char* exec;
  };
  const std::vector<Case> cases = {
      {"/opt/zephlin/zephlin", R"("/opt/zephlin/zephlin" --minimized)"},
      {"/home/u/My Apps/zephlin", R"("/home/u/My Apps/zephlin" --minimized)"},
      {"/opt/a\"b$c`d/z", R"("/opt/a\\"b\\$c\\`d/z" --minimized)"},
      {"/opt/back\\slash/z", R"("/opt/back\\\\slash/z" --minimized)"},
      {"/opt/100%/z", R"("/opt/100%%/z" --minimized)"},
      {"/opt/中文/z", R"("/opt/中文/z" --minimized)"},
  };
  // The cases share one entry file, so each enable also has to replace the line left by the case
  // before.
  for (const auto& c : cases) {
    XdgAutostart a(config, c.exe);
    EXPECT_EQ(a.exec_line(), c.exec) << c.exe;
    // What we write is what we recognise as ours.
    ASSERT_TRUE(a.enable().ok()) << c.exe;
    EXPECT_TRUE(*a.is_enabled()) << c.exe;
  }
}

TEST_F(XdgAutostartTest, EntryThatIsNotOursOrSwitchedOffCountsAsDisabled) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string exec = "Exec=\"/opt/zephlin/zephlin\" --minimized\n";
  const std::vector<Case> cases = {
      {"moved executable", "[Desktop Entry]\nType=Application\nExec=\"/old/place/zephlin\" --minimized\n"},
      {"no launch argument", "[Desktop Entry]\nType=Application\nExec=\"/opt/zephlin/zephlin\"\n"},
      {"hidden by the desktop", "[Desktop Entry]\nType=Application\n" + exec + "Hidden=true\n"},
      {"switched off in GNOME", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n"},
      {"Exec only in another group", "[Desktop Action x]\n" + exec},
      {"empty file", ""},
  };
  XdgAutostart a(config, exe);
  // A single object serves all cases while the file changes beneath it, so an answer remembered
  // from an earlier call would fail here.
  for (const auto& c : cases) {
    test::write_file(entry, c.text);
    auto r = a.is_enabled();
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_FALSE(*r) << c.name;
    // Enabling repairs the entry.
    ASSERT_TRUE(a.enable().ok()) << c.name;
    EXPECT_TRUE(*a.is_enabled()) << c.name;
  }
  // The Exec line here ends in a bare newline, so the file mixes both line endings.
  test::write_file(entry, "# written by hand\n[Desktop Entry]\r\nName=Zephlin\r\n" + exec + "Hidden=false\n");
  EXPECT_TRUE(*a.is_enabled()) << "comments, CRLF and Hidden=false still count as ours";
}

TEST_F(XdgAutostartTest, Errors) {
  // The refused call must also leave no entry behind, which the next check confirms.
  XdgAutostart relative(config, "zephlin");
  EXPECT_FALSE(relative.enable().ok()) << "Exec needs an absolute program path";
  EXPECT_FALSE(fs::exists(entry));

  // The autostart folder's place is taken by a file.
  test::write_file(config / "autostart", "x");
  XdgAutostart a(config, exe);
  auto q = a.is_enabled();
  // A file in the folder's place is an error, unlike a missing entry, which simply reads as
  // disabled.
  ASSERT_FALSE(q.ok());
  EXPECT_NE(q.error().find("Not a directory (os error 20)"), std::string::npos) << q.error();
  auto e = a.enable();
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("Not a directory"), std::string::npos) << e.error();
  // Disabling tolerates only absence: here it has to report the failure as well.
  EXPECT_FALSE(a.disable().ok());
}

}  // namespace
}  // namespace zephlin::platform

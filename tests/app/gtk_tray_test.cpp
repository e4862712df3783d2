// The Ayatana tray adapter on a real GTK: the icon image reaches its folder as a PNG under a new
// name at every change, the old one goes, and menus of every kind build.
#include <gtest/gtest.h>

#include "app/tray_menu.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/linux/ayatana_tray.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::platform {
namespace {

std::vector<std::string> pngs(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".png") out.push_back(e.path().filename().string());
  return out;
}

TEST(AyatanaTray, IconsAndMenus) {
  if (!std::getenv("DISPLAY") || !GtkShell::display_available()) GTEST_SKIP() << "no display: run under xvfb-run";
  GtkShell shell;  // initialises GTK
  test::TempDir dir;
  AyatanaTray tray(dir.path());
  EXPECT_FALSE(tray.exists());
  EXPECT_FALSE(tray.set_menu({}).ok());
  TrayIconSpec spec;
  spec.icon = app::app_icon();
  MenuItem exits;
  exits.kind = MenuItem::Kind::submenu;
  exits.id = "tray_exits";
  exits.label = "出口";
  MenuItem member;
  member.kind = MenuItem::Kind::check;
  member.id = "tray_member::0";
  member.checked = true;
  exits.children = {member, MenuItem{MenuItem::Kind::separator}};
  spec.menu = app::build_tray_menu(ConnectionState::connected, exits);
  ASSERT_TRUE(tray.create(spec).ok());
  EXPECT_TRUE(tray.exists());
  auto first = pngs(dir.path());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(tray.set_icon(app::grey_copy(*spec.icon)).ok());
  auto second = pngs(dir.path());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(tray.set_menu(app::build_tray_menu(ConnectionState::failed, std::nullopt)).ok());
  EXPECT_FALSE(tray.set_icon(RgbaImage{}).ok());
  EXPECT_FALSE(tray.create(spec).ok()) << "one icon per process";
}

}  // namespace
}  // namespace zephlin::platform

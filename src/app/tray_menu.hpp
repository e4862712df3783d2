#pragma once
// The tray's menu and icon as plain data, built whole from the stores at every refresh, and the
// routing of its item ids. The shell only draws what this builds.
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.hpp"
#include "util/json.hpp"

namespace zephlin {
class AppState;
enum class ConnectionState : std::uint8_t;
}  // namespace zephlin

namespace zephlin::app {

// The menu: status, the exits submenu (only when given), connect item, separator, show, quit.
std::vector<platform::MenuItem> build_tray_menu(ConnectionState state, std::optional<platform::MenuItem> exits);

// The kernel's groups ("proxies" of its listing) while connected; none otherwise or on a failure.
std::optional<util::Json> read_tray_proxies(AppState& state);

// The "出口" submenu for a snapshot of the kernel's groups.
platform::MenuItem tray_group_entries(AppState& state, const util::Json& snapshot);
std::string tray_outbound_label(const std::string& name, const util::Json& snapshot, AppState& state);

// Records a member chosen in group: presets, strategies and settings; true when anything was recorded.
bool persist_tray_selection(AppState& state, const std::string& group, const std::string& member);

// The icon for a state: the image unchanged while connected, else its grey copy.
platform::RgbaImage tray_icon_for(ConnectionState state, const platform::RgbaImage& icon);
platform::RgbaImage grey_copy(const platform::RgbaImage& icon);

// What a menu item id asks for.
struct TrayAction {
  enum class Kind { nothing, show, quit, toggle_connection, default_preset, select_member };
  Kind kind = Kind::nothing;
  std::string preset_id;  // default_preset
  std::string group;      // select_member
  std::string member;     // select_member
};
TrayAction route_tray_item(const std::string& id);

// The program's own icon (32 × 32), drawn here since the build carries no image files.
platform::RgbaImage app_icon();

}  // namespace zephlin::app

#pragma once
// The notification-area icon with its menu, built from a plain menu model.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

struct MenuItem {
  enum class Kind { item, check, submenu, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> children;  // submenu only
};

// Width × height pixels of 4 bytes (R, G, B, A), rows without gaps.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

enum class TrayIconEvent { left_up, left_down, right_click, middle_click, double_click, enter, move, leave };

struct TrayIconSpec {
  std::string id = "main";
  std::string tooltip = "Zephlin";
  std::vector<MenuItem> menu;
  std::optional<RgbaImage> icon;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(TrayIconEvent)> on_icon;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Creates the one icon; handlers run on the shell's loop thread.
  virtual util::Status create(TrayIconSpec spec) = 0;
  virtual bool exists() = 0;
  // Replaces the whole menu.
  virtual util::Status set_menu(std::vector<MenuItem> menu) = 0;
  virtual util::Status set_icon(std::optional<RgbaImage> icon) = 0;
};

}  // namespace zephlin::platform

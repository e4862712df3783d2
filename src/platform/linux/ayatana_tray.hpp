#pragma once
// The tray icon through Ayatana AppIndicator (StatusNotifierItem). The icon image is written as a
// PNG into icon_dir, which the indicator reads by name. Build and use it on the GTK loop thread.
#include <filesystem>
#include <memory>

#include "platform/tray.hpp"

namespace zephlin::platform {

class AyatanaTray final : public Tray {
 public:
  explicit AyatanaTray(std::filesystem::path icon_dir);
  ~AyatanaTray() override;

  util::Status create(TrayIconSpec spec) override;
  bool exists() override;
  util::Status set_menu(std::vector<MenuItem> menu) override;
  util::Status set_icon(std::optional<RgbaImage> icon) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zephlin::platform

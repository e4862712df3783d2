#pragma once
// The Linux autostart: an XDG autostart entry.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.hpp"

namespace zephlin::platform {

// An XDG autostart entry <config home>/autostart/cloud.zephlin.desktop.desktop that runs
// `executable` with `args`. It counts as enabled only when it runs exactly that command and the
// desktop has not switched it off (Hidden=true, X-GNOME-Autostart-enabled=false), so a moved
// executable gets its entry rewritten by the next enable.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable,
               std::vector<std::string> args = {"--minimized"});

  // The Exec= value, quoted per the desktop-entry rules.
  std::string exec_line() const;
  std::string entry_text() const;

  util::Result<bool> is_enabled() override;
  util::Status enable() override;
  util::Status disable() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

}  // namespace zephlin::platform

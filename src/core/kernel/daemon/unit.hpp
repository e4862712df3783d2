#pragma once
// The daemon's system service: a systemd unit that runs this program in the daemon role as the
// installing user with only the network capabilities, sandboxed to write only its data folder, and a polkit rule that lets that user start,
// stop and enable it (never rewrite it). Installed and removed as root (through pkexec from the
// desktop program), started on demand by the user through systemctl. The unit runs copies of the
// program and its kernel in a folder only root can change, never the files of a user's folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "util/result.hpp"

namespace zephlin::platform {
class HttpClient;
class ProcessRunner;
struct ProcessOutput;
}  // namespace zephlin::platform
namespace zephlin::util {
class Sleeper;
}

namespace zephlin::daemon {

inline constexpr const char* kUnitName = "ZephlinCoreDaemon.service";

struct UnitServices {
  std::shared_ptr<platform::ProcessRunner> runner;
  std::shared_ptr<platform::HttpClient> http;
  util::Sleeper* sleeper = nullptr;
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::filesystem::path polkit_dir = "/etc/polkit-1/rules.d";
  // Where the program ("zephlin") and its kernel ("vendor/sing-box/zephlin-core") are copied.
  std::filesystem::path install_root = "/usr/local/lib/zephlin";
  // The owner of a data folder, and a uid's login name (the system's by default).
  std::function<std::optional<uid_t>(const std::filesystem::path&)> owner_of;
  std::function<std::optional<std::string>(uid_t)> user_name;
  std::function<uid_t()> own_uid;
};

// systemd's quoting of one argument of ExecStart (or, without variable expansion, of a path setting);
// nothing for a text it cannot carry (a line break).
std::optional<std::string> unit_quote(const std::string& text, bool expands_variables = true);
// The unit and the polkit rule for this executable, data folder and user.
util::Result<std::string> unit_text(const std::filesystem::path& exe, const std::filesystem::path& data_dir,
                                    const std::string& user);
std::string polkit_rule_text(const std::string& user);
// Standard error, else standard output, trimmed and cut to 200 characters; else "exit=Some(N)".
std::string command_output_summary(const platform::ProcessOutput& out);

class Unit {
 public:
  explicit Unit(UnitServices services);

  // The unit is known to systemd.
  bool task_exists();
  // systemctl says it is disabled.
  bool is_disabled();
  // The installed unit file is the one this folder and user would get, and the installed copies are
  // this executable and its kernel.
  bool unit_current(const std::filesystem::path& exe, const std::filesystem::path& data_dir);
  // The program the unit runs.
  std::filesystem::path installed_exe() const { return s_.install_root / "zephlin"; }

  // As root ("--install-core-daemon"): copies the program and its kernel into the install root,
  // writes the unit and the rule for the owner of the data folder; `disabled` leaves it not enabled.
  // A current unit only gets its rule written again.
  util::Status install(const std::filesystem::path& exe, const std::filesystem::path& data_dir, bool disabled);
  // As root ("--uninstall-core-daemon"): asks a daemon of root's own to stop and exit (a user's
  // daemon takes no request from root; `disable --now` ends it), then removes both files.
  util::Status uninstall(const std::filesystem::path& data_dir);
  // From the desktop program: the installer role through pkexec, then enable, start and wait.
  util::Status install_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir);
  util::Status uninstall_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir);
  // Makes the daemon answer: enables a disabled unit, starts it, waits up to 50 polls.
  util::Status ensure_running(const std::filesystem::path& data_dir);

 private:
  util::Result<platform::ProcessOutput> systemctl(std::initializer_list<const char*> args);
  bool unit_file_is(const std::string& text);
  util::Status install_files(const std::filesystem::path& exe);
  bool poll_alive(const std::filesystem::path& data_dir, int attempts);
  util::Result<std::string> user_for(const std::filesystem::path& data_dir, bool as_root);

  UnitServices s_;
};

}  // namespace zephlin::daemon

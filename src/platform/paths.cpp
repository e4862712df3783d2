/*
 * Works out the program's file locations from the environment lookup, /proc and the user database,
 * and creates nothing on disk. The XDG lookups share one chain: an absolute variable wins, then
 * home_dir plus a fixed subfolder, and app_data_dir puts kAppId under the data folder. runtime_dir
 * has no such fallback.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_calls.hpp"

namespace zephlin::platform {
namespace fs = std::filesystem;

util::Result<fs::path> own_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return util::err("/proc/self/exe: " + os_error_text(ec.value()));
  return p;
}

std::optional<fs::path> home_dir(const EnvLookup& env) {
  if (auto h = env_non_empty(env, "HOME")) return fs::path(*h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the uid has no entry and then leaves found null, so both are
  // tested. pw_dir points into buf, so the path must be copied out before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

namespace {
std::optional<fs::path> absolute_env(const EnvLookup& env, std::string_view name) {
  auto v = env_non_empty(env, name);
  // A relative value counts as unset, which sends xdg_home on to its fallback.
  if (!v || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> xdg_home(const EnvLookup& env, std::string_view var, const char* fallback) {
  if (auto p = absolute_env(env, var)) return p;
  if (auto h = home_dir(env)) return *h / fallback;
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> xdg_data_home(const EnvLookup& env) { return xdg_home(env, "XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> xdg_config_home(const EnvLookup& env) { return xdg_home(env, "XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> runtime_dir(const EnvLookup& env) { return absolute_env(env, "XDG_RUNTIME_DIR"); }

util::Result<fs::path> app_data_dir(const EnvLookup& env) {
  auto base = xdg_data_home(env);
  if (!base) return util::err("no home folder: neither XDG_DATA_HOME nor HOME is set");
  return *base / kAppId;
}

fs::path kernel_path(const EnvLookup& env, const fs::path& own_exe) {
  if (auto k = env_non_empty(env, "ZEPHLIN_KERNEL")) return fs::path(*k);
  return own_exe.parent_path() / "vendor" / "sing-box" / "zephlin-core";
}

std::optional<std::filesystem::path> planted_link(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator top(data_dir, ec), end; !ec && top != end; top.increment(ec)) {
    // symlink_status describes the entry itself; status would follow a link to a folder and hide
    // that it is one.
    const fs::file_status st = top->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(st)) {
      // A link at the top is a file's or a folder's: the folder's counts.
      if (fs::is_directory(fs::status(top->path(), ec))) return top->path();
      // A dangling link leaves ec set by status(), but the loop's increment(ec) overwrites it, so
      // the scan goes on.
      continue;
    }
    if (!fs::is_directory(st)) continue;
    // The iterator does not follow links into folders: each is seen as the link it is.
    for (fs::recursive_directory_iterator in(top->path(), fs::directory_options::skip_permission_denied, ec), stop;
         !ec && in != stop; in.increment(ec))
      if (in->is_symlink(ec)) return in->path();
  }
  return std::nullopt;
}

}  // namespace zephlin::platform

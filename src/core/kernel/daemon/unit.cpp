/*
 * Installs, starts and removes the daemon as a systemd service. The desktop program calls
 * install_from_app or uninstall_from_app, which run the program again through pkexec when
 * administrator rights are needed; install and uninstall do the work on the system folders. The
 * unit runs copies of the program and its kernel under the install root, and unit_text is both
 * what gets written and what an existing unit is compared with, so a change to that text makes
 * installed units count as outdated. Success of a start is judged by the daemon answering on its
 * socket, not by systemctl alone.
 */
#include "core/kernel/daemon/unit.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/kernel/daemon/client.hpp"
#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_state.hpp"
#include "core/kernel/daemon/elevation.hpp"
#include "platform/process_runner.hpp"
#include "platform/os_calls.hpp"
#include "util/sleeper.hpp"
#include "util/store_file.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::daemon {
namespace {
using std::chrono::milliseconds;

std::string trimmed(std::string_view s) {
  // The set includes the newline that systemctl puts after its answers, without which comparisons
  // such as with "loaded" would fail.
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Login names as useradd takes them; anything else never reaches the unit or the rule.
bool plain_user_name(const std::string& n) {
  // A leading dash is refused although dashes are allowed further on, so a name cannot look like
  // an option.
  if (n.empty() || n.size() > 32 || n.front() == '-') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

std::optional<uid_t> system_owner_of(const std::filesystem::path& p) {
  struct stat st {};
  // stat follows links, so this is the owner of the folder itself, not of a link to it. A failure
  // leaves errno set for the message in user_for.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<std::string> system_user_name(uid_t uid) {
  passwd pw{};
  passwd* got = nullptr;
  char buf[4096];
  // A user without an entry is reported as success with a null result, so both must be checked. An
  // entry that does not fit the buffer also gives no name.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &got) != 0 || !got) return std::nullopt;
  return std::string(got->pw_name);
}

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  // When both sizes fail, file_size returns the same value for each and they would look equal; the
  // two error codes rule that out. Any file that is missing or unreadable counts as different.
  std::error_code ea, eb;
  // Sizes first: two program files are read whole only when they may be the same.
  if (std::filesystem::file_size(a, ea) != std::filesystem::file_size(b, eb) || ea || eb) return false;
  bool missing_a = false, missing_b = false;
  auto x = platform::read_file(a, &missing_a);
  auto y = platform::read_file(b, &missing_b);
  return x.ok() && y.ok() && !missing_a && !missing_b && *x == *y;
}

// A folder the installer may put files in: a real folder of this process's user (root when it
// installs), which no one else can write.
util::Status own_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return util::err("创建安装目录失败: " + dir.string() + ": " + platform::os_error_text(errno));
  struct stat st {};
  // lstat and not stat, so that a link to a folder shows up as a link and is refused by the next
  // check.
  if (::lstat(dir.c_str(), &st) != 0) return util::err(dir.string() + ": " + platform::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return util::err("安装目录是链接或不属于安装者，拒绝使用: " + dir.string());
  // mkdir's mode is cut down by the umask: under 077 a new folder would be 0700 and the daemon's
  // user could not reach the program in it. This puts 0755 back, also on a folder that was there
  // before.
  if ((st.st_mode & 07777) != 0755 && ::chmod(dir.c_str(), 0755) != 0)
    return util::err(dir.string() + ": " + platform::os_error_text(errno));
  return {};
}

// The folders above the install root: none may be changed by anyone but root or the installer
// (a world-writable one only with the sticky bit, as /tmp).
util::Status safe_parents(const std::filesystem::path& root) {
  // Walks up from the parent to the root. Folders that do not exist yet are passed over;
  // install_files creates them afterwards.
  for (auto p = root.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
      // 022 is the write bit of group and others: 0775 and 0777 are refused, 1777 passes because
      // of its sticky bit, and 0755 has neither write bit.
      const bool shared = (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
      if (!owner_ok || shared) return util::err("安装目录的上级目录可被他人修改，拒绝安装: " + p.string());
    }
    // The parent of "/" is "/" again, so without this the loop would not end.
    if (p == p.root_path()) break;
  }
  return {};
}

// Written beside the old copy, executable from its creation, then renamed over it: a running daemon
// keeps its own program until it restarts.
util::Status copy_program(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return util::err("读取 " + from.string() + " 失败: " + platform::os_error_text(errno));
  // Kept apart from the returned status, since write_streamed's result alone does not tell whether
  // reading the source or writing the copy went wrong.
  int read_error = 0;
  auto copy = [&](std::string& text, const util::store_file::Spill& spill) -> util::Status {
    char buf[65536];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        // A signal interrupted the read before any data came; nothing is lost and the read is
        // simply repeated.
        if (errno == EINTR) continue;
        read_error = errno;
        return util::err(platform::os_error_text(read_error));
      }
      text.append(buf, static_cast<std::size_t>(n));
      spill(text);
    }
    return {};
  };
  auto st = util::store_file::write_streamed(to, copy, 0755);
  ::close(in);
  if (read_error != 0) return util::err("读取 " + from.string() + " 失败: " + platform::os_error_text(read_error));
  if (!st.ok()) return util::err("写入 " + to.string() + " 失败: " + st.error());
  return {};
}

}  // namespace

// Puts a value in double quotes for a unit file: a%b becomes "a%%b", and a quote or backslash gets
// a backslash before it. A line break or NUL gives no result, because the setting would end there
// and the rest be read as another line.
std::optional<std::string> unit_quote(const std::string& text, bool expands_variables) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');                        // specifiers
    if (c == '$' && expands_variables) out.push_back('$');  // variable expansion, ExecStart only
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

util::Result<std::string> unit_text(const std::filesystem::path& exe, const std::filesystem::path& data_dir,
                                    const std::string& user) {
  // The unit does not run in the caller's working directory, so the folder must be absolute.
  // Normalizing also gives one spelling for one path: /home/u/./data becomes /home/u/data, and the
  // text comparison in unit_file_is still matches.
  const std::string folder = std::filesystem::absolute(data_dir).lexically_normal().string();
  auto e = unit_quote(exe.string());
  auto d = unit_quote(folder);
  // ReadWritePaths does not expand variables, so a doubled dollar sign would name a different
  // folder there.
  auto writable = unit_quote(folder, false);
  if (!e || !d || !writable || !exe.is_absolute()) return util::err("路径无法写入服务单元: " + exe.string());
  // The name goes into the User line without quoting, so only names that pass the check may get
  // this far.
  if (!plain_user_name(user)) return util::err("无法解析当前用户");
  const char* caps = "CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE";
  std::string t;
  t += "[Unit]\n";
  t += "Description=Zephlin core daemon\n";
  t += "After=network.target\n\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += "User=" + user + "\n";
  t += "ExecStart=" + *e + " --core-daemon --data-dir " + *d + "\n";
  // The service runs as an ordinary user, so the capabilities it needs for TUN must be ambient to
  // reach the program. The bounding set below keeps it and its children from gaining others.
  t += std::string("AmbientCapabilities=") + caps + "\n";
  t += std::string("CapabilityBoundingSet=") + caps + "\n";
  t += "NoNewPrivileges=yes\n";
  // The whole system and every home folder read-only but the data folder; a /tmp of its own; only
  // the address families a TUN kernel uses (routes and rules go over netlink); of the devices only
  // the pseudo ones and /dev/net/tun, which the TUN inbound opens.
  t += "ProtectSystem=strict\n";
  t += "ProtectHome=read-only\n";
  t += "ReadWritePaths=" + *writable + "\n";
  t += "PrivateTmp=yes\n";
  t += "DevicePolicy=closed\n";
  t += "DeviceAllow=/dev/net/tun rw\n";
  t += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  // An exit with code 0, as after "/shutdown", leaves the service stopped. Code 2 from a failed
  // start-up or 101 from fatal() makes systemd start it again after two seconds.
  t += "Restart=on-failure\n";
  t += "RestartSec=2\n\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// The name is put into the script's strings as it stands, without escaping, so callers must pass
// one that plain_user_name accepts, as user_for makes sure.
std::string polkit_rule_text(const std::string& user) {
  std::string u = std::string("\"") + kUnitName + "\"";
  std::string n = "\"" + user + "\"";
  std::string t;
  t += "// Lets " + user + " start, stop and enable " + kUnitName + "; the unit file itself stays root's.\n";
  t += "polkit.addRule(function(action, subject) {\n";
  // NOT_HANDLED leaves the decision to the other rules and the system's defaults, so other users
  // and other units are not affected by this one.
  t += "  if (subject.user !== " + n + " || action.lookup(\"unit\") !== " + u + ") return polkit.Result.NOT_HANDLED;\n";
  t += "  var verb = action.lookup(\"verb\");\n";
  t += "  if (action.id === \"org.freedesktop.systemd1.manage-units\" &&\n";
  t += "      (verb === \"start\" || verb === \"stop\" || verb === \"restart\")) return polkit.Result.YES;\n";
  t += "  if (action.id === \"org.freedesktop.systemd1.manage-unit-files\" && verb === \"enable\") return polkit.Result.YES;\n";
  t += "  return polkit.Result.NOT_HANDLED;\n";
  t += "});\n";
  return t;
}

// Prefers stderr, then stdout, then the bare exit code, so the message built from it is never
// empty.
std::string command_output_summary(const platform::ProcessOutput& out) {
  std::string text = trimmed(util::text::utf8_lossy(out.stderr));
  if (text.empty()) text = trimmed(util::text::utf8_lossy(out.stdout));
  if (text.empty()) return "exit=Some(" + std::to_string(out.exit_code) + ")";
  // 200 characters, not bytes: cut only before a lead byte.
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The loop stops at the
    // first byte of character 201, so 300 two-byte characters are cut to 400 bytes with none
    // split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == 200) break;
      ++chars;
    }
  }
  return text.substr(0, i);
}

// Fills in the real system lookups for whichever of these three were not supplied. The runner,
// HTTP client and sleeper have no such default and are used without a check, so they must be set.
Unit::Unit(UnitServices services) : s_(std::move(services)) {
  if (!s_.owner_of) s_.owner_of = system_owner_of;
  if (!s_.user_name) s_.user_name = system_user_name;
  if (!s_.own_uid) s_.own_uid = [] { return ::geteuid(); };
}

util::Result<platform::ProcessOutput> Unit::systemctl(std::initializer_list<const char*> args) {
  std::vector<std::string> argv{"systemctl"};
  for (const char* a : args) argv.emplace_back(a);
  platform::RunOptions o;
  // Bounds each call, so a systemctl that hangs cannot block the caller for good.
  o.timeout = std::chrono::seconds(30);
  return s_.runner->run(argv, o);
}

bool Unit::task_exists() {
  auto out = systemctl({"show", "--property=LoadState", "--value", kUnitName});
  // systemctl show also succeeds for an unknown unit and then prints "not-found", so the word must
  // be compared and not just the exit code.
  return out.ok() && out->exit_code == 0 && trimmed(out->stdout) == "loaded";
}

bool Unit::is_disabled() {
  auto out = systemctl({"is-enabled", kUnitName});
  // The exit code is left out on purpose: is-enabled ends with a non-zero code for a disabled
  // unit, the very case looked for.
  return out.ok() && trimmed(out->stdout) == "disabled";
}

bool Unit::unit_file_is(const std::string& text) {
  bool missing = false;
  auto have = platform::read_file(s_.unit_dir / kUnitName, &missing);
  // A missing or unreadable unit file counts as different, which leads to writing it again.
  return have.ok() && !missing && *have == text;
}

// Tells whether an installation would change anything: the unit text, the program and its kernel
// must all match. The cheap text comparison comes first, so the binaries are read only when it
// holds.
bool Unit::unit_current(const std::filesystem::path& exe, const std::filesystem::path& data_dir) {
  auto user = user_for(data_dir, false);
  if (!user.ok()) return false;
  auto want = unit_text(installed_exe(), data_dir, *user);
  return want.ok() && unit_file_is(*want) && same_bytes(exe, installed_exe()) &&
         same_bytes(kernel_binary(exe), kernel_binary(installed_exe()));
}

util::Status Unit::install_files(const std::filesystem::path& exe) {
  const auto& root = s_.install_root;
  // safe_parents walks up the path to the root, and the unit text needs an absolute program path.
  if (!root.is_absolute()) return util::err("安装目录必须是绝对路径: " + root.string());
  const auto kernel = kernel_binary(exe);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) return util::err("未找到程序: " + exe.string());
  if (!std::filesystem::is_regular_file(kernel, ec)) return util::err("未找到内核: " + kernel.string());
  // The checks come before the first change on disk, and the existing parents are looked at before
  // missing ones are made below them.
  if (auto st = safe_parents(root); !st.ok()) return st;
  if (auto st = platform::make_dirs(root.parent_path(), 0755); !st.ok()) return util::err("创建安装目录失败: " + st.error());
  // Outermost first, as own_folder makes just one level at a time.
  for (const auto& dir : {root, root / "vendor", root / "vendor" / "sing-box"})
    if (auto st = own_folder(dir); !st.ok()) return st;
  // The kernel first: a unit already pointing here never runs a new program beside an old kernel.
  if (auto st = copy_program(kernel, kernel_binary(installed_exe())); !st.ok()) return st;
  return copy_program(exe, installed_exe());
}

util::Result<std::string> Unit::user_for(const std::filesystem::path& data_dir, bool as_root) {
  // As root the unit is for whoever owns the data folder; the desktop program is that user itself.
  std::optional<uid_t> uid = as_root ? s_.owner_of(data_dir) : std::optional<uid_t>(s_.own_uid());
  if (!uid) return util::err("获取当前用户失败: " + platform::os_error_text(errno));
  auto name = s_.user_name(*uid);
  if (!name || !plain_user_name(*name)) return util::err("无法解析当前用户");
  return *name;
}

// Meant to run as root. User and unit text are worked out before any file is copied, so a bad name
// or path leaves the system as it was.
util::Status Unit::install(const std::filesystem::path& exe, const std::filesystem::path& data_dir, bool disabled) {
  auto user = user_for(data_dir, true);
  if (!user.ok()) return std::move(user).take_error();
  auto text = unit_text(installed_exe(), data_dir, *user);
  if (!text.ok()) return std::move(text).take_error();
  if (auto st = install_files(exe); !st.ok()) return st;
  const auto rule_path = s_.polkit_dir / "50-zephlin-core-daemon.rules";
  // With the same unit in place, only the rule is renewed; reload and enable are skipped, so a
  // unit the user has disabled stays disabled.
  if (unit_file_is(*text)) {
    if (auto st = util::store_file::write_bytes(rule_path, polkit_rule_text(*user), 0644); !st.ok())
      return util::err("写入授权规则失败: " + st.error());
    return {};
  }
  if (auto st = util::store_file::write_bytes(s_.unit_dir / kUnitName, *text, 0644); !st.ok())
    return util::err("写入服务单元失败: " + st.error());
  if (auto st = util::store_file::write_bytes(rule_path, polkit_rule_text(*user), 0644); !st.ok())
    return util::err("写入授权规则失败: " + st.error());
  // systemd must read the new unit file before it can act on it, so the reload has to precede
  // enable.
  auto reload = systemctl({"daemon-reload"});
  if (!reload.ok() || reload->exit_code != 0) return util::err("服务单元注册失败");
  if (!disabled) {
    auto en = systemctl({"enable", kUnitName});
    if (!en.ok() || en->exit_code != 0) return util::err("服务单元注册失败");
  }
  return {};
}

// Asks the daemon to stop by itself first and ignores the answers, since it may not be running at
// all.
util::Status Unit::uninstall(const std::filesystem::path& data_dir) {
  (void)post(*s_.http, data_dir, "/stop", util::Json::object());
  (void)post(*s_.http, data_dir, "/shutdown", util::Json::object());
  // Waits at most 25 times 200 ms, about 5 seconds, then goes on; disable --now below stops a
  // daemon that is still there.
  for (int i = 0; i < 25 && is_alive(*s_.http, data_dir); ++i) s_.sleeper->sleep(milliseconds(200));
  if (!task_exists()) return {};
  auto off = systemctl({"disable", "--now", kUnitName});
  // Only a systemctl that could not be run ends the removal. A non-zero exit code does not, so the
  // files are still taken away.
  if (!off.ok()) return util::err("停用服务单元失败: " + off.error());
  std::error_code ec;
  std::filesystem::remove(s_.unit_dir / kUnitName, ec);
  // A unit file that is already gone is not an error for remove, so an interrupted removal does
  // not fail here. Failures to remove the files after it are ignored.
  if (ec) return util::err("服务单元注销失败: " + ec.message());
  std::filesystem::remove(s_.polkit_dir / "50-zephlin-core-daemon.rules", ec);
  // The copies go last, once nothing runs them; folders that hold anything else stay.
  std::filesystem::remove(installed_exe(), ec);
  std::filesystem::remove(kernel_binary(installed_exe()), ec);
  // Innermost first, because remove only deletes an empty folder and fails on any other.
  for (const auto& dir : {s_.install_root / "vendor" / "sing-box", s_.install_root / "vendor", s_.install_root})
    std::filesystem::remove(dir, ec);
  // Done after the unit file is gone, so that systemd drops the unit it still has in memory.
  auto reload = systemctl({"daemon-reload"});
  if (!reload.ok() || reload->exit_code != 0) return util::err("服务单元注销失败");
  return {};
}

bool Unit::poll_alive(const std::filesystem::path& data_dir, int attempts) {
  for (int i = 0; i < attempts; ++i) {
    // Sleeps before each look, as the callers have only just asked for the start. 50 attempts give
    // the daemon at least 10 seconds.
    s_.sleeper->sleep(milliseconds(200));
    if (is_alive(*s_.http, data_dir)) return true;
  }
  return false;
}

// Runs as the desktop user and blocks through the consent prompt and the wait for the daemon.
util::Status Unit::install_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir) {
  // The folders the unit will be given are the user's own, made now: as root the installer makes none.
  if (auto st = check_own_folders(data_dir); !st.ok()) return st;
  if (auto user = user_for(data_dir, false); !user.ok()) return std::move(user).take_error();
  // An installation that is up to date and can be started needs no prompt. When it cannot be
  // started, the elevated installation is run even though the files match.
  if (unit_current(exe, data_dir) && ensure_running(data_dir).ok()) return {};
  // pkexec starts the program in another working directory, where a relative path would point
  // elsewhere.
  auto abs = std::filesystem::absolute(data_dir).lexically_normal();
  if (auto st = run_elevated(*s_.runner, {exe.string(), "--install-core-daemon", "--data-dir", abs.string()});
      !st.ok())
    return st;
  // Judged by the daemon answering below, however systemctl went.
  (void)systemctl({"--no-ask-password", "enable", kUnitName});
  (void)systemctl({"--no-ask-password", "start", kUnitName});
  if (poll_alive(data_dir, 50)) return {};
  return util::err("内核服务已注册但未能启动，请重试");
}

util::Status Unit::uninstall_from_app(const std::filesystem::path& exe, const std::filesystem::path& data_dir) {
  (void)post(*s_.http, data_dir, "/stop", util::Json::object());
  (void)post(*s_.http, data_dir, "/shutdown", util::Json::object());
  // Without a registered unit there is nothing that needs administrator rights, so no prompt
  // appears.
  if (!task_exists()) return {};
  auto abs = std::filesystem::absolute(data_dir).lexically_normal();
  return run_elevated(*s_.runner, {exe.string(), "--uninstall-core-daemon", "--data-dir", abs.string()});
}

util::Status Unit::ensure_running(const std::filesystem::path& data_dir) {
  // A daemon that already answers is enough, whatever started it; systemctl is then not called at
  // all.
  if (is_alive(*s_.http, data_dir)) return {};
  if (!task_exists()) return util::err("内核服务未安装");
  // A disabled unit is enabled so that it comes up at boot too. Unlike a disabled task, it can still
  // be started: a failed enable only counts when the start fails as well.
  std::optional<std::string> not_enabled;
  if (is_disabled()) {
    auto en = systemctl({"--no-ask-password", "enable", kUnitName});
    // The state is asked again instead of trusting the exit code of enable. The text kept here is
    // only used if the start fails too.
    if (is_disabled()) not_enabled = en.ok() ? command_output_summary(*en) : en.error();
  }
  auto start = systemctl({"--no-ask-password", "start", kUnitName});
  if (not_enabled && (!start.ok() || start->exit_code != 0))
    return util::err("内核服务被禁用且启用失败（" + *not_enabled + "），请在设置中重新授权");
  if (!start.ok()) return util::err("启动内核服务任务失败: " + start.error());
  if (start->exit_code != 0) return util::err("内核服务任务启动失败: " + command_output_summary(*start));
  // For a Type=simple unit, start succeeds once the process has been launched, even if it ends
  // right away, so only an answer on the socket counts.
  if (poll_alive(data_dir, 50)) return {};
  return util::err("内核服务启动后未响应（任务已触发，守护进程可能闪退）");
}

}  // namespace zephlin::daemon

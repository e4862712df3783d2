/*
 * Turns start at login on and off through a desktop entry in the autostart directory under the
 * config home. enable() writes the entry, disable() removes it, and is_enabled() reads it back and
 * compares its Exec value with the one exec_line() builds now, so an entry for another program
 * path or other arguments counts as off.
 */
#include "platform/linux/xdg_autostart.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/paths.hpp"
#include "platform/os_calls.hpp"
#include "util/store_file.hpp"

namespace zephlin::platform {
namespace fs = std::filesystem;

namespace {

// One Exec argument: quoted whenever it holds a reserved character, with the quoting escapes;
// "%" is doubled because Exec gives it the meaning of a field code.
std::string quote_exec_arg(const std::string& arg, bool force = false) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = force || arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    // A percent sign alone does not cause quoting: 50% becomes 50%% without quotes.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// The string-value escapes of desktop entries, applied on top of the Exec quoting.
std::string escape_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Dropping a trailing carriage return lets lines that end in CRLF compare equal.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

XdgAutostart::XdgAutostart(fs::path config_home, fs::path executable, std::vector<std::string> args)
    : entry_(config_home / "autostart" / (std::string(kAppId) + ".desktop")),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

std::string XdgAutostart::exec_line() const {
  // The program path is always quoted, arguments only where needed.
  std::string line = quote_exec_arg(executable_.string(), true);
  for (const auto& a : args_) line += " " + quote_exec_arg(a);
  // Escaping comes last because a reader undoes it first: the argument $5 becomes "\$5" by quoting
  // and "\\$5" here.
  return escape_value(line);
}

std::string XdgAutostart::entry_text() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zephlin\n"
         "Exec=" + exec_line() + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

util::Result<bool> XdgAutostart::is_enabled() {
  bool missing = false;
  auto text = read_file(entry_, &missing);
  if (!text) return std::move(text).take_error();
  // No entry simply means off; other read failures are reported above.
  if (missing) return false;
  const std::string want = exec_line();
  bool in_main_group = false, exec_matches = false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line = trim(rest.substr(0, nl));
    // The last line may lack a newline; then the whole rest is consumed and the loop ends.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Keys of other groups, such as a desktop action with its own Exec, must not decide the
      // answer.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    // Both sides are compared in escaped form, as stored. The scan goes on because a later Hidden
    // or X-GNOME-Autostart-enabled line can still turn the entry off; of several Exec lines the
    // last one decides.
    if (key == "Exec") exec_matches = value == want;
    else if (key == "Hidden" && value == "true") return false;
    else if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return exec_matches;
}

util::Status XdgAutostart::enable() {
  // The session starts the entry from its own working directory, so a relative path would not
  // reliably lead to this program.
  if (executable_.empty() || !executable_.is_absolute())
    return util::err("the program's path is not absolute: " + executable_.string());
  if (auto st = make_dirs(entry_.parent_path(), 0700); !st) return st;
  // Readable by the desktop's session tools; it holds nothing private.
  auto written = util::store_file::write(entry_, entry_text(), 0644);
  if (!written) return util::err(entry_.string() + ": " + written.error());
  return written;
}

util::Status XdgAutostart::disable() {
  // An entry that is already gone counts as success, so disabling twice is fine.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return util::err(entry_.string() + ": " + os_error_text(errno));
  return util::Status::success();
}

}  // namespace zephlin::platform

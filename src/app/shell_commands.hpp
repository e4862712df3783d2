#pragma once
// The shell's own commands a page of window "main" may send ("plugin:<plugin>|<command>"): the
// permitted set, and what each does in this program's one frameless window.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::app {

// What the commands reach of the window and the page's listeners.
struct ShellCommandContext {
  std::function<util::Result<bool>()> is_maximized;
  std::function<util::Result<bool>()> is_visible;
  std::function<void()> toggle_maximize;
  // "plugin:event|listen" / "unlisten": the answer text.
  std::function<std::string(const std::string& key, const util::Json& args)> listeners;
  // An event to the page (and the program's own listeners).
  std::function<void(const std::string& event, const util::OJson& payload)> emit;
  int width = 1280;
  int height = 820;
  // The web view toolkit's version ("plugin:app|webkitgtk_version").
  std::string toolkit_version;
};

// Every permitted key, in the plugins' order.
const std::vector<std::string>& permitted_shell_keys();
bool is_permitted_shell_key(const std::string& key);
// The answer ({"ok": VALUE} or {"err": TEXT}) of a permitted key.
std::string run_shell_command(const std::string& key, const util::Json& args, const ShellCommandContext& c);

}  // namespace zephlin::app

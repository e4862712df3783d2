/*
 * Answers the page's shell calls with ready JSON text. The permitted keys are built once into a
 * sorted list that is_permitted_shell_key searches; run_shell_command then cuts a key at its bar
 * and picks a branch by plugin. The window and the listeners are reached only through the
 * callbacks in the context, while many other answers are fixed values. run_shell_command does not
 * look the key up itself, so the caller has to check it first.
 */
#include "app/shell_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/paths.hpp"
#include "util/json_member.hpp"

namespace zephlin::app {
namespace {

using util::Json;
using util::OJson;

constexpr const char* kVersion = "1.0.8";

// The value is dumped first and spliced into the wrapper, so an empty OJson answers {"ok":null}.
std::string ok(const OJson& v) { return "{\"ok\":" + util::dump_compact(v) + "}"; }
// The text goes through a JSON object so that quotes and control characters in it are escaped.
std::string err(const std::string& text) {
  OJson o = OJson::object();
  o["err"] = text;
  return util::dump_compact(o);
}

std::string text_arg(const Json& args, const char* key) { return util::text_member_or(args, key); }

// A failed window query becomes an err answer with its own text, never a plain false.
std::string flag(const util::Result<bool>& r) { return r.ok() ? ok(OJson(*r)) : err(r.error()); }

OJson size(int w, int h) { return OJson{{"width", w}, {"height", h}}; }
OJson origin() { return OJson{{"x", 0}, {"y", 0}}; }

// The path plugin's text functions, on "/" paths.
std::string path_call(const std::string& cmd, const Json& args) {
  namespace fs = std::filesystem;
  const fs::path p = text_arg(args, "path");
  if (cmd == "basename") {
    std::string base = p.filename().string();
    const std::string ext = text_arg(args, "ext");
    // The strict > keeps a name that is nothing but the extension: ".txt" with ext ".txt" stays
    // ".txt", while "a.txt" becomes "a". The ext is matched as given, so "txt" without its dot
    // leaves "a.".
    if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0)
      base.resize(base.size() - ext.size());
    return ok(OJson(base));
  }
  if (cmd == "dirname") return ok(OJson(p.parent_path().string()));
  if (cmd == "extname") {
    const std::string e = p.extension().string();
    // A leading dot alone makes no extension, so ".profile" ends here, while "a.tar.gz" has ".gz"
    // and answers "gz".
    if (e.empty()) return err("路径没有扩展名");
    return ok(OJson(e.substr(1)));
  }
  if (cmd == "is_absolute") return ok(OJson(p.is_absolute()));
  if (cmd == "normalize") return ok(OJson(p.lexically_normal().string()));
  if (cmd == "join" || cmd == "resolve") {
    fs::path out;
    // Arguments that are no object give end(), so the loop is skipped and out stays empty. Entries
    // that are not text are passed over. An absolute part replaces what came before it: "/a" then
    // "/b" gives "/b".
    auto parts = args.is_object() ? args.find("paths") : args.end();
    if (parts != args.end() && parts->is_array())
      for (const auto& x : *parts)
        if (x.is_string()) out /= x.get<std::string>();
    // An empty list also ends here for resolve, since an empty path is not absolute; join answers
    // it with an empty text.
    if (cmd == "resolve" && !out.is_absolute()) return err("此窗口没有工作目录，只能解析绝对路径");
    return ok(OJson(out.lexically_normal().string()));
  }
  // resolve_directory: the page is told no folder of the machine.
  return err("此窗口不向页面提供本机目录");
}

// Keyed by plugin, not by command: one reason serves all of a plugin's commands.
const std::map<std::string, std::string>& refusals() {
  // Permitted to the page, but the tray, the menus and the images are the program's own here.
  static const std::map<std::string, std::string> m = {
      {"image", "此窗口不处理页面提供的图片"},
      {"menu", "此窗口没有页面可建的菜单：右键菜单已关闭，托盘菜单由程序自身维护"},
      {"tray", "托盘由程序自身维护，页面不能改动"},
  };
  return m;
}

}  // namespace

// The table is flattened on the first call and kept for the life of the program, so the returned
// reference stays valid. A new command needs its name here and a branch in run_shell_command;
// without one it falls to its plugin's last answer.
const std::vector<std::string>& permitted_shell_keys() {
  static const std::vector<std::string> keys = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
                 "version", "webkitgtk_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                    "title"}},
    };
    std::vector<std::string> out;
    for (const auto& [plugin, commands] : table)
      for (const char* c : commands) out.push_back(std::string("plugin:") + plugin + "|" + c);
    // is_permitted_shell_key uses a binary search, which gives wrong answers on an unsorted list,
    // so the result must not hang on the order in which the table is written.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return keys;
}

bool is_permitted_shell_key(const std::string& key) {
  const auto& keys = permitted_shell_keys();
  return std::binary_search(keys.begin(), keys.end(), key);
}

std::string run_shell_command(const std::string& key, const Json& args, const ShellCommandContext& c) {
  const auto bar = key.find('|');
  // 7 is the length of "plugin:". In "plugin:path|join" the bar is at 11, so the plugin is the 4
  // characters from 7, "path", and the command is "join". A key without that prefix or bar would
  // be cut wrongly.
  const std::string plugin = key.substr(7, bar - 7), cmd = key.substr(bar + 1);
  if (plugin == "event") {
    // Listening needs the page's own bookkeeping, so the whole key and arguments are handed on and
    // the callback's text is the answer as it stands.
    if (cmd == "listen" || cmd == "unlisten") return c.listeners(key, args);
    const std::string event = text_arg(args, "event");
    if (event.empty()) return err("invalid args `event` for command `" + cmd + "`: a text is needed");
    // emit_to reaches the one window there is, "main", whatever the target names.
    auto payload = args.find("payload");
    // A missing payload is sent as null, so listeners still get the event.
    c.emit(event, payload != args.end() ? util::to_ordered(*payload) : OJson());
    return ok(OJson());
  }
  if (plugin == "app") {
    if (cmd == "name") return ok(OJson("Zephlin"));
    if (cmd == "version") return ok(OJson(kVersion));
    if (cmd == "identifier") return ok(OJson(platform::kAppId));
    if (cmd == "supports_multiple_windows") return ok(OJson(true));
    if (cmd == "webkitgtk_version") return ok(OJson(c.toolkit_version));
    // Not an installer's bundle; the app-wide listeners (a phone's back button) never fire here.
    return ok(OJson());
  }
  if (plugin == "path") return path_call(cmd, args);
  // Nothing in these commands hands out a resource id, so close has nothing to release.
  if (plugin == "resources") return ok(OJson());
  if (plugin == "webview") {
    if (cmd == "get_all_webviews") return ok(OJson::array({OJson{{"label", "main"}, {"windowLabel", "main"}}}));
    if (cmd == "webview_size") return ok(size(c.width, c.height));
    if (cmd == "webview_position") return ok(origin());
    // Of the permitted webview commands only internal_toggle_devtools gets this far.
    return err("此窗口没有开发者工具");
  }
  if (plugin == "window") {
    if (cmd == "internal_toggle_maximize") {
      // The callback returns nothing, so the answer is null whatever the window did.
      c.toggle_maximize();
      return ok(OJson());
    }
    if (cmd == "is_maximized") return flag(c.is_maximized());
    if (cmd == "is_visible") return flag(c.is_visible());
    // An error rather than a guessed true or false, because the context has no callback that could
    // tell.
    if (cmd == "is_minimized" || cmd == "is_focused") return err("此窗口不报告" + std::string(cmd == "is_focused" ? "焦点" : "最小化状态"));
    // Properties that hold for this window at all times; what can change, such as is_maximized, is
    // asked above.
    static const std::map<std::string, bool> fixed = {
        {"is_always_on_top", false}, {"is_closable", true}, {"is_decorated", false}, {"is_enabled", true},
        {"is_fullscreen", false}, {"is_maximizable", true}, {"is_minimizable", true},
        {"is_resizable", true}};
    if (auto f = fixed.find(cmd); f != fixed.end()) return ok(OJson(f->second));
    if (cmd == "title") return ok(OJson("Zephlin"));
    if (cmd == "get_all_windows") return ok(OJson::array({"main"}));
    if (cmd == "scale_factor") return ok(OJson(1.0));
    if (cmd == "inner_size" || cmd == "outer_size") return ok(size(c.width, c.height));
    if (cmd == "inner_position" || cmd == "outer_position" || cmd == "cursor_position") return ok(origin());
    // The theme follows the system; monitors and the phone-only names are not known to this window.
    return ok(OJson());
  }
  // The permitted image, menu and tray commands get their reason here. The ACL text is left for a
  // plugin that has neither a branch above nor an entry in refusals.
  auto r = refusals().find(plugin);
  return err(r != refusals().end() ? r->second : "Command " + key + " not allowed by ACL");
}

}  // namespace zephlin::app

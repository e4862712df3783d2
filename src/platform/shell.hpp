#pragma once
// The desktop shell: the event loop, the program's windows with their web views, and the page's
// message channel. Everything here runs on the loop's thread except post(), which any thread may call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

// How a window is built. The page is a path of the embedded front end ("index.html").
struct WindowSpec {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Zephlin";
  int width = 1280;
  int height = 820;
  bool decorations = false;
  bool visible = false;
  bool resizable = true;
};

// One answer of the embedded asset table to a request of the page.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using AssetHandler = std::function<AssetResponse(std::string_view path)>;

// A message the page posted: the window it came from, the address of the page that sent it, the text.
struct PageMessage {
  std::string label;
  std::string page_uri;
  std::string text;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The origin under which the embedded front end is served ("zephlin://app").
  virtual std::string app_origin() const = 0;
  // Set before the first window: answers every request of a page to the application origin.
  virtual void set_asset_handler(AssetHandler handler) = 0;
  // Set before the first window: messages of any window's page.
  virtual void set_message_handler(std::function<void(const PageMessage&)> handler) = 0;

  virtual bool has_window(const std::string& label) = 0;
  virtual util::Status create_window(const WindowSpec& spec) = 0;
  // Called on a close request of the system (which is always prevented: the window stays).
  virtual void set_close_handler(const std::string& label, std::function<void()> on_close) = 0;
  virtual util::Status show(const std::string& label) = 0;
  virtual util::Status hide(const std::string& label) = 0;
  // Removes the window and its web view without a close request.
  virtual util::Status destroy(const std::string& label) = 0;
  virtual util::Status minimize(const std::string& label) = 0;
  virtual util::Status unminimize(const std::string& label) = 0;
  virtual util::Status maximize(const std::string& label) = 0;
  virtual util::Status unmaximize(const std::string& label) = 0;
  virtual util::Result<bool> is_maximized(const std::string& label) = 0;
  virtual util::Result<bool> is_visible(const std::string& label) = 0;
  virtual util::Status set_focus(const std::string& label) = 0;
  // A native move with the mouse button that is down in the window's page.
  virtual util::Status start_drag(const std::string& label) = 0;
  // Runs script in the window's page; nothing when the window is gone.
  virtual void evaluate_script(const std::string& label, std::string script) = 0;

  // Runs fn on the loop's thread; safe from any thread. False when the loop has ended.
  virtual bool post(std::function<void()> fn) = 0;
  // Whether the caller runs on the loop's thread, where window work may run at once; safe from any thread.
  virtual bool on_loop_thread() const = 0;
  // Runs the loop until an exit goes through. The gate sees every exit request: the exit code the
  // program asked for, or none when the shell asks on its own (the last window went); it answers
  // whether the exit may happen. Returns the exit code.
  virtual int run(std::function<bool(std::optional<int> code)> exit_gate) = 0;
  // Asks to end the loop with this code (through the gate).
  virtual void request_exit(int code) = 0;
  // Called, on the loop's thread, when the display the shell draws on is gone (the display server
  // ended, the session is closing): the process ends right after it returns, so whatever must not
  // outlive the program is stopped in it.
  virtual void on_display_lost(std::function<void()> last_steps) { (void)last_steps; }
  // The web view toolkit and its version, as the page may ask for it; empty when unknown.
  virtual std::string toolkit_version() const { return {}; }
};

}  // namespace zephlin::platform

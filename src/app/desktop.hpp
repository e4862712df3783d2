#pragma once
// The desktop program: the setup hook, the exit gate, the main window and its close behaviour, the
// tray, and the page's calls into the command dispatch. Everything that touches the shell runs on
// the shell's loop thread; work that can block goes to the blocking pool.
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/state/services/app_handle.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/os_calls.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "util/json.hpp"

namespace zephlin::platform {
}
namespace zephlin::util {
class Executor;
}
namespace zephlin::background {
class WorkerSet;
}

namespace zephlin::app {

class AssetServer;

// Set once by quit_app, never cleared; while false every exit request without a code is refused.
extern std::atomic<bool> QUITTING;

// The exit gate: an exit request without a code is refused while QUITTING is false.
bool on_run_event(std::optional<int> exit_code);

// What the desktop program is built from; every member is required.
struct DesktopServices {
  platform::Shell* shell = nullptr;
  platform::Tray* tray = nullptr;
  std::optional<platform::RgbaImage> icon;
  std::vector<std::string> args;
  // Runs a job that may block (connect, quit steps, the tray's kernel reads) off the loop thread.
  std::function<void(std::function<void()>)> run_blocking;
  // Runs the page's calls one after another, in the order they came, off the loop thread, so that
  // no command can hold the window up. Empty: a thread of the program's own.
  std::function<void(std::function<void()>)> run_command;
};

// The window "main" as the program defines it.
platform::WindowSpec main_window_spec();

class Desktop final : public AppHandle, public DesktopControl {
 public:
  // Serves the page from assets; the state is built by setup_app.
  Desktop(DesktopServices services, AppServices app_services, const AssetServer& assets);
  ~Desktop() override;

  // Creates the window "main" hidden (open_start_window), runs the setup hook on the loop and runs the
  // loop with the exit gate. Returns the exit code.
  int run();
  // The window "main", hidden, unless started with --minimized: then no window (and no web process)
  // until it is first shown.
  void open_start_window();
  // The setup hook, in its fixed order.
  void setup_app();
  // A later launch: the window is unminimized, shown and focused; made again when it is gone.
  void on_second_instance();

  AppState* state() { return state_.get(); }

  // Close behaviour.
  std::string read_close_action();
  void close_decision();
  void hide_to_tray();
  void quit_app();
  void show_main_window();
  // Puts back the DNS and the system proxy this program set and stops its kernel, once, on every way
  // out (quit, a termination signal, the display going).
  void put_back_and_stop();

  // AppHandle: events go to the page and to every listener (the test bridge).
  void emit(std::string_view event, const util::OJson& payload) override;
  DesktopControl* desktop() override { return this; }
  using EventListener = std::function<void(const std::string& event, const std::string& payload_json)>;
  void add_event_listener(EventListener listener);

  // DesktopControl
  void window_minimize() override;
  void window_toggle_maximize() override;
  void window_start_drag() override;
  void window_close() override;
  void window_close_decision(const std::string& action, bool remember) override;

  // A page's message {"id", "cmd", "args"}; admitted only from the application origin.
  void on_page_message(const platform::PageMessage& message);
  // Dispatches one call on the command thread; answer gets {"ok": VALUE} or {"err": TEXT} as JSON text,
  // on whichever thread the command ends.
  // `window`: the label of the calling window; the shell's plugin commands are checked against it.
  void invoke(std::string cmd, util::Json args, std::function<void(std::string answer)> answer,
              const std::string& window = "main");
  // Called on the loop once the setup hook has run (the test bridge prints its address then).
  std::function<void()> on_ready;
  // Seen by the window test: each answer the page got.
  std::function<void(const std::string& cmd, const std::string& answer)> on_page_answer;

  // Tray.
  util::Status build_tray();
  void refresh_tray();
  void apply_tray_refresh(std::optional<util::Json> snapshot);
  void on_tray_menu_event(const std::string& id);
  void on_tray_icon_event(platform::TrayIconEvent event);
  void tray_toggle_connection();
  void tray_apply_default_preset(const std::string& id);
  void tray_select_proxy(const std::string& group, const std::string& member);

 private:
  // The two shell commands a page of window "main" may send: "plugin:event|listen" {event, handler}
  // answers the listener's id, "plugin:event|unlisten" {event, eventId} forgets it.
  std::string page_listener_call(const std::string& cmd, const util::Json& args);
  void attach_close_handler();
  void auto_connect_if_due();
  std::vector<platform::MenuItem> current_menu(const std::optional<util::Json>& snapshot);

  DesktopServices s_;
  AppServices app_services_;
  const AssetServer& assets_;
  std::unique_ptr<util::Executor> executor_;
  class CommandThread;
  std::unique_ptr<CommandThread> command_thread_;
  std::unique_ptr<AppState> state_;
  // After the state, so the loops end before it goes.
  std::unique_ptr<background::WorkerSet> workers_;
  bool tray_built_ = false;
  // Calls wait until the setup hook has built the state.
  std::mutex ready_m_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::mutex listeners_m_;
  std::mutex page_listeners_m_;
  std::int64_t next_page_listener_ = 1;
  std::vector<std::pair<std::int64_t, std::string>> page_listeners_;
  std::vector<EventListener> listeners_;
  // A window query answered on the loop's thread, whichever thread asks.
  util::Result<bool> on_loop(const std::function<util::Result<bool>()>& query);
  std::mutex way_out_m_;
  bool put_back_ = false;
  // The page's commands under way; when the last is answered, what their reads freed is given back
  // once it adds up (25,000 nodes' rows and lists leave tens of MB free in the heap).
  std::atomic<int> commands_in_flight_{0};
  platform::FreePagesReturn freed_by_commands_;
};

}  // namespace zephlin::app

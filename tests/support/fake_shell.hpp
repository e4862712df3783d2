#pragma once
// A desktop shell held in memory: windows are records, posted work waits in a queue that the test
// runs, and every operation is recorded in order ("show main", "destroy main", "exit 0").
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace zephlin::test {

class FakeShell final : public platform::Shell {
 public:
  struct Window {
    platform::WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    std::function<void()> on_close;
    std::vector<std::string> scripts;  // evaluated in its page, in order
  };

  std::string app_origin() const override { return "zephlin://app"; }
  void set_asset_handler(platform::AssetHandler h) override { assets = std::move(h); }
  void set_message_handler(std::function<void(const platform::PageMessage&)> h) override { on_message = std::move(h); }
  bool has_window(const std::string& label) override;
  util::Status create_window(const platform::WindowSpec& spec) override;
  void set_close_handler(const std::string& label, std::function<void()> on_close) override;
  util::Status show(const std::string& label) override;
  util::Status hide(const std::string& label) override;
  util::Status destroy(const std::string& label) override;
  util::Status minimize(const std::string& label) override;
  util::Status unminimize(const std::string& label) override;
  util::Status maximize(const std::string& label) override;
  util::Status unmaximize(const std::string& label) override;
  util::Result<bool> is_maximized(const std::string& label) override;
  util::Result<bool> is_visible(const std::string& label) override;
  util::Status set_focus(const std::string& label) override;
  util::Status start_drag(const std::string& label) override;
  void evaluate_script(const std::string& label, std::string script) override;
  bool post(std::function<void()> fn) override;
  // The test's thread drains the queue and asks the windows: it is the loop's.
  bool on_loop_thread() const override { return true; }
  int run(std::function<bool(std::optional<int> code)> exit_gate) override;
  void request_exit(int code) override;

  // Runs posted work (and what it posts) until the queue is empty; answers how many ran.
  int drain();
  // A close request of the system on a window (Alt+F4): the handler runs, the window stays.
  void system_close(const std::string& label);
  // Clears the operation log.
  std::vector<std::string> take_ops();

  std::map<std::string, Window> windows;
  std::vector<std::string> ops;
  std::vector<std::string> scripts_of_gone_windows;
  platform::AssetHandler assets;
  std::function<void(const platform::PageMessage&)> on_message;
  std::function<bool(std::optional<int>)> gate;
  std::optional<int> exited;  // the code of an exit that went through
  int refused_exits = 0;
  // Set before use: creating a window fails with this text.
  std::optional<std::string> fail_create;

 private:
  void exit_request(std::optional<int> code);
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
};

class FakeTray final : public platform::Tray {
 public:
  util::Status create(platform::TrayIconSpec spec) override;
  bool exists() override { return created; }
  util::Status set_menu(std::vector<platform::MenuItem> menu) override;
  util::Status set_icon(std::optional<platform::RgbaImage> icon) override;

  bool created = false;
  platform::TrayIconSpec spec;  // as created; menu and icon follow every change
  int menu_sets = 0;
  int icon_sets = 0;
  std::optional<std::string> fail_create;
};

// The item of that id anywhere in a menu, or null.
const platform::MenuItem* find_item(const std::vector<platform::MenuItem>& menu, const std::string& id);

}  // namespace zephlin::test

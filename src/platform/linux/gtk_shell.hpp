#pragma once
// The desktop shell on GTK 3 with one WebKitGTK 4.1 view per window. The page is served from the
// asset handler under the "zephlin" scheme; the page's "zephlin" script-message channel reaches the
// message handler. gtk_init runs in the constructor, so build it on the thread that runs the loop.
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/shell.hpp"

namespace zephlin::platform {

class GtkShell final : public Shell {
 public:
  // False when no display can be opened.
  static bool display_available();
  GtkShell();
  ~GtkShell() override;

  std::string app_origin() const override;
  void set_asset_handler(AssetHandler handler) override;
  void set_message_handler(std::function<void(const PageMessage&)> handler) override;
  bool has_window(const std::string& label) override;
  util::Status create_window(const WindowSpec& asked) override;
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
  bool on_loop_thread() const override;
  void on_display_lost(std::function<void()> last_steps) override;
  std::string toolkit_version() const override;
  int run(std::function<bool(std::optional<int> code)> exit_gate) override;
  void request_exit(int code) override;

  // The window's page as rendered, written as a PNG. done runs on the loop thread with the error (empty
  // on success) and the number of distinct colours seen, so a caller can tell a blank page.
  void snapshot_png(const std::string& label, std::filesystem::path out,
                    std::function<void(std::string error, std::size_t colours)> done);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zephlin::platform

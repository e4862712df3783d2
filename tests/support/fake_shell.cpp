/*
 * Simulates a window shell as plain state: a map of windows, a log of operations in `ops`, and a
 * queue of posted tasks. Window operations change the map at once and log themselves, while post()
 * defers work until drain() or run() executes it on the calling thread. Every exit, whether
 * requested or caused by destroying the last window, passes through exit_request(), where the gate
 * given to run() may refuse it. The mutex here guards just the queue.
 */
#include "support/fake_shell.hpp"

namespace zephlin::test {
namespace {
util::Status gone(const std::string& label) { return util::err("window " + label + " not found"); }
}  // namespace

bool FakeShell::has_window(const std::string& label) { return windows.count(label) != 0; }

util::Status FakeShell::create_window(const platform::WindowSpec& spec) {
  if (fail_create) return util::err(*fail_create);
  if (windows.count(spec.label)) return util::err("exists");
  Window w;
  w.spec = spec;
  w.visible = spec.visible;
  windows[spec.label] = std::move(w);
  ops.push_back("create " + spec.label);
  return {};
}

void FakeShell::set_close_handler(const std::string& label, std::function<void()> on_close) {
  if (auto it = windows.find(label); it != windows.end()) it->second.on_close = std::move(on_close);
  // Logged even when the window does not exist, unlike the operations below, which log only on
  // success.
  ops.push_back("handler " + label);
}

// Defines one window operation: look up the label, fail if it is absent, run `body` on the window
// `w`, then log the operation's name and label. The cast keeps `w` from being reported as unused
// when the body does not touch it, as in start_drag.
#define ZEPHLIN_FAKE_OP(name, body)                        \
  util::Status FakeShell::name(const std::string& label) { \
    auto it = windows.find(label);                         \
    if (it == windows.end()) return gone(label);           \
    Window& w = it->second;                                \
    (void)w;                                               \
    body;                                                  \
    ops.push_back(std::string(#name " ") + label);         \
    return {};                                             \
  }
ZEPHLIN_FAKE_OP(show, w.visible = true)
ZEPHLIN_FAKE_OP(hide, w.visible = false)
ZEPHLIN_FAKE_OP(minimize, w.minimized = true)
ZEPHLIN_FAKE_OP(unminimize, w.minimized = false)
ZEPHLIN_FAKE_OP(maximize, w.maximized = true)
ZEPHLIN_FAKE_OP(unmaximize, w.maximized = false)
ZEPHLIN_FAKE_OP(set_focus, w.focused = true)
ZEPHLIN_FAKE_OP(start_drag, (void)0)
#undef ZEPHLIN_FAKE_OP

util::Status FakeShell::destroy(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return gone(label);
  // Scripts are moved out before the erase, which would otherwise discard them with the window.
  for (auto& s : it->second.scripts) scripts_of_gone_windows.push_back(std::move(s));
  windows.erase(it);
  ops.push_back("destroy " + label);
  // The last window gone: the shell asks to exit on its own.
  if (windows.empty()) exit_request(std::nullopt);
  return {};
}

util::Result<bool> FakeShell::is_maximized(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return gone(label).take_error();
  return it->second.maximized;
}

util::Result<bool> FakeShell::is_visible(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return gone(label).take_error();
  return it->second.visible;
}

void FakeShell::evaluate_script(const std::string& label, std::string script) {
  if (auto it = windows.find(label); it != windows.end()) it->second.scripts.push_back(std::move(script));
}

bool FakeShell::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(m_);
  queue_.push_back(std::move(fn));
  return true;
}

int FakeShell::drain() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(m_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock so a task can post more work; that work runs in this same drain and is
    // included in the count.
    fn();
    ++n;
  }
}

int FakeShell::run(std::function<bool(std::optional<int> code)> exit_gate) {
  gate = std::move(exit_gate);
  drain();
  // With no gate refusal, a queued request_exit(3) makes this return 3. It returns -1 when no exit
  // has been accepted.
  return exited.value_or(-1);
}

void FakeShell::exit_request(std::optional<int> code) {
  // Without a gate every exit is accepted. The gate sees the missing code as such; only after
  // acceptance does it become 0.
  if (gate && !gate(code)) {
    ++refused_exits;
    ops.push_back("exit refused");
    return;
  }
  exited = code.value_or(0);
  ops.push_back("exit " + std::to_string(*exited));
}

void FakeShell::request_exit(int code) {
  post([this, code] { exit_request(code); });
}

void FakeShell::system_close(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end() || !it->second.on_close) return;
  // Called through a copy because the handler may destroy its own window, which would free the
  // stored function while it is still running.
  auto f = it->second.on_close;
  f();
}

std::vector<std::string> FakeShell::take_ops() {
  auto out = std::move(ops);
  ops.clear();
  return out;
}

util::Status FakeTray::create(platform::TrayIconSpec s) {
  if (fail_create) return util::err(*fail_create);
  spec = std::move(s);
  created = true;
  return {};
}

util::Status FakeTray::set_menu(std::vector<platform::MenuItem> menu) {
  spec.menu = std::move(menu);
  ++menu_sets;
  return {};
}

util::Status FakeTray::set_icon(std::optional<platform::RgbaImage> icon) {
  spec.icon = std::move(icon);
  ++icon_sets;
  return {};
}

// Searches depth first, checking an item before its children, so the first match in menu order
// wins when ids repeat. The pointer refers into `menu` and is valid only while that vector stays
// alive and unchanged.
const platform::MenuItem* find_item(const std::vector<platform::MenuItem>& menu, const std::string& id) {
  for (const auto& m : menu) {
    if (m.id == id) return &m;
    if (auto* c = find_item(m.children, id)) return c;
  }
  return nullptr;
}

}  // namespace zephlin::test

// zephlin: the desktop program, and by its flags the kernel daemon's roles. The entry point calls
// run and does nothing else.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/assets.hpp"
#include "app/daemon_roles.hpp"
#include "app/desktop.hpp"
#include "app/endpoint_switches.hpp"
#include "app/headless.hpp"
#include "app/roles.hpp"
#include "app/test_bridge.hpp"
#include "app/tray_menu.hpp"
#include "platform/env.hpp"
#include "platform/os_calls.hpp"
#include "platform/linux/ayatana_tray.hpp"
#include "platform/linux/folder_lock.hpp"
#include "platform/linux/gtk_captcha_window.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/unix_socket_instance.hpp"
#include "platform/paths.hpp"
#include "platform/process_table.hpp"
#include "util/threads.hpp"

namespace zephlin::app {
namespace {

// What the program is started from, built on a thread of its own with an 8 MiB stack.
struct Context {
  std::unique_ptr<AssetServer> assets;
  platform::RgbaImage icon;
};

void* build_context(void* out) {
  auto* c = static_cast<Context*>(out);
  c->assets = std::make_unique<AssetServer>(embedded_assets());
  c->icon = app_icon();
  return nullptr;
}

bool build_context_on_big_stack(Context& c) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &build_context, &c);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack\n";
    return false;
  }
  pthread_join(t, nullptr);
  return true;
}

int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
  char c = 1;
  (void)!::write(quit_pipe[1], &c, 1);
}

struct SecondLaunchSlot {
  std::mutex m;
  Desktop* desktop = nullptr;
  platform::Shell* shell = nullptr;
};

}  // namespace

int run(int argc, char** argv) {
  // Two arenas: the 25,000-node work of a connect, spread over the workers, goes back after a disconnect.
  platform::limit_allocator_arenas(2);
  platform::fix_allocator_thresholds(1 << 20, 4 << 20);
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = run_daemon_roles(args)) return *code;
  // Checked before the single-instance guard, so that a refused start leaves a running one alone.
  auto test_switches = read_desktop_test_switches(args);
  if (!test_switches.ok()) {
    std::cerr << "zephlin: " << test_switches.error() << "\n";
    return 2;
  }
  auto env = platform::process_env();

  auto data = platform::app_data_dir(env);
  std::filesystem::path data_dir = data.ok() ? *data : std::filesystem::path(".");
  auto runtime = platform::runtime_dir(env);
  std::filesystem::path private_dir = runtime ? *runtime : data_dir;

  // The single-instance guard comes first: a second launch hands over and ends here.
  auto slot = std::make_shared<SecondLaunchSlot>();
  platform::UnixSocketInstance guard(private_dir / (std::string(platform::kAppId) + ".sock"));
  auto primary = guard.acquire([slot] {
    std::lock_guard<std::mutex> g(slot->m);
    if (slot->shell && slot->desktop) slot->shell->post([d = slot->desktop] { d->on_second_instance(); });
  });
  if (primary.ok() && !*primary) return 0;
  if (!primary.ok()) std::cerr << "zephlin: " << primary.error() << "\n";

  // Before anything reads or writes the folder (and before a display is needed to say so otherwise).
  if (auto refused = planted_link_refusal(data_dir)) {
    std::cerr << "zephlin: " << *refused << "\n";
    return 2;
  }
  Context context;
  if (!build_context_on_big_stack(context)) return 101;
  if (!platform::GtkShell::display_available()) {
    std::cerr << "zephlin: no display to open the window on\n";
    return 101;
  }
  // The data folder is this process's alone while it runs (an invoker on it waits its turn); a start
  // refused before this point leaves the folder untouched.
  auto folder_lock = platform::FolderLock::acquire(data_dir, "zephlin");
  if (!folder_lock.ok()) {
    std::cerr << "zephlin: " << folder_lock.error() << "\n";
    return 3;
  }
  platform::GtkShell shell;
  platform::AyatanaTray tray(private_dir / (std::string(platform::kAppId) + "-tray"));

  DesktopServices ds;
  ds.shell = &shell;
  ds.tray = &tray;
  ds.icon = context.icon;
  ds.args = args;
  AppServices services = real_services(data_dir, SecretStoreChoice::system);
  services.captcha_window = std::make_shared<platform::GtkCaptchaWindow>(shell);
  // The browser tests' servers listen on loopback: their downloads, cloud account and public services.
  services.allow_loopback_downloads = test_switches->loopback_downloads;
  apply_endpoint_switches(std::move(test_switches->endpoints), services);
  Desktop desktop(std::move(ds), std::move(services), *context.assets);
  {
    std::lock_guard<std::mutex> g(slot->m);
    slot->desktop = &desktop;
    slot->shell = &shell;
  }

  std::unique_ptr<TestBridge> bridge;
  if (has_flag(args, "--test-bridge")) {
    std::uint16_t port = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--test-bridge-port") port = static_cast<std::uint16_t>(std::atoi(args[i + 1].c_str()));
    bridge = std::make_unique<TestBridge>(desktop, *context.assets, random_token());
    auto bound = bridge->start(port);
    if (!bound.ok()) {
      std::cerr << "zephlin: " << bound.error() << "\n";
      return 101;
    }
    desktop.on_ready = [b = bridge.get()] { std::cout << b->banner() << std::endl; };
  }

  // A termination request (log-out, a test harness) quits as the tray's quit does, putting the
  // proxy and DNS back. The handler only writes to a pipe (the web engine's threads take signals
  // too, so blocking them is not enough); a thread of ours carries the request to the loop.
  if (::pipe2(quit_pipe, O_CLOEXEC) == 0) {
    ::fcntl(quit_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = &on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // Without the thread that carries them, the signals keep their default (ending the program).
    auto carried = util::start_detached("quit signal", [&shell, &desktop] {
      char c = 0;
      while (::read(quit_pipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      shell.post([&desktop] { desktop.quit_app(); });
    });
    if (carried.ok())
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    else
      std::cerr << "zephlin: " << carried.error() << "\n";
  }

  int code = desktop.run();
  {
    std::lock_guard<std::mutex> g(slot->m);
    slot->desktop = nullptr;
    slot->shell = nullptr;
  }
  if (bridge) bridge->stop();
  return code;
}

}  // namespace zephlin::app

int main(int argc, char** argv) { return zephlin::app::run(argc, argv); }

/*
 * Runs the desktop program around the shell's loop thread. The constructor wires the shell's
 * callbacks, run() posts setup_app, and setup_app builds the state, starts the workers, makes the
 * tray and sets ready_ near its end. A page message passes from on_page_message to invoke, runs on
 * the command thread once ready_ is set, and its answer is posted back to the loop as a script.
 * Work that may wait on the kernel or outside programs goes through run_blocking and posts its
 * window or tray step back. Quitting and losing the display both end in put_back_and_stop, which
 * does its steps once.
 */
#include "app/desktop.hpp"

#include "control/connection_control/connection_control.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/background/workers.hpp"
#include "platform/process_table.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "app/assets.hpp"
#include "app/command_registry.hpp"
#include "app/headless.hpp"
#include "app/ipc_dispatch.hpp"
#include "app/shell_commands.hpp"
#include "app/tray_menu.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "commands/table/command_table.hpp"
#include "core/kernel/connection/connect_input.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "control/ruleset_ops/ruleset_ops.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/traffic/clash_api/clash_api.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "platform/autostart.hpp"
#include "platform/os_calls.hpp"
#include "util/log.hpp"
#include "util/executor.hpp"
#include "util/threads.hpp"
#include "core/state/settings_store/settings.hpp"

namespace zephlin::app {

std::atomic<bool> QUITTING{false};

// An exit code is enough by itself: on_run_event(0) is true from the start, while
// on_run_event(nullopt) follows the flag.
bool on_run_event(std::optional<int> exit_code) {
  if (!exit_code && !QUITTING.load()) return false;
  return true;
}

namespace {

// invoke's default window argument in the header spells this label out again, so the two must
// change together.
constexpr const char* kMain = "main";

// The success value is spliced in unchanged, so it must already be JSON text: null gives
// {"ok":null}, while a bare word would make the whole answer unreadable. The error goes through
// the JSON library, which escapes its quotes and line breaks.
std::string answer_text(const util::Result<std::string>& r) {
  if (r.ok()) return "{\"ok\":" + *r + "}";
  util::OJson o = util::OJson::object();
  o["err"] = r.error();
  return util::dump_compact(o);
}

std::string err_text(const std::string& message) { return answer_text(util::err(message)); }

}  // namespace

// One thread that runs the page's calls in order.
class Desktop::CommandThread {
 public:
  // The thread, or the system's refusal of it.
  static util::Result<std::unique_ptr<CommandThread>> start() {
    // The constructor is private, out of make_unique's reach. The heap object keeps its address
    // when the pointer is returned, so the raw pointer given to the thread stays valid.
    std::unique_ptr<CommandThread> t(new CommandThread());
    auto thread = util::start_thread("page command", [raw = t.get()] { raw->loop(); });
    if (!thread.ok()) return std::move(thread).take_error();
    // The loop is already running here; it never touches thread_, so this assignment needs no
    // lock.
    t->thread_ = std::move(*thread);
    return t;
  }
  // Jobs already queued still run, because loop leaves only on an empty queue; the join waits for
  // them. It must not be reached from a job, as a thread cannot join itself.
  ~CommandThread() {
    {
      // Set under the lock, so the change cannot fall between the loop's test of the condition and
      // its sleep, where the wake-up would be lost.
      std::lock_guard<std::mutex> g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void push(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  CommandThread() = default;
  // Each job runs with m_ released, so push is never held up by a long command and a job may
  // itself push another.
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
        // The wait ended, so an empty queue means stopping_ is set. With stopping_ set and two
        // jobs left, two more rounds run before this returns.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

platform::WindowSpec main_window_spec() {
  platform::WindowSpec w;
  w.label = kMain;
  w.page = "index.html";
  w.title = "Zephlin";
  w.width = 1280;
  w.height = 820;
  // With no system frame, the page moves, minimizes and closes the window through the window_
  // methods.
  w.decorations = false;
  // Shown later by setup_app or show_main_window, in both cases after the close handler is
  // attached.
  w.visible = false;
  w.resizable = true;
  return w;
}

// Only a reference to assets is kept, so it must outlive this object. The memory reader copies the
// processes pointer because setup_app later moves app_services_ away; app_services_ is declared
// before freed_by_commands_, so it is filled by then.
Desktop::Desktop(DesktopServices services, AppServices app_services, const AssetServer& assets)
    : s_(std::move(services)),
      app_services_(std::move(app_services)),
      assets_(assets),
      executor_(std::make_unique<util::Executor>()),
      freed_by_commands_(32 * 1024 * 1024, [p = app_services_.processes, pid = static_cast<int>(::getpid())] {
        return p ? p->private_bytes(pid) : std::nullopt;
      }) {
  if (!s_.run_blocking)
    s_.run_blocking = [ex = executor_.get()](std::function<void()> job) { ex->spawn_blocking(std::move(job)); };
  if (!s_.run_command) {
    // Without it no call of the page is answered: the window cannot be opened.
    auto t = CommandThread::start();
    if (!t.ok()) throw std::runtime_error(t.error());
    command_thread_ = std::move(*t);
    // std::function needs a copyable target, hence the bare pointer instead of the unique_ptr. No
    // call may go through it once the destructor has reset command_thread_.
    s_.run_command = [t = command_thread_.get()](std::function<void()> job) { t->push(std::move(job)); };
  }
  s_.shell->set_asset_handler([this](std::string_view path) { return assets_.serve(path); });
  s_.shell->set_message_handler([this](const platform::PageMessage& m) { on_page_message(m); });
}

// The order matters: the workers end first while the state they use is there, then the waiting
// calls are released, the command thread drained and the executor shut down. The state goes last,
// with the members.
Desktop::~Desktop() {
  workers_.reset();
  {
    // Calls still waiting for a setup that will not come are answered without a state.
    std::lock_guard<std::mutex> g(ready_m_);
    // Must precede the command thread's reset: a job asleep on ready_cv_ would otherwise never
    // return, and the join would hang.
    ready_ = true;
  }
  ready_cv_.notify_all();
  command_thread_.reset();
  executor_->shutdown();
}

// A failed creation is not reported here; setup_app asks has_window and carries on without one.
void Desktop::open_start_window() {
  for (const auto& a : s_.args)
    if (a == "--minimized") return;
  (void)s_.shell->create_window(main_window_spec());
}

int Desktop::run() {
  // The display going (the session ending, the display server killed) ends the process at once; the
  // kernel must not outlive it.
  s_.shell->on_display_lost([this] {
    // The steps run in the handler itself, not on the pool as in quit_app, because the process
    // ends right after it and would not wait for a queued job.
    QUITTING.store(true);
    put_back_and_stop();
  });
  // The window is created before the loop starts, while the setup is only posted and so runs as
  // the loop's own task.
  open_start_window();
  s_.shell->post([this] { setup_app(); });
  return s_.shell->run(on_run_event);
}

util::Result<bool> Desktop::on_loop(const std::function<util::Result<bool>()>& query) {
  // Posting and then waiting on the loop thread would block the very thread that has to answer.
  if (s_.shell->on_loop_thread()) return query();
  // From another thread (the test bridge): the window is read on the loop, where GTK lives.
  auto done = std::make_shared<std::promise<util::Result<bool>>>();
  auto answer = done->get_future();
  // The job holds its own copies of the promise and the query. If the caller gives up after 5
  // seconds, a late run still sets a live promise that nobody reads.
  if (!s_.shell->post([done, query] { done->set_value(query()); })) return util::err("窗口已关闭");
  if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return util::err("窗口没有应答");
  return answer.get();
}

// Can run only once, since it moves app_services_ into the state. Everything below it relies on
// state_ being set first.
void Desktop::setup_app() {
  // The application state; the stores are loaded here.
  state_ = build_app_state(std::move(app_services_), *executor_);
  AppState& st = *state_;
  // A kernel still running in the daemon becomes the current one, on the blocking pool.
  s_.run_blocking([this] { (void)connection_control::adopt_running_kernel(this, *state_); });
  // Autostart follows "autoStart" (true only for the JSON value true); a failure is logged, the
  // next start tries again.
  if (st.autostart) {
    // The login entry is touched only when its present value is known and differs: wanted true and
    // found false enables it, equal values or a failed query change nothing.
    const bool wanted = st.settings_store->typed().autoStart;
    auto enabled = st.autostart->is_enabled();
    if (enabled.ok() && *enabled != wanted)
      if (auto s = wanted ? st.autostart->enable() : st.autostart->disable(); !s.ok())
        st.log.warn(std::string("start at login not ") + (wanted ? "turned on" : "turned off") + ": " + s.error());
  }
  workers_ = background::spawn_workers(st, this);
  // Remote rule sets not yet on disk, on a thread of their own.
  st.spawn_background([this] { ruleset_control::startup_fetch_uncached(this, *state_); });
  // A paired device's status, in the background.
  commands::cloud::refresh_on_startup(st);
  // Window.
  if (s_.shell->has_window(kMain)) {
    // With --minimized there is no window yet; show_main_window attaches the handler when it makes
    // one.
    attach_close_handler();
    (void)s_.shell->show(kMain);
    (void)s_.shell->set_focus(kMain);
  }
  // Tray.
  if (auto t = build_tray(); !t.ok()) std::cerr << "托盘初始化失败: " << t.error() << "\n";
  auto_connect_if_due();
  {
    // This lock also hands state_ over to the command thread, which reads it only after seeing
    // ready_ under the same mutex. Being set this late, page calls find the tray step already
    // done.
    std::lock_guard<std::mutex> g(ready_m_);
    ready_ = true;
  }
  ready_cv_.notify_all();
  if (on_ready) on_ready();
}

// Both autoConnect and wasConnected must be true and at least one node must exist; otherwise
// nothing is tried and nothing is logged.
void Desktop::auto_connect_if_due() {
  AppState& st = *state_;
  const settings_store::Settings settings = st.settings_store->typed();
  if (!settings.autoConnect || !settings.wasConnected) return;
  if (st.node_store->node_count() == 0) return;
  s_.run_blocking([this] {
    auto r = connection_control::connect(this, *state_, connection::ConnectInput{});
    if (!r.ok()) state_->kernel->push_log("warn", "自动连接失败: " + r.error());
  });
}

// A window put away to the tray, or never made (--minimized), is made again.
void Desktop::on_second_instance() {
  if (!s_.shell->has_window(kMain)) return show_main_window();
  (void)s_.shell->unminimize(kMain);
  (void)s_.shell->show(kMain);
  (void)s_.shell->set_focus(kMain);
}

// To be called after each creation of the window, as a remade one starts without the handler.
void Desktop::attach_close_handler() {
  s_.shell->set_close_handler(kMain, [this] { close_decision(); });
}

// ---- close behaviour ----

std::string Desktop::read_close_action() {
  // Before the setup there are no settings to read, and an unset choice counts the same: the page
  // is asked.
  if (!state_) return "ask";
  return state_->settings_store->typed().closeAction.value_or("ask");
}

// "ask" only tells the page, whose reply comes back through window_close_decision. Any text other
// than "ask" and "quit" hides the window, so an unknown stored value does not end the program.
void Desktop::close_decision() {
  std::string action = read_close_action();
  if (action == "ask") emit("zephlin://close-request", util::OJson());
  else if (action == "quit") quit_app();
  else hide_to_tray();
}

void Desktop::hide_to_tray() {
  if (!s_.shell->has_window(kMain)) return;
  // Freeing is the default, also before the settings exist. The window is then destroyed and
  // show_main_window builds a new one; with trayFreeMemory false it is only hidden and keeps its
  // page.
  const bool free_memory = !state_ || state_->settings_store->typed().trayFreeMemory.value_or(true);
  (void)(free_memory ? s_.shell->destroy(kMain) : s_.shell->hide(kMain));
  // What the page's reads left freed goes back with the window.
  if (free_memory) platform::release_free_memory();
}

void Desktop::quit_app() {
  // Set before any exit request is made. A second quit queues the same job again: it waits in
  // put_back_and_stop, finds the steps done and asks for the exit once more.
  QUITTING.exchange(true);
  if (!state_) {
    s_.shell->request_exit(0);
    return;
  }
  // The DNS, the system proxy and the kernel can each wait on outside programs: off the loop.
  // Only what this program changed is put back (the system switch keeps what it found).
  s_.run_blocking([this] {
    // The exit is requested only after this returns; the other way round the loop could end with
    // the system settings still changed.
    put_back_and_stop();
    s_.shell->request_exit(0);
  });
}

void Desktop::put_back_and_stop() {
  // Whichever way out comes first does the steps; a later one waits for them to finish.
  std::lock_guard<std::mutex> g(way_out_m_);
  // Without a state nothing was changed, and put_back_ stays false.
  if (put_back_ || !state_) return;
  AppState& st = *state_;
  std::string dns = connection_control::dns_service_setting(st);
  // The system settings go back before the kernel stops, so programs are not left pointed at a
  // proxy that has gone.
  connection_control::put_back_system(st, dns);
  if (auto stopped = st.kernel->stop_kernel(); !stopped.ok()) st.log.warn("the kernel did not stop at quit: " + stopped.error());
  // Set even when the kernel did not stop: that failure is logged and a later way out does not try
  // again.
  put_back_ = true;
}

void Desktop::show_main_window() {
  if (s_.shell->has_window(kMain)) {
    (void)s_.shell->show(kMain);
    (void)s_.shell->unminimize(kMain);
    (void)s_.shell->set_focus(kMain);
    return;
  }
  // If the window cannot be made the call ends quietly; the next tray click or second launch tries
  // again.
  if (!s_.shell->create_window(main_window_spec()).ok()) return;
  attach_close_handler();
  (void)s_.shell->show(kMain);
  (void)s_.shell->set_focus(kMain);
}

// The window_ methods post their shell call, so they can be used from the command thread and
// return before the window has changed.
void Desktop::window_minimize() {
  s_.shell->post([this] { (void)s_.shell->minimize(kMain); });
}

void Desktop::window_toggle_maximize() {
  s_.shell->post([this] {
    // The window may have been destroyed between the post and this run.
    if (!s_.shell->has_window(kMain)) return;
    // A failed query counts as not maximized, so the window is then maximized.
    auto m = s_.shell->is_maximized(kMain);
    (void)(m.ok() && *m ? s_.shell->unmaximize(kMain) : s_.shell->maximize(kMain));
  });
}

void Desktop::window_start_drag() {
  s_.shell->post([this] { (void)s_.shell->start_drag(kMain); });
}

void Desktop::window_close() {
  s_.shell->post([this] { close_decision(); });
}

// The choice is saved on the calling thread and the window step is posted. A remembered action is
// what read_close_action returns next time, so the page is no longer asked.
void Desktop::window_close_decision(const std::string& action, bool remember) {
  if (remember && state_) {
    // The window goes as asked; a choice the file cannot take is not remembered, and the log says why.
    if (auto s = state_->settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::closeAction, action));
        !s.ok())
      state_->log.warn("close choice not remembered: " + s.error());
  }
  s_.shell->post([this, action] {
    if (action == "quit") quit_app();
    else hide_to_tray();
  });
}

// ---- events and the page's calls ----

void Desktop::emit(std::string_view event, const util::OJson& payload) {
  // May be called off the loop: the script is posted, while the listeners run on the calling
  // thread before emit returns.
  std::string name(event);
  std::string data = util::dump_compact(payload);
  // Dumped as JSON, the name gets its quotes and escapes: event a with payload {"n":1} ends in
  // emit("a",{"n":1}). The && in the script drops the event quietly when the page has not set up
  // its host object.
  util::OJson quoted = name;
  std::string script = "window.__zephlinHost&&window.__zephlinHost.emit(" + util::dump_compact(quoted) + "," + data + ")";
  s_.shell->post([this, script = std::move(script)]() mutable { s_.shell->evaluate_script(kMain, std::move(script)); });
  std::vector<EventListener> ls;
  {
    // The listeners are called from a copy with the lock released, so one of them may call
    // add_event_listener without blocking on itself.
    std::lock_guard<std::mutex> g(listeners_m_);
    ls = listeners_;
  }
  for (const auto& l : ls) l(name, data);
  // The tray follows every connection change.
  if (name == "zephlin://connection") s_.shell->post([this] { if (tray_built_) refresh_tray(); });
}

void Desktop::add_event_listener(EventListener listener) {
  std::lock_guard<std::mutex> g(listeners_m_);
  listeners_.push_back(std::move(listener));
}

void Desktop::on_page_message(const platform::PageMessage& m) {
  // Calls are admitted only from the program's own pages.
  std::string origin = s_.shell->app_origin() + "/";
  // The slash added to the origin keeps out a longer host name that merely begins with the same
  // text.
  if (m.page_uri.compare(0, origin.size(), origin) != 0) return;
  // With the last argument false, bad JSON gives a discarded value instead of an exception, and
  // the is_object test then drops it.
  util::Json request = util::Json::parse(m.text, nullptr, false);
  if (!request.is_object()) return;
  auto id = request.find("id");
  auto cmd = request.find("cmd");
  // Without an integer id no pending call could be named, so the message is dropped; from here on
  // a faulty call gets an error answer.
  if (id == request.end() || !id->is_number_integer()) return;
  std::string id_text = util::dump_compact(util::to_ordered(*id));
  std::string label = m.label;
  // Holds copies of the id and label, since the answer may come on another thread after the
  // message is gone. It goes to the window that asked.
  auto reply = [this, id_text, label](std::string answer) {
    std::string script = "window.__zephlinHost.resolve(" + id_text + "," + answer + ")";
    s_.shell->post([this, label, script = std::move(script)]() mutable { s_.shell->evaluate_script(label, std::move(script)); });
  };
  if (cmd == request.end() || !cmd->is_string()) return reply(err_text("a call is {\"id\": N, \"cmd\": NAME, \"args\": {...}}"));
  auto args = request.find("args");
  std::string name = cmd->get<std::string>();
  invoke(
      name, args != request.end() ? *args : util::Json::object(),
      [this, name, reply](std::string answer) {
        // Called before the answer is moved into reply, which leaves the text empty-handed for
        // later use.
        if (on_page_answer) on_page_answer(name, answer);
        reply(std::move(answer));
      },
      label);
}

std::string Desktop::page_listener_call(const std::string& cmd, const util::Json& args) {
  auto event = args.is_object() ? args.find("event") : args.end();
  // The error names the command without its first 7 characters: "plugin:event|listen" becomes
  // "event|listen".
  if (!args.is_object() || event == args.end() || !event->is_string() || event->get_ref<const std::string&>().empty())
    return err_text("invalid args `event` for command `" + cmd.substr(7) + "`: a text is needed");
  std::lock_guard<std::mutex> g(page_listeners_m_);
  if (cmd == "plugin:event|listen") {
    // Ids count up from 1 and are not reused, so a late unlisten cannot remove a newer listener.
    const std::int64_t id = next_page_listener_++;
    page_listeners_.emplace_back(id, event->get<std::string>());
    return "{\"ok\":" + std::to_string(id) + "}";
  }
  // Every command other than listen lands here, so the caller must let only the two event commands
  // through.
  auto id = args.find("eventId");
  if (id == args.end() || !id->is_number_integer())
    return err_text("invalid args `eventId` for command `event|unlisten`: a number is needed");
  // An unknown id removes nothing and still answers null. The event name is required above but not
  // compared with the stored one.
  std::erase_if(page_listeners_, [&](const auto& l) { return l.first == id->get<std::int64_t>(); });
  return "{\"ok\":null}";
}

void Desktop::invoke(std::string cmd, util::Json args, std::function<void(std::string)> answer,
                     const std::string& window) {
  // The shell's own commands run only from window "main" and only when permitted; every other one is
  // refused with the shell's words.
  if (cmd.rfind("plugin:", 0) == 0) {
    // Shell commands are answered on the calling thread, without the queue and without waiting for
    // the setup.
    if (window != kMain || !is_permitted_shell_key(cmd)) return answer(err_text("Command " + cmd + " not allowed by ACL"));
    ShellCommandContext c;
    c.is_maximized = [this] { return on_loop([this] { return s_.shell->is_maximized(kMain); }); };
    c.is_visible = [this] { return on_loop([this] { return s_.shell->is_visible(kMain); }); };
    c.toggle_maximize = [this] { window_toggle_maximize(); };
    c.listeners = [this](const std::string& key, const util::Json& a) { return page_listener_call(key, a); };
    c.emit = [this](const std::string& event, const util::OJson& payload) { emit(event, payload); };
    c.toolkit_version = s_.shell->toolkit_version();
    return answer(run_shell_command(cmd, args, c));
  }
  // Counted before queueing, so calls still waiting also count as under way.
  commands_in_flight_.fetch_add(1);
  // The old answer is moved into the wrapper before the name is reassigned, so the wrapper does
  // not call itself. Each call must be answered exactly once, or the count drifts.
  answer = [this, answer = std::move(answer)](std::string text) {
    answer(std::move(text));
    // fetch_sub gives the value before the subtraction: with two calls open the first answer sees
    // 2 and skips the check, the second sees 1 and makes it.
    if (commands_in_flight_.fetch_sub(1) == 1) freed_by_commands_.check();
  };
  auto run = [this, cmd = std::move(cmd), args = std::move(args), answer = std::move(answer)]() mutable {
    {
      std::unique_lock<std::mutex> g(ready_m_);
      ready_cv_.wait(g, [this] { return ready_; });
    }
    // The state pointer is null when the destructor released the wait before any setup ran.
    commands::Context ctx{state_.get(), this};
    commands::Payload payload{false, std::move(args)};
    // The callback takes a copy of answer, because the original is still needed below when the
    // name is not in the table.
    bool handled = ipc_dispatch(command_table(), ctx, *executor_, cmd, std::move(payload),
                                     [answer](util::Result<std::string> r) { answer(answer_text(r)); });
    if (!handled) answer(err_text(command_not_found(cmd)));
  };
  s_.run_command(std::move(run));
}

// ---- tray ----

std::vector<platform::MenuItem> Desktop::current_menu(const std::optional<util::Json>& snapshot) {
  AppState& st = *state_;
  ConnectionState cs = st.connection_state();
  std::optional<platform::MenuItem> exits;
  // Connected but without a snapshot, the menu is built with no exit entries.
  if (cs == ConnectionState::connected && snapshot) exits = tray_group_entries(st, *snapshot);
  return build_tray_menu(cs, std::move(exits));
}

util::Status Desktop::build_tray() {
  if (!s_.tray) return util::err("no tray");
  // At start the state is normally disconnected, so this makes no request.
  auto snapshot = read_tray_proxies(*state_);
  platform::TrayIconSpec spec;
  spec.id = "main";
  spec.tooltip = "Zephlin";
  spec.menu = current_menu(snapshot);
  if (s_.icon) spec.icon = tray_icon_for(state_->connection_state(), *s_.icon);
  spec.on_menu = [this](const std::string& id) { on_tray_menu_event(id); };
  spec.on_icon = [this](platform::TrayIconEvent e) { on_tray_icon_event(e); };
  if (auto c = s_.tray->create(std::move(spec)); !c.ok()) return c;
  // Set only after a successful create; until then the refresh steps do nothing.
  tray_built_ = true;
  return {};
}

void Desktop::refresh_tray() {
  // The kernel read may take up to 1.5 s: off the loop, then applied on it.
  s_.run_blocking([this] {
    auto snapshot = read_tray_proxies(*state_);
    s_.shell->post([this, snapshot = std::move(snapshot)]() mutable { apply_tray_refresh(std::move(snapshot)); });
  });
}

void Desktop::apply_tray_refresh(std::optional<util::Json> snapshot) {
  // Checked again because the tray may have gone during the read. The connection state is also
  // read anew, so a snapshot taken while connected is ignored if the connection has ended since.
  if (!tray_built_ || !s_.tray->exists()) return;
  (void)s_.tray->set_menu(current_menu(snapshot));
  if (s_.icon) (void)s_.tray->set_icon(tray_icon_for(state_->connection_state(), *s_.icon));
}

void Desktop::on_tray_menu_event(const std::string& id) {
  TrayAction a = route_tray_item(id);
  switch (a.kind) {
    case TrayAction::Kind::show: return show_main_window();
    case TrayAction::Kind::quit: return quit_app();
    case TrayAction::Kind::toggle_connection: return tray_toggle_connection();
    case TrayAction::Kind::default_preset: return tray_apply_default_preset(a.preset_id);
    case TrayAction::Kind::select_member: return tray_select_proxy(a.group, a.member);
    case TrayAction::Kind::nothing: return;
  }
}

// Entering the icon starts a refresh, so the menu can be up to date by the time it is opened.
void Desktop::on_tray_icon_event(platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::left_up) show_main_window();
  else if (event == platform::TrayIconEvent::enter) refresh_tray();
}

// In any state other than disconnected, failed or connected the click does nothing, so it cannot
// start a second change on top of one under way.
void Desktop::tray_toggle_connection() {
  ConnectionState cs = state_->connection_state();
  if (cs == ConnectionState::disconnected || cs == ConnectionState::failed) {
    s_.run_blocking([this] { (void)connection_control::connect(this, *state_, connection::ConnectInput{}); });
  } else if (cs == ConnectionState::connected) {
    s_.run_blocking([this] { (void)connection_control::disconnect(this, *state_); });
  }
}

void Desktop::tray_apply_default_preset(const std::string& id) {
  // It saves the settings and re-applies the configuration: off the loop.
  s_.run_blocking([this, id] {
    // Picked from the tray, nobody reads an answer: a failure is logged.
    if (auto applied = ruleset_control::apply_default_preset(this, *state_, id); !applied.ok)
      state_->log.warn("tray preset " + id + " not applied: " + applied.error.value_or(applied.warning.value_or("?")));
    // Also runs after a failure, so the menu shows what is really set.
    s_.shell->post([this] { refresh_tray(); });
  });
}

void Desktop::tray_select_proxy(const std::string& group, const std::string& member) {
  s_.run_blocking([this, group, member] {
    AppState& st = *state_;
    // Tested inside the job, not at the click, as the connection may change while the job waits.
    if (st.connection_state() == ConnectionState::connected) {
      auto api = app_state::clash_endpoint(st);
      // A missing endpoint becomes the same kind of status as a refused switch, so one line logs
      // both.
      util::Status r = api.ok() ? clash_api::select_proxy(*api, group, member) : util::Status(util::err(api.error()));
      if (!r.ok()) st.kernel->push_log("warn", "托盘切换出口失败: " + r.error());
    }
    // The choice is stored even when disconnected or when the live switch failed; the
    // configuration is re-applied only if persist_tray_selection returns true.
    if (persist_tray_selection(st, group, member)) (void)connection_control::reapply(this, st);
    s_.shell->post([this] { refresh_tray(); });
  });
}

}  // namespace zephlin::app

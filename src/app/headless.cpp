/*
 * Runs the application's commands without a window and waits for each answer. real_services
 * gathers the Linux implementations, build_app_state makes the state from them, and Headless owns
 * that state together with the executor its jobs run on. Both call forms and call_line go through
 * answer_text, which turns the dispatcher's callback into a blocking wait; they differ only in how
 * they wrap the text. The executor has to exist before the state is built and has to be shut down
 * before the state is destroyed.
 */
#include "app/headless.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <iostream>

#include "app/command_registry.hpp"
#include "app/ipc_dispatch.hpp"
#include "config/outbound.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/kernel/daemon/service.hpp"
#include "core/kernel/daemon/unit.hpp"
#include "core/aggregate/migration/migration.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/gsettings_proxy.hpp"
#include "platform/linux/posix_net_probe.hpp"
#include "platform/route_table.hpp"
#include "platform/socket_table.hpp"
#include "platform/linux/proc_table.hpp"
#include "platform/linux/resolvectl_dns.hpp"
#include "platform/process_runner.hpp"
#include "platform/autostart.hpp"
#include "platform/linux/tcp_loopback.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/secret_backend.hpp"
#include "platform/os_calls.hpp"
#include "platform/ui_language.hpp"
#include "util/executor.hpp"
#include "util/ids.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"
#include "util/log.hpp"
#include "platform/linux/posix_process_runner.hpp"
#include "platform/linux/secret_backends.hpp"
#include "platform/linux/xdg_autostart.hpp"
#include "platform/linux/xdg_opener.hpp"

namespace zephlin::app {

// Stands in for the window wherever an AppHandle is expected. An empty sink_ is a valid state and
// selects the log.
class Headless::Handle final : public AppHandle {
 public:
  explicit Handle(EventSink sink) : sink_(std::move(sink)) {}
  // Without a window, events go to the standard error stream.
  void emit(std::string_view event, const util::OJson& payload) override {
    if (sink_) return sink_(event, payload);
    util::stderr_logger().info(std::string("event ") + std::string(event) + " " + util::dump_compact(payload));
  }

 private:
  EventSink sink_;
};

// The order of the assignments counts: dns, the daemon and url_opener take s.runner, and the
// daemon takes s.sleeper, so those two must be set first.
AppServices real_services(const std::filesystem::path& data_dir, SecretStoreChoice secrets) {
  AppServices s;
  s.data_dir = data_dir;
  // The cast to the base pointer gives both arms of the conditional one type.
  s.secrets = secrets == SecretStoreChoice::file
                  ? std::static_pointer_cast<platform::SecretBackend>(std::make_shared<platform::FileSecretBackend>(data_dir))
                  : platform::make_secret_backend(data_dir);
  auto env = platform::process_env();
  auto exe = platform::own_executable();
  auto config_home = platform::xdg_config_home(env);
  // When the program's own path or the configuration folder is unknown, autostart is not set here,
  // so its users have to allow for that.
  if (exe.ok() && config_home)
    s.autostart = std::make_shared<platform::XdgAutostart>(*config_home, *exe);
  s.languages = [] { return platform::preferred_ui_languages(); };
  s.log = &util::stderr_logger();
  s.http = platform::make_curl_http_client();
  // This and the next three pointers share ownership with an empty shared_ptr: they point at
  // process-wide objects and never delete them. Those objects must therefore outlive every copy.
  s.clock = std::shared_ptr<const util::Clock>(std::shared_ptr<const util::Clock>(), &util::system_clock());
  s.ids = std::shared_ptr<util::IdSource>(std::shared_ptr<util::IdSource>(), &util::random_ids());
  s.random = std::shared_ptr<util::RandomSource>(std::shared_ptr<util::RandomSource>(), &util::system_random());
  s.sleeper = std::shared_ptr<util::Sleeper>(std::shared_ptr<util::Sleeper>(), &util::real_sleeper());
  s.runner = std::make_shared<platform::PosixProcessRunner>();
  s.processes = std::make_shared<platform::ProcTable>();
  s.proxy = std::make_shared<platform::GSettingsProxy>();
  s.dns = std::make_shared<platform::ResolvectlDns>(s.runner);
  {
    // The daemon of the data folder through systemctl and its loopback port, with a loopback client
    // of its own.
    daemon::UnitServices u;
    u.runner = s.runner;
    u.http = std::shared_ptr<platform::HttpClient>(platform::make_curl_http_client());
    // A plain pointer, which keeps nothing alive. It holds because s.sleeper points at the
    // process-wide sleeper; a sleeper owned by s could be gone while the daemon still used it.
    u.sleeper = s.sleeper.get();
    // The service and its unit share the one client made above, while s.http stays a separate one.
    s.daemon = std::make_shared<daemon::Service>(u.http, std::make_shared<daemon::Unit>(u));
  }
  s.is_elevated = [] { return platform::process_is_elevated(); };
  s.kernel_path = platform::kernel_path(env, exe.ok() ? *exe : std::filesystem::path());
  const KernelJudge judge = config::outbound::kernel_judge();
  s.node_run_rules = judge.rules;
  s.node_runs = judge.runs;
  s.ip_echo_url = endpoints::kIpEcho;
  s.url_opener = std::make_shared<platform::XdgOpener>(s.runner);
  s.net = platform::make_posix_net_probe();
  s.sockets = platform::make_proc_socket_table();
  s.routes = platform::make_netlink_route_table();
  // The computer's name: a shell's HOSTNAME is seldom exported, the system's host name stands in.
  s.env = [env](std::string_view name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v && name == "HOSTNAME") return platform::host_name();
    return v;
  };
  s.listen_callback = [] { return platform::listen_loopback(0); };
  return s;
}

std::unique_ptr<AppState> build_app_state(AppServices services, util::Executor& executor) {
  auto state = std::make_unique<AppState>(std::move(services));
  // Drained by the executor's shutdown, before the state goes.
  state->background_runner = [ex = &executor](std::function<void()> job) { ex->spawn_blocking(std::move(job)); };
  // Both runners keep a bare pointer to the executor, so neither may be called once it is gone.
  // They are set before the restore and migration steps below, which are given this state.
  state->beside_runner = state->background_runner;
  connection_control::restore_after_unclean_end(*state);
  // Last: an old single-file layout is carried over once.
  auto exe = platform::own_executable();
  auto candidates = migration::candidate_documents(state->data_dir, exe.ok() ? std::optional(*exe) : std::nullopt);
  // An empty result means there is nothing to report, and no line is printed.
  if (auto summary = migration::run(*state, candidates)) std::cerr << migration::summary_line(*summary) << "\n";
  // The stores' load freed their parse trees: their pages go back while the process idles.
  platform::release_free_memory();
  return state;
}

// Members are initialised in the order the class declares them, not in the order written here.
// executor_ must stay declared before state_, since build_app_state dereferences it.
Headless::Headless(AppServices services, EventSink on_event)
    : handle_(std::make_unique<Handle>(std::move(on_event))),
      executor_(std::make_unique<util::Executor>()),
      state_(build_app_state(std::move(services), *executor_)) {}

// Members are destroyed in reverse, so state_ would go before executor_. Shutting down first lets
// the jobs that still use the state finish while it exists.
Headless::~Headless() { executor_->shutdown(); }

bool Headless::adopt_running_kernel() { return connection_control::adopt_running_kernel(handle_.get(), *state_); }

// Blocks the calling thread until the command has answered, whichever mode it has. An inline
// command answers before ipc_dispatch returns, so the later wait ends at once; the other modes
// answer from the executor.
std::optional<util::Result<std::string>> Headless::answer_text(const std::string& name, const util::Json& args) {
  // Checked before the copy below, which would recurse through arguments of any depth.
  if (command_table().find(name)) {
    if (auto bad = app::refuse_too_deep(name, args)) return util::Result<std::string>(util::err(std::move(*bad)));
  }
  // The callback below holds done by reference, which is sound because this function does not
  // return before the answer is set. A promise takes one value only, so a command must answer
  // exactly once.
  std::promise<util::Result<std::string>> done;
  auto fut = done.get_future();
  commands::Context ctx{state_.get(), handle_.get()};
  // false marks the arguments as JSON rather than raw bytes, so the dispatcher applies its depth
  // and length checks to them.
  commands::Payload payload{false, args};
  bool handled = app::ipc_dispatch(command_table(), ctx, *executor_, name, std::move(payload),
                                   [&done](util::Result<std::string> r) { done.set_value(std::move(r)); });
  // An unknown name is never answered through the callback, so waiting on fut here would hang for
  // ever.
  if (!handled) return std::nullopt;
  return fut.get();
}

util::OJson Headless::call(const std::string& name, const util::Json& args) {
  util::OJson out = util::OJson::object();
  auto r = answer_text(name, args);
  // r has two layers: an empty optional is an unknown command, a failed Result is a command's own
  // error. Both end up under err.
  if (!r) out["err"] = app::command_not_found(name);
  else if (r->ok()) out["ok"] = util::OJson::parse(**r);
  else out["err"] = r->error();
  return out;
}

namespace {
const char* malformed_call() { return "a call is {\"cmd\": NAME, \"args\": {...}}"; }
}  // namespace

util::OJson Headless::call(const util::Json& request) {
  // The order of the tests matters: on a const object, operator[] may be used only for a key that
  // is present.
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    util::OJson out = util::OJson::object();
    out["err"] = malformed_call();
    return out;
  }
  // Being a const object of the same type as *it, this lets the conditional below yield a
  // reference, so large arguments are not copied. A missing args becomes {}, but an explicit null
  // is passed on as null.
  static const util::Json no_args = util::Json::object();
  auto it = request.find("args");
  return call(request["cmd"].get<std::string>(), it != request.end() ? *it : no_args);
}

std::string Headless::call_line(const util::Json& request) {
  auto error_line = [](std::string text) {
    util::OJson out = util::OJson::object();
    out["err"] = std::move(text);
    return util::dump_compact(out);
  };
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) return error_line(malformed_call());
  static const util::Json no_args = util::Json::object();
  auto it = request.find("args");
  const std::string name = request["cmd"].get<std::string>();
  auto r = answer_text(name, it != request.end() ? *it : no_args);
  if (!r) return error_line(app::command_not_found(name));
  if (!r->ok()) return error_line(r->error());
  // A reference, so the rewriting below changes the answer in place and r must stay alive until
  // line is built. JSON strings cannot hold a raw line break, so any found here lies between
  // tokens and the compact form keeps the same value.
  std::string& text = **r;
  // One answer a line: a text that spans lines is written again compactly. Two scans for one byte
  // each: find_first_of looks up the pair at every byte of a configuration's megabytes.
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos)
    text = util::dump_compact(util::OJson::parse(text));
  std::string line;
  // The wrapper adds 7 bytes, 6 in front and the closing brace: the answer true takes 4 + 7 = 11.
  // Reserving them avoids growing the string while a large answer is copied.
  line.reserve(text.size() + 7);
  line += "{\"ok\":";
  line += text;
  line += '}';
  return line;
}

}  // namespace zephlin::app

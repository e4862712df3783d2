#include "control/connection_control/connection_control.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/state/services/app_handle.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/net_probe.hpp"
#include "core/kernel/connection/connect_input.hpp"
#include "control/ruleset_control/ruleset_control.hpp"
#include "control/strategy_sync/strategy_sync.hpp"
#include "control/configuration/configuration.hpp"
#include "config/references.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "core/traffic/traffic/traffic_state.hpp"
#include "core/kernel/daemon/service.hpp"
#include "platform/dns_switch.hpp"
#include "platform/http_client.hpp"
#include "platform/paths.hpp"
#include "platform/process_runner.hpp"
#include "platform/route_table.hpp"
#include "platform/os_calls.hpp"
#include "platform/system_proxy.hpp"
#include "util/ids.hpp"
#include "util/json_member.hpp"
#include "util/sleeper.hpp"
#include "util/store_file.hpp"
#include "util/json_limits.hpp"
#include "util/log.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::connection_control {
using connection::SystemChange;
using connection::SystemOutcome;
using connection::valid_proxy_host;

namespace {
using std::chrono::milliseconds;
using Json = util::Json;

void emit(AppHandle* app, const char* event, util::OJson payload) {
  if (!app) return;
  try {
    app->emit(event, payload);
  } catch (...) {
  }
}
// "zephlin://connection": {"connected"} when a connection starts or ends, {"status"} when it fails.
struct ConnectionEvent {
  std::optional<bool> connected;
  std::optional<std::string> status;
};
// "zephlin://kernel": whether an edit restarted the kernel; why not, or what went wrong.
struct KernelEvent {
  std::optional<std::string> error;
  std::optional<std::string> reason;
  bool reloaded = false;
};

const util::rec::Table<ConnectionEvent>& record_table(const ConnectionEvent*) {
  using R = ConnectionEvent;
  static const util::rec::Table<R> t{
      "ConnectionEvent", {util::rec::optional("connected", &R::connected), util::rec::optional("status", &R::status)}};
  return t;
}
const util::rec::Table<KernelEvent>& record_table(const KernelEvent*) {
  using R = KernelEvent;
  static const util::rec::Table<R> t{"KernelEvent",
                                     {util::rec::optional("error", &R::error), util::rec::optional("reason", &R::reason),
                                      util::rec::required("reloaded", &R::reloaded)}};
  return t;
}

void emit_connected(AppHandle* app, bool connected) {
  emit(app, "zephlin://connection", util::rec::write(ConnectionEvent{connected, std::nullopt}));
}
void emit_status(AppHandle* app, const char* status) {
  emit(app, "zephlin://connection", util::rec::write(ConnectionEvent{std::nullopt, status}));
}
void emit_kernel(AppHandle* app, KernelEvent e) { emit(app, "zephlin://kernel", util::rec::write(e)); }

kernel_manager::KernelManager& km(AppState& st) { return *st.kernel; }

// The check's copy of the configuration. Not a store file: nothing reads it after the check and the
// next connect writes it again, so it skips the flushes to disk a store file pays (for a large
// configuration the flush alone costs more than the check). What the store-file write refuses is
// refused here too, in the same words.
util::Status write_check_file(const std::filesystem::path& path, const std::string& text) {
  if (util::find_too_deep(text)) return util::err(util::too_deep_message());
  // Owner-only like the kernel's file: it carries the Clash API secret.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::err(std::strerror(errno));
  auto fail = [&](int e) {
    ::close(fd);
    return util::err(std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (int e = util::store_file::write_fully(fd, text)) return fail(e);
  if (::close(fd) != 0) return util::err(std::strerror(errno));
  return {};
}

// The kernel's own check of the configuration. Nothing when it passed (or no kernel exists to ask).
// `text`: the kernel's file of the configuration (kernel_file_text).
// `file`: the name in the runtime folder the text is checked under.
std::optional<std::string> validate(AppState& st, const std::string& text, std::string* log_cause,
                                    const std::string& file = "check.json") {
  auto& k = km(st);
  std::error_code ec;
  if (!std::filesystem::exists(k.kernel_path(), ec)) return std::nullopt;
  if (k.data_dir.empty()) {
    *log_cause = "应用数据目录未知";
    return *log_cause;
  }
  auto runtime = k.data_dir / "runtime";
  if (auto made = util::store_file::make_private_folder(runtime); !made.ok()) {
    *log_cause = made.error();
    return *log_cause;
  }
  auto check = runtime / file;
  if (auto st2 = write_check_file(check, text); !st2.ok()) {
    std::filesystem::remove(check, ec);
    *log_cause = st2.error();
    return *log_cause;
  }
  platform::RunOptions o;
  // About twenty times the check of a 25,000-node configuration on 2 cores: a check still running
  // then is a kernel that hangs.
  constexpr std::chrono::seconds kCheckDeadline(60);
  o.timeout = kCheckDeadline;
  auto out = k.runner().run({k.kernel_path().string(), "check", "-c", std::filesystem::absolute(check, ec).string(), "-D",
                             std::filesystem::absolute(runtime, ec).string()}, o);
  // It holds every credential of the configuration, and nothing reads it once checked.
  std::filesystem::remove(check, ec);
  if (!out.ok()) {
    std::string msg = "sing-box check 执行失败: " + out.error();
    *log_cause = msg;
    return msg;
  }
  if (out->exit_code == 0 && !out->timed_out) return std::nullopt;
  std::string detail;
  if (!out->stderr.empty()) detail = std::string(util::text::trim(util::text::utf8_lossy(out->stderr)));
  else if (!out->stdout.empty()) detail = std::string(util::text::trim(util::text::utf8_lossy(out->stdout)));
  else detail = "退出码: " + std::to_string(out->exit_code);
  detail = kernel_manager::strip_ansi(detail);
  k.push_log("error", "sing-box check: " + detail);
  *log_cause = detail;
  return "配置验证失败: " + detail;
}

// What the kernel said since its last start: a refused configuration ends in its FATAL line.
std::string early_exit_message(AppState& st) {
  auto log = km(st).log_snapshot();
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->message.starts_with("sing-box started")) {
      log.erase(log.begin(), it.base());
      break;
    }
  auto problems = kernel_manager::recent_problems(log);
  std::string msg = "sing-box 启动后立即退出";
  if (problems.empty()) return msg;
  msg += ": ";
  for (std::size_t i = 0; i < problems.size(); ++i) msg += (i ? " | " : "") + problems[i];
  return msg;
}

// Starts the kernel, with one retry after clearing leftovers when the process could not be started.
// Whether it then serves is the port wait's to see.
util::Status start_once(AppState& st, const util::JsonValue& config, const std::string& text) {
  auto& k = km(st);
  auto first = k.start_kernel(config, text);
  if (first.ok() && first->running) return {};
  if (!k.data_dir.empty()) {
    (void)k.daemon().request_stop(k.data_dir);
    kernel_manager::clear_kernel_markers(k.data_dir);
  }
  // Only kernels of ours (our executable, our uid), never one of another user or the daemon's; each
  // is gone when this returns.
  (void)k.kill_leftovers();
  auto second = k.start_kernel(config, text);
  if (!second.ok()) {
    if (!first.ok()) return util::err(first.error() + "；重试仍失败: " + second.error());
    return std::move(second).take_error();
  }
  if (second->running) return {};
  return util::err("sing-box 启动失败");
}

util::Error fail(AppHandle* app, AppState& st, std::string answer, const std::string& log_line) {
  st.set_connection_state(ConnectionState::failed);
  st.set_last_error(answer);
  km(st).push_log("error", log_line);
  emit_status(app, "failed");
  return util::err(std::move(answer));
}

bool switch_live(AppState& st, const std::vector<std::pair<std::string, std::string>>& picks) {
  auto api = app_state::clash_endpoint(st);
  if (!api.ok()) return false;
  for (const auto& [group, member] : picks)
    if (auto r = clash_api::select_proxy(*api, group, member); !r.ok()) {
      km(st).push_log("warn", "选择器「" + group + "」切换失败，改为重启内核: " + r.error());
      return false;
    }
  return true;
}

std::string tun_status(AppState& st) {
  auto& k = km(st);
  if (k.data_dir.empty()) return "内核服务未运行";
  return k.daemon().task_exists() ? "内核服务已安装但未运行" : "内核服务未安装";
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> selection_only_change(const Json& running,
                                                                                       const Json& next) {
  if (!running.is_object() || !next.is_object()) return std::nullopt;
  auto outs_a = running.find("outbounds"), outs_b = next.find("outbounds");
  if (outs_a == running.end() || outs_b == next.end() || !outs_a->is_array() || !outs_b->is_array() ||
      outs_a->size() != outs_b->size())
    return std::nullopt;
  std::vector<std::pair<std::string, std::string>> picks;
  for (std::size_t i = 0; i < outs_a->size(); ++i) {
    const Json& a = (*outs_a)[i];
    const Json& b = (*outs_b)[i];
    if (a == b) continue;
    if (!a.is_object() || !b.is_object() || a.value("type", Json()) != "selector" || b.value("type", Json()) != "selector")
      return std::nullopt;
    Json a_rest = a, b_rest = b;
    a_rest.erase("default");
    b_rest.erase("default");
    if (a_rest != b_rest) return std::nullopt;
    auto tag = b.find("tag");
    auto members = b.find("outbounds");
    if (tag == b.end() || !tag->is_string()) return std::nullopt;
    // Without a "default" the kernel takes the first member.
    std::string member;
    if (auto d = b.find("default"); d != b.end() && d->is_string()) member = d->get<std::string>();
    else if (members != b.end() && members->is_array() && !members->empty() && (*members)[0].is_string())
      member = (*members)[0].get<std::string>();
    else return std::nullopt;
    picks.emplace_back(tag->get<std::string>(), std::move(member));
  }
  if (picks.empty()) return std::nullopt;
  Json a_rest = running, b_rest = next;
  a_rest.erase("outbounds");
  b_rest.erase("outbounds");
  if (a_rest != b_rest) return std::nullopt;
  return picks;
}

const util::rec::Table<ConnectedNode>& record_table(const ConnectedNode*) {
  static const util::rec::Table<ConnectedNode> t{
      "ConnectedNode", {util::rec::required("name", &ConnectedNode::name), util::rec::required("id", &ConnectedNode::id)}};
  return t;
}

const util::rec::Table<ConnectResult>& record_table(const ConnectResult*) {
  using R = ConnectResult;
  static const util::rec::Table<R> t{
      "ConnectResult",
      {util::rec::required("connected", &R::connected), util::rec::optional("node", &R::node, true),
       util::rec::required("reloaded", &R::reloaded), util::rec::required("tunActive", &R::tun_active),
       util::rec::optional("systemProxy", &R::systemProxy), util::rec::optional("dns", &R::dns)}};
  return t;
}

std::optional<util::Json> load_custom_config(AppState& st) {
  const auto& dir = km(st).data_dir;
  if (dir.empty()) return std::nullopt;
  bool missing = false;
  auto text = platform::read_file(dir / "custom-config.json", &missing);
  if (!text.ok() || missing) return std::nullopt;
  auto j = util::parse_json(*text);
  if (!j.ok() || !j->is_object() || j->empty()) return std::nullopt;
  return *j;
}

util::Status kernel_check(AppState& st, const util::Json& config) {
  // A file of its own: a connect checking "check.json" at the same time keeps its text.
  const std::string file = "check-" + st.ids().uuid() + ".json";
  std::string cause;
  const bool refused = validate(st, kernel_manager::kernel_file_text(config), &cause, file).has_value();
  std::error_code ec;
  if (!km(st).data_dir.empty()) std::filesystem::remove(km(st).data_dir / "runtime" / file, ec);
  if (!refused) return {};
  return util::err(std::move(cause));
}

util::Result<util::Json> build_effective_config(AppState& st) { return configuration::generate_current_config(st, configuration::Warnings::logged); }

bool apply_config_change(AppHandle* app, AppState& st) { return reapply(app, st) == ReapplyOutcome::reloaded; }

util::JsonValue apply_log_level(AppState& st, util::JsonValue config) {
  if (!km(st).block_inspect() || !config->is_object()) return config;
  return util::JsonValue(apply_log_level(st, config.get()));
}

util::Json apply_log_level(AppState& st, util::Json config) {
  if (!km(st).block_inspect() || !config.is_object()) return config;
  auto it = config.find("log");
  if (it == config.end() || it->is_null()) config["log"] = Json::object();
  if (config["log"].is_object()) config["log"]["level"] = "debug";
  return config;
}

namespace {

// The configuration connect runs: the one given, else the stored override, else the generated one.
// Shared, not copied: a given configuration can be large, and the kernel manager keeps it too.
struct ChosenConfig {
  util::JsonValue shared;
  bool given = false;
  bool custom = false;
};

util::Result<ChosenConfig> choose_config(AppHandle* app, AppState& st, const connection::ConnectInput& input) {
  std::optional<util::JsonValue> chosen;
  ChosenConfig out;
  const Json* given = input.config ? &input.config->get() : nullptr;
  out.given = given && !given->is_null() && !(given->is_object() && given->empty());
  if (out.given) chosen = *input.config;
  else if (auto custom = load_custom_config(st)) {
    chosen = util::JsonValue(std::move(*custom));
    out.custom = true;
  } else if (auto generated = build_effective_config(st); generated.ok()) {
    chosen = util::JsonValue(std::move(generated).value());
  } else {
    return fail(app, st, generated.error(), "配置验证失败: " + generated.error());
  }
  out.shared = apply_log_level(st, std::move(*chosen));
  return out;
}

// A TUN inbound needs the rights to create the device: our own, or the daemon's. Without a TUN
// inbound where the settings ask for one, the connection goes on as a system proxy, with a warning.
util::Status check_tun_rights(AppHandle* app, AppState& st, bool tun_setting, bool tun_inbound,
                              const std::optional<std::string>& daemon_error) {
  auto& k = km(st);
  if (tun_setting && !tun_inbound)
    k.push_log("warn", "TUN 模式已开启但无权限：" + tun_status(st) + (daemon_error ? "（" + *daemon_error + "）" : "") +
                           "，当前进程非管理员，已降级为系统代理模式（可在设置页授权内核服务）");
  if (tun_inbound && !k.is_elevated() && !(k.daemon().is_alive(k.data_dir) || k.daemon().task_exists())) {
    std::string msg = "TUN 配置需要管理员权限：" + tun_status(st) + (daemon_error ? "（" + *daemon_error + "）" : "") +
                      "，当前进程非管理员";
    return fail(app, st, msg, msg);
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> local_proxy(const Json& config) {
  auto in = config.find("inbounds");
  if (in == config.end() || !in->is_array()) return std::nullopt;
  for (const Json& i : *in) {
    const std::string type = i.is_object() ? i.value("type", "") : "";
    if (type != "mixed" && type != "http" && type != "socks") continue;
    auto port = i.find("listen_port");
    if (port == i.end() || !port->is_number_integer() || *port < 1 || *port > 65535) continue;
    std::string listen = util::text_member_or(i, "listen", "127.0.0.1");
    if (listen == "0.0.0.0" || listen.empty()) listen = "127.0.0.1";
    if (listen == "::") listen = "::1";
    return std::pair{listen, static_cast<std::uint16_t>(port->get<int>())};
  }
  return std::nullopt;
}

std::pair<std::string, std::uint16_t> running_local_proxy(AppState& st) {
  if (auto running = km(st).running_config())
    if (auto local = local_proxy(running->get())) return *local;
  return {"127.0.0.1", st.settings_store->typed().mixedPort};
}

namespace {

// The Clash API's address of a configuration ("experimental"."clash_api"."external_controller").
std::optional<std::pair<std::string, std::uint16_t>> api_address(const Json& config) {
  auto ex = config.find("experimental");
  if (ex == config.end() || !ex->is_object()) return std::nullopt;
  auto api = ex->find("clash_api");
  if (api == ex->end() || !api->is_object()) return std::nullopt;
  const std::string at = api->value("external_controller", "");
  const auto colon = at.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  int port = 0;
  for (char c : at.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  std::string host = at.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

// A port has no event of its own, so it is probed with a short backoff while the kernel decodes its
// configuration (seconds at 25,000 nodes); between probes the kernel's exit ends the wait.
constexpr milliseconds kFirstProbeGap(5);
constexpr milliseconds kLongestProbeGap(50);
// A loopback connect is answered at once; the bound is for a port a firewall rule drops.
constexpr milliseconds kProbeTimeout(500);
// Ten times what a 25,000-node configuration takes to open its port on 2 cores: a kernel still not
// listening then is stuck.
constexpr milliseconds kServeDeadline(30000);

enum class ServeFailure { none, exited, timed_out };
struct Served {
  ServeFailure failure = ServeFailure::none;
  std::string message;
};

// The kernel serves once the port it takes this machine's connections on accepts them (else its API's
// port): nothing is pointed at a port that is not there yet, and a refused configuration ends in the
// kernel's exit with its reason. A kernel that never listens is stopped at the deadline.
Served wait_until_serving(AppState& st, const Json& config) {
  auto& k = km(st);
  auto port = local_proxy(config);
  if (!port) port = api_address(config);
  auto exited = [&] { return Served{ServeFailure::exited, early_exit_message(st)}; };
  if (!port || !st.net) return k.process_status().running ? Served{} : exited();
  milliseconds gap = kFirstProbeGap, waited(0);
  while (!st.net->tcp_reachable(port->first, port->second, kProbeTimeout)) {
    if (!k.process_status().running) return exited();
    if (waited >= kServeDeadline) {
      (void)k.stop_kernel();
      return {ServeFailure::timed_out, "sing-box 已启动，但代理端口 " + std::to_string(port->second) +
                                           " 在 30 秒内未开始监听，请查看内核日志"};
    }
    k.sleeper().sleep(gap);
    waited += gap;
    gap = std::min(gap * 2, kLongestProbeGap);
  }
  // Another program on the port answers too, while the kernel that could not bind it has gone.
  if (!k.process_status().running) return exited();
  return {};
}

// Starts the kernel once and answers when it serves. A start that fails takes back the system proxy
// and DNS; a kernel that refuses its configuration is said in its own words (a stored override with
// the way back to the generated one).
util::Status start_kernel(AppHandle* app, AppState& st, const util::JsonValue& shared, const std::string& text,
                          const connection::ConnectInput& input, bool custom) {
  auto& k = km(st);
  st.set_connection_state(ConnectionState::connecting);
  emit_status(app, "connecting");
  std::string msg;
  if (auto started = start_once(st, shared, text); !started.ok()) {
    msg = started.error();
  } else {
    Served served = wait_until_serving(st, shared.get());
    if (served.failure == ServeFailure::none) return {};
    msg = std::move(served.message);
    if (served.failure == ServeFailure::exited && custom)
      msg = "自定义配置（custom-config.json）未被内核接受: " + msg + "；可在配置页重置为自动生成配置";
  }
  st.set_connection_state(ConnectionState::failed);
  st.set_last_error(msg);
  k.push_log("error", "连接失败: " + msg);
  // Nothing was carried yet: a start that did not come up holds nothing back.
  k.release_own_hold();
  put_back_system(st, input.dnsService.value_or(dns_service_setting(st)));
  emit_status(app, "failed");
  return util::err(msg);
}

// Points the system proxy and DNS at the kernel as the settings and the input ask. What could not be
// set is said in the answer and in get_status, never passed off as done.
// `local`: the port of the running configuration, the one the kernel listens on.
SystemOutcome switch_system(AppState& st, const connection::ConnectInput& input,
                            const std::optional<std::pair<std::string, std::uint16_t>>& local) {
  auto& k = km(st);
  const settings_store::Settings settings = st.settings_store->typed();
  const bool tun = settings.tun;
  const bool system_proxy = settings.systemProxy;
  const bool dns_hijack = settings.dnsHijack;
  std::string dns_service = input.dnsService ? *input.dnsService : dns_service_setting(st);

  SystemOutcome outcome;
  auto record = [](util::Result<std::string> r) {
    return r.ok() ? SystemChange{true, std::nullopt} : SystemChange{false, r.error()};
  };
  if (input.proxyHost && input.proxyPort)
    outcome.proxy = record(st.connection->system->apply_system_proxy(*input.proxyHost, *input.proxyPort));
  else if ((system_proxy || input.system_proxy) && local)
    outcome.proxy = record(st.connection->system->apply_system_proxy(local->first, local->second));
  else if (system_proxy || input.system_proxy)
    outcome.proxy = SystemChange{false, std::string("运行的配置没有本机代理入站，未设置系统代理")};
  if (outcome.proxy && !outcome.proxy->applied) k.push_log("warn", "系统代理设置失败: " + *outcome.proxy->error);

  if ((input.dnsHijack || dns_hijack) && !tun) {
    if (dns_service.empty()) {
      outcome.dns = SystemChange{false, std::string("找不到默认路由的网络接口，已跳过系统 DNS 配置")};
      k.push_log("warn", *outcome.dns->error);
    } else if (k.is_elevated()) {
      outcome.dns = record(st.connection->system->configure_dns("127.0.0.1", dns_service));
      if (!outcome.dns->applied) k.push_log("warn", "DNS 劫持配置失败: " + *outcome.dns->error);
    } else {
      outcome.dns = SystemChange{false, std::string("Fake-IP DNS 劫持需要管理员权限，已跳过系统 DNS 配置")};
      k.push_log("warn", *outcome.dns->error);
    }
  }
  return outcome;
}

// Connected: the records, the strategy engine, the counters of the last run and the downloads after
// a connection; the answer.
ConnectResult mark_connected(AppHandle* app, AppState& st, const Json& config, bool tun_inbound,
                             const SystemOutcome& outcome) {
  auto& k = km(st);
  st.set_connection_state(ConnectionState::connected);
  st.set_last_error(std::nullopt);
  k.push_log("info", "连接成功");
  if (auto s = st.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::wasConnected, true));
      !s.ok())
    st.log.warn("the connection is not remembered for the next start: " + s.error());
  strategy_sync::sync_strategy_engine(st);
  auto engine_config = st.strategy_engine->config();
  engine_config.test_url = st.public_services.delay_check;
  st.strategy_engine->start(engine_config);
  st.traffic_state.lock()->reset();
  st.insights_state.lock()->forget_connections();
  std::optional<std::string> node = st.selected_node();
  emit_status(app, "connected");
  ruleset_control::spawn_fetch_uncached(app, st);
  const bool tun_up = tun_inbound && tun_in_place(st, config);
  if (tun_inbound && !tun_up) k.push_log("warn", "TUN 未生效：未见虚拟网卡或其路由，流量未经 TUN");
  std::optional<ConnectedNode> shown;
  if (node) {
    const auto stored = st.node_store->get_node(*node);
    shown = ConnectedNode{stored ? stored->name : *node, *node};
  }
  ConnectResult result{std::move(shown), tun_up};
  // Only what could not be set is named: connected, yet not routed the way the settings ask.
  if (outcome.proxy && !outcome.proxy->applied) result.systemProxy = outcome.proxy;
  if (outcome.dns && !outcome.dns->applied) result.dns = outcome.dns;
  return result;
}

}  // namespace

util::Result<ConnectResult> connect(AppHandle* app, AppState& st, const connection::ConnectInput& input) {
  std::lock_guard<std::mutex> one_at_a_time(st.connection->lock);
  auto& k = km(st);
  ConnectionState cs = st.connection_state();
  // A connection made from a given or overriding configuration has no generation warnings of its own.
  if (cs == ConnectionState::disconnected || cs == ConnectionState::failed) st.generation_warnings.set({});
  if (cs == ConnectionState::connecting || cs == ConnectionState::disconnecting)
    return util::err(std::string("当前状态不允许连接：") + connection_state_text(cs));
  if (cs == ConnectionState::connected) {
    auto running = k.current_config();
    return ConnectResult{std::nullopt, running && tun_in_place(st, *running)};
  }
  if (input.proxyHost && input.proxyPort && !valid_proxy_host(*input.proxyHost))
    return util::err("无效的代理主机: " + *input.proxyHost);

  const bool tun_setting = st.settings_store->typed().tun;
  std::optional<std::string> daemon_error;
  if (tun_setting && !k.is_elevated()) {
    if (auto r = k.daemon().ensure_running(k.data_dir); !r.ok()) daemon_error = r.error();
  }

  auto chosen = choose_config(app, st, input);
  if (!chosen.ok()) return util::err(chosen.error());
  const Json& config = chosen->shared.get();
  const bool tun_inbound = kernel_manager::config_has_tun(config);
  if (auto rights = check_tun_rights(app, st, tun_setting, tun_inbound, daemon_error); !rights.ok())
    return util::err(rights.error());
  // Made once: the check and the kernel read the same file text.
  const std::string text = kernel_manager::kernel_file_text(config);
  // The kernel's start refuses what its check refuses, so from disconnected it is started at once;
  // only the tag references, which neither resolves before the start, are looked at first.
  if (auto dangling = config::dangling_references(config); !dangling.empty()) {
    std::string why = config::joined_problems(dangling);
    if (chosen->custom) {
      std::string msg = "自定义配置（custom-config.json）引用了不存在的标签: " + why + "；可在配置页重置为自动生成配置";
      return fail(app, st, msg, msg);
    }
    return fail(app, st, "配置验证失败: " + why, "配置验证失败: " + why);
  }
  if (auto started = start_kernel(app, st, chosen->shared, text, input, chosen->custom); !started.ok())
    return util::err(started.error());

  const SystemOutcome outcome = switch_system(st, input, local_proxy(config));
  st.connection->system_outcome.set(outcome);
  st.connection->given_config = chosen->given ? std::optional<util::JsonValue>(*input.config) : std::nullopt;
  return mark_connected(app, st, config, tun_inbound, outcome);
}

std::string dns_service_setting(AppState& st) {
  auto set = st.settings_store->typed().dnsService;
  if (set && !set->empty()) return *set;
  return st.connection && st.connection->system ? st.connection->system->default_dns_interface().value_or("") : "";
}

void put_back_system(AppState& st, const std::string& dns_service) {
  auto said = [&st](const std::string& what, const std::string& why) {
    st.log.warn(what + ": " + why);
    if (st.kernel) st.kernel->push_log("warn", what + ": " + why);
  };
  if (auto r = st.connection->system->clear_system_proxy(); !r.ok()) said("系统代理未能恢复", r.error());
  if (auto r = st.connection->system->clear_dns(dns_service); !r.ok()) said("系统 DNS 未能恢复", r.error());
}

util::Result<std::string> restore_dns(AppState& st) {
  std::string service = dns_service_setting(st);
  auto r = st.connection->system->clear_dns(service);
  if (!r.ok()) return util::err(r.error());
  if (auto s = st.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::dnsHijack, false));
      !s.ok())
    return util::err("DNS 已恢复，但设置未能保存: " + s.error());
  return service;
}

bool tun_in_place(AppState& st, const Json& config) {
  auto name = kernel_manager::tun_interface(config, km(st).log_snapshot());
  return name && st.routes->tun_routing(*name).active();
}

util::Status disconnect(AppHandle* app, AppState& st) {
  std::lock_guard<std::mutex> one_at_a_time(st.connection->lock);
  ConnectionState cs = st.connection_state();
  if (cs == ConnectionState::disconnected || cs == ConnectionState::disconnecting) return {};
  st.set_connection_state(ConnectionState::disconnecting);
  if (auto s = st.settings_store->update(settings_store::SettingsPatch().set(&settings_store::Settings::wasConnected, false));
      !s.ok())
    st.log.warn("the disconnect is not remembered for the next start: " + s.error());
  emit_status(app, "disconnecting");
  st.strategy_engine->stop();
  auto stopped = km(st).stop_kernel();
  km(st).forget_stopped_config();
  st.connection->given_config.reset();
  st.connection->system_outcome.set(SystemOutcome{});
  put_back_system(st, dns_service_setting(st));
  st.set_connection_state(ConnectionState::disconnected);
  if (!stopped.ok()) {
    st.set_last_error(stopped.error());
    km(st).push_log("error", "断开连接失败: " + stopped.error());
  } else {
    st.set_last_error(std::nullopt);
  }
  emit_connected(app, false);
  // The configuration and the kernel's views of 25,000 nodes are gone: their pages go back too.
  platform::release_free_memory();
  if (!stopped.ok()) return util::err(stopped.error());
  return {};
}

ReapplyOutcome reapply(AppHandle* app, AppState& st) { return reapply(app, st, nullptr); }

ReapplyOutcome reapply(AppHandle* app, AppState& st, std::string* refusal) {
  std::lock_guard<std::mutex> one_at_a_time(st.connection->lock);
  auto& k = km(st);
  if (st.connection_state() != ConnectionState::connected) return ReapplyOutcome::not_connected;
  if (st.settings_store->typed().tun && !k.is_elevated()) (void)k.daemon().ensure_running(k.data_dir);
  // A configuration handed to connect stays what runs until disconnect.
  std::optional<Json> config;
  if (st.connection->given_config) config = st.connection->given_config->get();
  else config = load_custom_config(st);
  if (!config) {
    auto generated = build_effective_config(st);
    if (!generated.ok()) {
      // The running kernel stays as it is; the edit reaches it once a configuration can be made.
      k.push_log("warn", "配置生成失败，编辑未重新应用到内核: " + generated.error());
      return ReapplyOutcome::no_configuration;
    }
    config = std::move(generated).value();
  }
  Json applied = apply_log_level(st, std::move(*config));
  if (k.config_equals(applied)) {
    emit_kernel(app, {std::nullopt, "config_unchanged", false});
    return ReapplyOutcome::unchanged;
  }
  // Only selectors' picks changed: the kernel takes them through its API, its connections stay open.
  if (auto running = k.running_config())
    if (auto picks = selection_only_change(running->get(), applied); picks && switch_live(st, *picks) &&
                                                               k.adopt_running_config(applied).ok()) {
      emit_kernel(app, {std::nullopt, "selection_switched", false});
      return ReapplyOutcome::switched_live;
    }
  // The running kernel is kept when the new configuration would not start: its references and the
  // kernel's check come before the stop. This is the one check on the road, as a kernel that runs is
  // worth more than the edit.
  std::optional<std::string> refused;
  if (auto dangling = config::dangling_references(applied); !dangling.empty())
    refused = config::joined_problems(dangling);
  else if (auto checked = kernel_check(st, applied); !checked.ok())
    refused = checked.error();
  if (refused) {
    k.push_log("warn", "新配置未通过检查，内核仍以原配置运行: " + *refused);
    emit_kernel(app, {*refused, std::nullopt, false});
    if (refusal) *refusal = *refused;
    return ReapplyOutcome::kept_running;
  }
  auto restarted = k.restart_kernel(applied);
  // Answered only once the kernel serves again on the new configuration's port.
  if (restarted.ok() && !restarted->running) restarted = util::err(std::string("sing-box 启动失败"));
  if (restarted.ok())
    if (Served served = wait_until_serving(st, applied); served.failure != ServeFailure::none)
      restarted = util::err(std::move(served.message));
  if (restarted.ok()) {
    emit_kernel(app, {std::nullopt, std::nullopt, true});
    strategy_sync::sync_strategy_engine(st);
    return ReapplyOutcome::reloaded;
  }
  const std::string& e = restarted.error();
  st.set_connection_state(ConnectionState::failed);
  st.set_last_error("重启 sing-box 失败: " + e);
  k.push_log("error", "重启 sing-box 失败: " + e);
  put_back_system(st, dns_service_setting(st));
  emit_kernel(app, {e, std::nullopt, false});
  // The front end follows the connection event: it must stop showing "connected".
  emit_status(app, "failed");
  return ReapplyOutcome::failed;
}

bool adopt_running_kernel(AppHandle* app, AppState& st) {
  // It changes the connection state as connect does, so it waits for a connect under way.
  std::lock_guard<std::mutex> one_at_a_time(st.connection->lock);
  if (!km(st).adopt_daemon_kernel()) return false;
  if (st.connection_state() == ConnectionState::connected) return true;
  st.set_connection_state(ConnectionState::connected);
  emit_connected(app, true);
  return true;
}

void restore_after_unclean_end(AppState& st) {
  auto& k = km(st);
  // A run killed while connected leaves its kernel serving with nobody to stop or adopt it: unless
  // the kernel service holds it, it is stopped (our executable, our uid) and the system put back.
  const auto runtime = st.data_dir.empty() ? std::filesystem::path() : st.data_dir / "runtime";
  std::error_code ec;
  const bool files_left = !runtime.empty() && (std::filesystem::exists(runtime / "config.json", ec) ||
                                               std::filesystem::exists(runtime / "check.json", ec));
  // Only a run of this data folder leaves its files behind; without them a kernel of ours belongs to
  // someone else (another folder, a check in progress) and is left alone.
  if (!k.process_status().running && files_left) {
    std::optional<int> held;
    if (!st.data_dir.empty())
      if (auto ds = k.daemon().query_status(st.data_dir); ds && ds->running && ds->pid) held = static_cast<int>(*ds->pid);
    for (int pid : k.kill_leftovers(held)) st.log.warn("已停止上次运行遗留的 sing-box 进程 pid=" + std::to_string(pid));
    // Its files hold every credential of the configuration.
    if (!held && !k.any_own_kernel_running() && !runtime.empty()) {
      std::filesystem::remove(runtime / "config.json", ec);
      std::filesystem::remove(runtime / "check.json", ec);
    }
  }
  // The TUN hold of a killed run whose own kernel went with it: the run that was to take it away is
  // gone, and this one starts disconnected.
  (void)k.release_stale_hold();
  auto& sys = *st.connection->system;
  if (!sys.has_record()) return;
  // A kernel of ours still serving the recorded proxy port: the system does not point at a dead port.
  if (km(st).any_own_kernel_running()) return;
  if (auto r = sys.restore_all(); !r.ok()) st.log.warn("恢复上次运行改动的系统设置失败: " + r.error());
  else st.log.info("已恢复上次运行未能还原的系统代理与 DNS 设置");
}

}  // namespace zephlin::connection_control

ZEPHLIN_RECORD(zephlin::connection_control::ConnectedNode);
ZEPHLIN_RECORD(zephlin::connection_control::ConnectResult);

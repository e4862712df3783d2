/*
 * Tests one node by starting a kernel process that routes through it and sending HTTP requests to
 * that kernel's local proxy port. probe_node picks a port, writes the configuration, spawns the
 * kernel and waits until the port accepts, with at most one retry on another port. It then asks
 * the services of the table one after another, judges each answer by the service's rule and looks
 * up the egress address last. Setup failures end up in the row and in report_error instead of
 * being returned as errors.
 */
#include "core/diagnostics/unlock_detector/probe.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <system_error>

#include "core/diagnostics/unlock_detector/services.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "platform/net_probe.hpp"
#include "platform/process_runner.hpp"
#include "platform/redirects.hpp"
#include "util/file_name.hpp"
#include "util/sleeper.hpp"
#include "util/store_file.hpp"
#include "util/text/url.hpp"
#include "util/time_util.hpp"

namespace zephlin::unlock_detector {
namespace {
using namespace std::chrono_literals;
using util::Json;

constexpr auto kStatusTimeout = 12s;
constexpr auto kBodyTimeout = 15s;
constexpr auto kEchoTimeout = 10s;
constexpr auto kGeoTimeout = 6s;
constexpr auto kConnectTry = 500ms;
constexpr auto kReadyPause = 300ms;
constexpr int kMaxRedirects = 10;
// Answers of the public services are small; anything larger is not what was asked for.
constexpr std::uint64_t kMaxBody = 4u << 20;
// The kernel's words when another socket took its port between our pick and its bind.
constexpr std::string_view kAddressInUse = "address already in use";

void all(UnlockNodeResult& row, const char* status) {
  for (const auto& s : service_table()) row.services[s.name] = status;
}

// Without a proxy the request goes out directly. The connect limit equals the total limit, so a
// slow connect may use up all the time. Passing env.cancel lets a stop reach a transfer that is
// already under way.
platform::HttpRequest request(const ProbeEnv& env, const std::string& url, std::chrono::milliseconds timeout,
                              std::optional<std::string> proxy) {
  platform::HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  r.connect_timeout = timeout;
  r.proxy = std::move(proxy);
  r.max_body_bytes = kMaxBody;
  r.policy = env.policy;
  r.cancel = env.cancel;
  return r;
}

// A bad URL and a broken redirect chain are both returned as a result with its error set, so
// callers have only ok() to check.
platform::HttpResult fetch(const ProbeEnv& env, const std::string& proxy, const std::string& url,
                           std::chrono::milliseconds timeout) {
  auto parsed = util::text::parse_url(url);
  if (!parsed.ok()) {
    platform::HttpResult bad;
    bad.error = platform::HttpError{platform::HttpErrorKind::invalid_request, parsed.error(), {}};
    return bad;
  }
  auto req = request(env, url, timeout, proxy);
  // The predicate is true for a host that env.policy does not allow, so the policy covers redirect
  // targets as well as the first URL.
  auto followed = platform::send_following_redirects(
      *env.http, req, parsed->host_text(), timeout, kMaxRedirects,
      [&env](std::string_view h) { return !env.policy.allows_host_text(h); });
  // The chain was cut short, so its last answer is not the page asked for. As an error it reads as
  // 0 in probe_status and "" in probe_body.
  if (followed.stop != platform::RedirectStop::none) {
    platform::HttpResult failed;
    failed.error = platform::HttpError{platform::HttpErrorKind::transfer, followed.detail, {}};
    return failed;
  }
  return followed.result;
}

// {"ip"} of the echo through the node, then its country from the geolocation service directly.
void egress(UnlockNodeResult& row, const ProbeEnv& env, const std::string& proxy) {
  auto echo = env.http->send(request(env, env.ip_echo + "?format=json", kEchoTimeout, proxy));
  if (!echo.ok() || echo.response.status < 200 || echo.response.status > 299) return;
  // With exceptions switched off, broken JSON gives a discarded value, which fails the is_object
  // test below.
  Json j = Json::parse(echo.response.body, nullptr, false);
  if (!j.is_object() || !j.contains("ip") || !j["ip"].is_string()) return;
  const std::string ip = j["ip"].get<std::string>();
  // An outside answer goes into a URL below: only an address is taken.
  if (platform::classify_address_text(ip) == platform::AddressClass::not_an_address || ip.front() == '[') return;
  row.ip = ip;
  // Set before the lookup, so that a known address keeps this text as its country whenever the
  // geolocation request or its answer fails.
  row.country = "未知";
  auto geo = env.http->send(request(env, env.ip_geo + "/json/" + util::text::percent_encode(ip, util::text::PercentEncodeSet::component) +
                                         "?fields=country,countryCode",
                                    kGeoTimeout, std::nullopt));
  if (!geo.ok() || geo.response.status < 200 || geo.response.status > 299) return;
  Json g = Json::parse(geo.response.body, nullptr, false);
  if (!g.is_object()) return;
  // countryCode is used only when the country key is absent. A country that is present but no
  // string leaves the text set above.
  const Json* chosen = g.contains("country") ? &g["country"] : g.contains("countryCode") ? &g["countryCode"] : nullptr;
  if (chosen && chosen->is_string()) row.country = chosen->get<std::string>();
}

// Waits until something accepts on the port while the child still runs; false when the child ended
// or the time ran out.
bool cancelled(const ProbeEnv& env) { return env.cancel && env.cancel->load(); }

// Tries at once and then again after each pause, timed by the steady clock so that a change of the
// wall clock cannot stretch or cut the wait. A cancel also gives false, so the caller has to look
// at the child and the flag to learn the reason.
bool wait_ready(const ProbeEnv& env, platform::ChildProcess& child, std::uint16_t port) {
  const auto start = env.clock->steady();
  while (env.clock->steady() - start < env.ready_limit && !cancelled(env)) {
    if (!child.is_running()) return false;
    // Asked again after the connect, because another program may own the port and accept while
    // this kernel is failing to bind and ending.
    if (env.net->tcp_reachable("127.0.0.1", port, kConnectTry)) return child.is_running();
    env.sleeper->sleep(kReadyPause);
  }
  return false;
}

// The error_code overload reports through ec instead of throwing, and a file that is already gone
// is no error.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

// Rules are matched first: private ranges and UDP port 53 leave directly, so name lookups do not
// depend on the node. Everything else falls to "final", which has to equal the outbound's tag,
// hence the overwrite of whatever tag the node's outbound carried.
Json build_probe_config(const Json& node_outbound, const std::string& tag, std::uint16_t port) {
  Json outbound = node_outbound;
  outbound["tag"] = tag;
  Json private_nets = Json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8"});
  return Json{
      {"log", {{"level", "warn"}}},
      {"dns", {{"servers", Json::array({{{"type", "udp"}, {"tag", "local"}, {"server", "223.5.5.5"}, {"server_port", 53}}})}}},
      {"inbounds", Json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
      {"outbounds", Json::array({outbound, {{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}})},
      {"route",
       {{"auto_detect_interface", true},
        {"final", tag},
        {"rules", Json::array({{{"action", "route"}, {"outbound", "direct"}, {"ip_cidr", private_nets}},
                               {{"action", "route"}, {"outbound", "direct"}, {"network", "udp"}, {"port", 53}}})}}}};
}

// 0 is no HTTP status, so a failed request cannot be mistaken for an answer.
std::uint16_t probe_status(const ProbeEnv& env, const std::string& proxy, const std::string& url) {
  auto r = fetch(env, proxy, url, kStatusTimeout);
  if (!r.ok()) return 0;
  return static_cast<std::uint16_t>(r.response.status);
}

std::string probe_body(const ProbeEnv& env, const std::string& proxy, const std::string& url) {
  auto r = fetch(env, proxy, url, kBodyTimeout);
  if (!r.ok()) return "";
  return r.response.body;
}

UnlockNodeResult probe_node(const ProxyNode& node, const ProbeEnv& env) {
  UnlockNodeResult row{node.id, node.name, node.server, node.port, std::nullopt, std::nullopt, {}};
  // Fills the row in place and returns a copy of it, so each early exit is a single return. It
  // removes no file; exits after the configuration is written do that themselves.
  auto setup_failed = [&](const std::string& message) {
    all(row, kFailed);
    if (env.report_error) env.report_error(message);
    return row;
  };
  std::error_code ec;
  std::filesystem::create_directories(env.folder, ec);
  if (ec) return setup_failed("创建目录失败: " + ec.message());
  auto outbound = env.node_outbound(node);
  if (!outbound.ok()) return setup_failed("序列化配置失败: " + outbound.error());
  // A port the system hands out: fixed ports would meet the daemon's and the user's own.
  auto port = env.net->free_loopback_port();
  if (!port.ok()) return setup_failed("启动 sing-box 失败: " + port.error());
  // The other two outbounds' tags are taken.
  const std::string tag = node.name.empty() || node.name == "direct" || node.name == "block" ? "node-" + node.id : node.name;
  // A node id from an import is outside input: only a plain name goes into the path.
  const std::string file_id = util::is_safe_file_component(node.id) ? node.id : "node-" + std::to_string(*port);
  // Fixed before the loop, so a second attempt overwrites the same file with its new port and only
  // one file has to be removed.
  const std::filesystem::path file = env.folder / ("unlock-" + file_id + ".json");

  std::unique_ptr<platform::ChildProcess> started;
  for (int attempt = 0;; ++attempt) {
    auto written = util::store_file::write(file, util::dump_pretty(build_probe_config(*outbound, tag, *port)));
    if (!written.ok()) return setup_failed("写入配置失败: " + written.error());
    // New for each attempt, so the first kernel's bind error cannot count against the second. The
    // callbacks share ownership of the flag, and it is atomic because the lines may arrive on
    // another thread.
    auto port_taken = std::make_shared<std::atomic<bool>>(false);
    auto read_line = [port_taken](std::string_view line) {
      if (line.find(kAddressInUse) != std::string_view::npos) port_taken->store(true);
    };
    platform::SpawnOptions opts;
    opts.on_stdout_line = read_line;
    opts.on_stderr_line = read_line;
    auto child = env.runner->spawn({env.kernel.string(), "run", "-c", std::filesystem::absolute(file, ec).string(), "-D",
                                        std::filesystem::absolute(env.folder, ec).string()}, opts);
    if (!child.ok()) {
      remove_quietly(file);
      return setup_failed("启动 sing-box 失败: " + child.error());
    }
    if (wait_ready(env, **child, *port)) {
      started = std::move(*child);
      break;
    }
    auto& kernel = **child;
    // Read before the kill, after which a kernel that was merely silent would look the same as one
    // that ended by itself.
    const bool exited = !kernel.is_running();
    (void)kernel.kill();
    // Once it has ended, every line it wrote has been read.
    (void)kernel.wait(std::chrono::milliseconds(2000));
    // The message alone is not enough, since a kernel that is still running has not given up over
    // it. An exit without the message gets no second attempt.
    const bool clash = exited && port_taken->load();
    // The port went to another socket before the kernel bound it, or the kernel never listened on
    // it: says nothing of the node, so once more on another port.
    if (attempt == 0 && (clash || !exited) && !cancelled(env)) {
      port = env.net->free_loopback_port();
      if (!port.ok()) {
        remove_quietly(file);
        return setup_failed("启动 sing-box 失败: " + port.error());
      }
      continue;
    }
    remove_quietly(file);
    if (clash) {
      all(row, kNotTested);
      if (env.report_error) env.report_error("启动 sing-box 失败: 端口 " + std::to_string(*port) + " 已被占用");
      return row;
    }
    // Reached when the kernel exited for another reason, when it stayed silent on the second port
    // too, or when a cancel came without a clash.
    all(row, kFailed);
    // A kernel that ended by itself refused the node; one that only stayed silent says nothing more.
    if (exited && env.report_error) env.report_error("sing-box 启动后立即退出");
    return row;
  }
  auto& kernel = *started;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*port);
  const auto& table = service_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Service& s = table[i];
    if (cancelled(env)) {
      // The remaining services are filled in and not skipped, so the row has an entry for every
      // service even after a stop.
      row.services[s.name] = kFailed;
      continue;
    }
    // Origins are matched by index, so their order must follow the table. An index past their end
    // leaves the bare path, such as "/favicon.ico".
    const std::string url = (i < env.origins.size() ? env.origins[i] : std::string()) + s.path;
    row.services[s.name] = s.probe == Probe::status ? judge_status(s.rule, probe_status(env, proxy, url))
                                                    : judge_body(s.rule, probe_body(env, proxy, url));
  }
  // The echo goes through the node, so this has to run before the kernel is killed.
  if (!cancelled(env)) egress(row, env, proxy);
  (void)kernel.kill();
  (void)kernel.wait(std::nullopt);
  // Comes after the wait, as some systems refuse to delete a file that a running process holds
  // open.
  remove_quietly(file);
  return row;
}

}  // namespace zephlin::unlock_detector

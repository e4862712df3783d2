/*
 * Runs a short-lived kernel process of its own for the nodes under test, so that each can be
 * reached by a tag in that kernel. Starting turns the nodes into a plan of outbounds, tags and
 * reasons for leaving some out, writes the outbounds to a config file, spawns the kernel and polls
 * its API until it answers. The object then owns the process and its destructor stops it. Errors
 * after the spawn rely on that same destructor, because the early return drops the half-built
 * object.
 */
#include "control/node_test/probe_kernel.hpp"

#include <csignal>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "config/kernel_tags.hpp"
#include "config/outbound.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/http_client.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/process_runner.hpp"
#include "util/ids.hpp"
#include "util/sleeper.hpp"
#include "util/store_file.hpp"

namespace zephlin::node_test {
namespace {
using util::Json;
using namespace std::chrono_literals;

// A kernel with tens of thousands of outbounds takes a few seconds to decode them.
constexpr auto kStartDeadline = 20s;
// Between two looks at the API while it comes up: short at first, then at most this.
constexpr auto kFirstLook = 10ms;
// The wait doubles up to this cap: 10, 20, 40, 80, 160, then 200 ms. A small config is noticed
// almost at once and a large one is not polled needlessly often.
constexpr auto kLongestLook = 200ms;

// What one start takes from the nodes: the full outbound list for the config, and for each node
// its id in either tags or left_out.
struct Plan {
  Json outbounds = Json::array();
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> left_out;
};

Plan plan_of(AppState& st, const std::vector<ProxyNode>& nodes) {
  Plan p;
  const config::KernelTags tags = st.kernel ? st.kernel->build_tags() : std::nullopt;
  // Extra outbounds that a node brings along are held back, so the final list runs nodes first,
  // then companions, then direct.
  std::vector<Json> companions;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ProxyNode& n = nodes[i];
    auto c = config::outbound::node_to_test_outbound(n);
    if (!c.outbound) {
      p.left_out[n.id] = c.warnings.empty() ? "节点「" + n.name + "」内核无法运行" : c.warnings.back();
      continue;
    }
    if (auto missing = config::missing_kernel_tag(*c.outbound, tags)) {
      p.left_out[n.id] = "节点「" + n.name + "」需要内核构建标签 " + *missing + "，当前内核没有";
      continue;
    }
    // Tags of our own: node names may repeat or take the fixed outbounds' words.
    const std::string tag = "probe-" + std::to_string(i);
    // Retagging needs the conversion whole, so it comes before the outbound and its companions are
    // moved out. The number is the position in nodes, not a running count: with the second of
    // three nodes left out, the tags are probe-0 and probe-2.
    config::outbound::retag(c, tag);
    p.tags[n.id] = tag;
    p.outbounds.push_back(std::move(*c.outbound));
    for (Json& companion : c.companions) companions.push_back(std::move(companion));
  }
  for (Json& companion : companions) p.outbounds.push_back(std::move(companion));
  // config_of names this tag as the route's final outbound, so it has to be in the list whatever
  // the nodes are.
  p.outbounds.push_back(Json{{"tag", "direct"}, {"type", "direct"}});
  return p;
}

Json config_of(Json outbounds, std::uint16_t api_port, const std::string& secret) {
  Json doc = Json::object();
  doc["log"] = Json{{"level", "warn"}, {"timestamp", false}};
  doc["dns"] = Json{{"final", "local"}, {"servers", Json::array({Json{{"tag", "local"}, {"type", "local"}}})}};
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = Json{{"auto_detect_interface", true}, {"default_domain_resolver", "local"}, {"final", "direct"}};
  doc["experimental"] =
      Json{{"clash_api", Json{{"external_controller", "127.0.0.1:" + std::to_string(api_port)}, {"secret", secret}}}};
  // Works on the finished document, so it has to follow the step that fills in outbounds.
  config::outbound::move_endpoints(doc);
  return doc;
}

// The last lines the kernel wrote, for the message when it does not come up.
struct Tail {
  // Guards lines between the output callbacks and start(), which reads them while the child may
  // still be writing.
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string_view line) {
    std::lock_guard lock(m);
    // At most 8 lines stay, so a ninth pushes out the oldest. Each is cut to 300 bytes, which
    // bounds both the memory held and the error message built from it.
    if (lines.size() == 8) lines.erase(lines.begin());
    lines.emplace_back(line.substr(0, 300));
  }
  std::string last() {
    std::lock_guard lock(m);
    return lines.empty() ? std::string() : lines.back();
  }
};

}  // namespace

util::Result<std::unique_ptr<ProbeKernel>> ProbeKernel::start(AppState& st, const std::vector<ProxyNode>& nodes) {
  if (!st.kernel) return util::err("没有内核");
  std::error_code ec;
  const auto exe = st.kernel->kernel_path();
  if (exe.empty() || !std::filesystem::is_regular_file(exe, ec)) return util::err("找不到内核 " + exe.string());
  Plan plan = plan_of(st, nodes);
  std::unique_ptr<ProbeKernel> k(new ProbeKernel());
  k->tags_ = std::move(plan.tags);
  k->left_out_ = std::move(plan.left_out);
  if (k->tags_.empty()) return k;  // nothing to run: every node says why it is left out

  // A port the system hands out now; the kernel takes it a moment later.
  auto listener = st.listen_callback ? st.listen_callback() : util::Result<std::unique_ptr<platform::LoopbackListener>>(
                                                                  util::err("没有本地端口"));
  if (!listener.ok()) return util::err("测试内核没有可用的本地端口: " + listener.error());
  const std::uint16_t port = (*listener)->port();
  // The listener has to let go of the port before the spawn, or the kernel could not bind it.
  listener->reset();

  // The one secret goes into the config and stays in the endpoint for the requests, so both sides
  // agree. The endpoint is given a plain pointer to the HTTP client that st owns, so st must
  // outlive this object.
  k->api_ = clash_api::Endpoint{st.http.get(), port, st.ids().short_hex(32)};
  const auto runtime = st.data_dir / "runtime";
  std::filesystem::create_directories(runtime, ec);
  const auto file = runtime / ("probe-" + st.ids().short_hex(12) + ".json");
  // Owner-only: the file holds the nodes' credentials; it goes as soon as the kernel has read it.
  if (auto w = util::store_file::write_bytes(file, util::dump_compact(config_of(std::move(plan.outbounds), port,
                                                                                  k->api_.secret)));
      !w.ok())
    return util::err("无法写入测试内核配置: " + w.error());
  // Shared with both callbacks, since the child can still write after start() has returned and its
  // locals are gone.
  auto tail = std::make_shared<Tail>();
  platform::SpawnOptions o;
  o.working_dir = runtime;
  o.on_stderr_line = [tail](std::string_view line) { tail->add(line); };
  o.on_stdout_line = [tail](std::string_view line) { tail->add(line); };
  auto child = st.kernel->runner().spawn({exe.string(), "run", "-c", file.string(), "-D", runtime.string()}, o);
  if (!child.ok()) {
    std::filesystem::remove(file, ec);
    return util::err("测试内核无法启动: " + child.error());
  }
  // From here on the object owns the child, so returning an error also stops the process.
  k->child_ = std::move(*child);

  const auto deadline = st.clock().steady() + kStartDeadline;
  auto wait = kFirstLook;
  for (;;) {
    auto r = st.http->send(clash_api::make_request(k->api_, "GET", clash_api::base_url(port) + "/version", 1s));
    if (r.ok() && r.response.status == 200) break;
    // Looked at only after a failed request, so a kernel that answers on the last try still
    // counts. A child that has exited ends the loop at once instead of using up the 20 s.
    if (!k->child_->is_running() || st.clock().steady() >= deadline) {
      std::filesystem::remove(file, ec);
      const std::string said = tail->last();
      return util::err(k->child_->is_running() ? std::string("测试内核启动超时")
                                               : "测试内核启动后退出" + (said.empty() ? "" : ": " + said));
    }
    st.sleeper().sleep(wait);
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestLook);
  }
  std::filesystem::remove(file, ec);
  return k;
}

ProbeKernel::~ProbeKernel() {
  if (!child_) return;
  (void)child_->send_signal(SIGTERM);
  // A kernel that ignores SIGTERM for 3 s is killed and given 2 s more, so destruction can block
  // the caller for about 5 s.
  if (!child_->wait(3s)) {
    (void)child_->kill();
    (void)child_->wait(2s);
  }
}

std::optional<std::string> ProbeKernel::tag_of(const std::string& node_id) const {
  auto it = tags_.find(node_id);
  if (it == tags_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zephlin::node_test

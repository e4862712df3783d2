/*
 * Answers two questions about the live connection: what it looks like now, and whether traffic
 * gets out through the local proxy. The details merge the connection state, the kernel process,
 * the settings and the strategy engine with one request to the kernel's loopback API, signed with
 * the secret api_secret finds. The verification instead fetches an IP echo address through the
 * proxy that running_local_proxy names. Both report a failed request inside the returned JSON,
 * where "ok" stays true, so callers must read the other keys.
 */
#include "control/connection_control/connection_control.hpp"

#include "core/aggregate/app_state/app_state.hpp"
#include "core/kernel/connection/connection.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/state/secret_store/clash_secret.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_engine/strategy_engine.hpp"
#include "platform/http_client.hpp"
#include "util/ids.hpp"
#include "util/text/unicode.hpp"
#include "core/state/settings_store/settings.hpp"

#include <string>
#include <vector>

namespace zephlin::connection_control {
namespace {
using Json = util::Json;

// The running configuration's own API secret, else the stored one.
std::optional<std::string> api_secret(AppState& st) {
  // A level that is absent or of another type falls through to the stored secret. A string found
  // here is returned even when empty, so it still wins over the stored one.
  if (auto c = st.kernel->current_config(); c && c->is_object()) {
    auto e = c->find("experimental");
    if (e != c->end() && e->is_object()) {
      auto a = e->find("clash_api");
      if (a != e->end() && a->is_object()) {
        auto s = a->find("secret");
        if (s != a->end() && s->is_string()) return s->get<std::string>();
      }
    }
  }
  // No secret store and a failed read both end as nullopt, which first_chain turns into a request
  // without an Authorization header.
  if (!st.secrets) return std::nullopt;
  auto s = secret_store::clash_api_secret(*st.secrets, st.ids());
  if (!s.ok()) return std::nullopt;
  return *s;
}

// The chain of the first connection the kernel reports, final outbound first (the node, then the
// groups it was picked through); empty when there is none.
std::vector<std::string> first_chain(AppState& st, std::uint16_t api_port) {
  platform::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(api_port) + "/connections";
  // Bounds how long a details request can wait for a kernel that does not answer.
  req.timeout = std::chrono::seconds(5);
  req.policy = platform::HostPolicy::loopback_only();
  if (auto secret = api_secret(st); secret && !secret->empty())
    req.headers.emplace_back("Authorization", "Bearer " + *secret);
  auto r = st.connection->http->send(req);
  // Each failure from here on gives the same empty chain, so the caller cannot tell an unreachable
  // API from a kernel with no connections.
  if (!r.ok() || r.response.status < 200 || r.response.status > 299) return {};
  auto body = util::parse_json(r.response.body);
  if (!body.ok() || !body->is_object() || !body->contains("connections")) return {};
  const Json& list = (*body)["connections"];
  // The order matters: indexing a const Json past its end or by an absent key is undefined, so
  // emptiness and the key are tested before list[0] and "chains" are read.
  if (!list.is_array() || list.empty() || !list[0].is_object() || !list[0].contains("chains")) return {};
  const Json& chains = list[0]["chains"];
  if (!chains.is_array()) return {};
  std::vector<std::string> out;
  // Entries that are not strings are dropped and the rest keep their order, which the caller's
  // front() and back() rely on.
  for (const Json& c : chains)
    if (c.is_string()) out.push_back(c.get<std::string>());
  return out;
}

}  // namespace

util::Json get_connection_details(AppState& st) {
  ConnectionState cs = st.connection_state();
  auto status = st.kernel->process_status();
  const settings_store::Settings settings = st.settings_store->typed();
  // The port the kernel listens on, read from what it runs: a stored override may listen elsewhere.
  const auto [host, mixed] = running_local_proxy(st);
  const std::uint16_t api = settings.clashPort;
  const std::string& mode = settings.routingMode;
  Json out = Json::object();
  out["ok"] = true;
  // Both are needed: the state can still say connected after the kernel process has ended.
  out["connected"] = cs == ConnectionState::connected && status.running;
  out["kernel"] = Json{{"running", status.running}, {"pid", status.pid ? Json(*status.pid) : Json()}};
  out["mode"] = mode;
  out["strategy"] = st.strategy_engine->snapshot_json();
  // The node that carries the traffic, and the group it came through when it came through one.
  const std::vector<std::string> chain = status.running ? first_chain(st, api) : std::vector<std::string>();
  // For the chain {"node-a", "auto"} the exit is "node-a" and the group "auto"; for {"direct"} the
  // exit is "direct" and the group null.
  out["activeExit"] = chain.empty() ? Json() : Json(chain.front());
  // With the kernel stopped these two keys are absent, while activeExit is present as null.
  if (status.running) {
    // In a chain of three or more this is the outermost group; those in between show only in
    // activeChain.
    out["activeGroup"] = chain.size() < 2 ? Json() : Json(chain.back());
    out["activeChain"] = chain;
  }
  out["proxy"] = Json{{"host", host},
                      {"port", mixed},
                      {"systemProxy", settings.systemProxy},
                      {"tun", settings.tun}};
  return out;
}

util::Json verify_connection(AppState& st) {
  ConnectionState cs = st.connection_state();
  auto status = st.kernel->process_status();
  // Checked before any request: without a running kernel there is no local proxy to send it
  // through.
  if (cs != ConnectionState::connected || !status.running)
    return Json{{"ok", true}, {"verified", false}, {"reason", "内核未运行或尚未连接"}};
  const auto [host, mixed] = running_local_proxy(st);
  platform::HttpRequest req;
  req.url = st.connection->ip_echo_url;
  req.proxy = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(mixed);
  req.timeout = std::chrono::seconds(10);
  req.policy = st.connection->allow_loopback_targets ? platform::HostPolicy::allow_loopback_for_tests()
                                                     : platform::HostPolicy::public_only();
  auto r = st.connection->http->send(req);
  if (!r.ok() && r.error->kind == platform::HttpErrorKind::invalid_request)
    // A check made without the local proxy would prove nothing about it.
    return Json{{"ok", true}, {"verified", false}, {"reason", "无法建立经本地代理的验证客户端: " + r.error->message},
                {"proxyPort", mixed}, {"proxyRequired", true}};
  // Any other failure or a status outside 200 to 299 leaves the exit unknown, so the answer is
  // unverified and the user is asked to look in a browser.
  if (!r.ok() || r.response.status < 200 || r.response.status > 299)
    return Json{{"ok", true},
                {"verified", false},
                {"reason", "无法完成外部 IP 验证，请打开浏览器访问 IP 查询网站确认"},
                {"proxyPort", mixed},
                {"proxyRequired", true}};
  // Trimming comes before the emptiness test, so a body of nothing but line breaks counts as
  // unverified.
  std::string body(util::text::trim(r.response.body));
  return Json{{"ok", true}, {"verified", !body.empty()}, {"proxyIp", body}, {"proxyPort", mixed}, {"proxyRequired", true}};
}

}  // namespace zephlin::connection_control

/*
 * Works out which node carries the traffic and measures a TCP connect to it. A pass asks the
 * kernel's proxy list for the exit, fills in the address from the stored nodes, and turns to the
 * open connections when the name or the address is still missing. It then compares the exit with
 * previous_, which persists between passes, and writes one sample to the shared latency history.
 * With the kernel stopped it only forgets the previous exit.
 */
#include "control/background/exit_latency.hpp"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>


#include "core/diagnostics/tcp_latency/tcp_latency.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/aggregate/app_state/clash_endpoint.hpp"
#include "platform/net_probe.hpp"
#include "util/time_util.hpp"
#include "util/text/utf8.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::background {
namespace {
using namespace std::chrono_literals;

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Names that do not count as a node when a switch is judged. kNoExit is compared as it stands, the
// others without regard to ASCII case.
bool special_exit(const std::string& name) {
  const std::string l = lower_ascii(name);
  return name == kNoExit || l == "direct" || l == "reject" || l == "block" || l == "pass" || l == "dns-out" ||
         l == "compatible";
}

// Goes by code point, not byte, so letters and digits of other scripts pass too. Invalid UTF-8
// fails before its length is used to advance.
bool host_chars_ok(std::string_view host) {
  std::size_t i = 0;
  while (i < host.size()) {
    const auto d = util::text::decode_utf8(host.substr(i));
    const char32_t c = d.value;
    const bool fine = d.valid && (c == '-' || c == '.' || c == ':' || c == '_' || u_isalnum(static_cast<UChar32>(c)));
    if (!fine) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> exit_from_proxies(const util::Json& doc) {
  std::string exit = kNoExit;
  const auto proxies = doc.find("proxies");
  if (proxies == doc.end() || !proxies->is_object()) return {exit, std::nullopt};
  // nlohmann's objects iterate in byte order of their keys.
  for (const auto& [name, p] : proxies->items()) {
    if (name == "GLOBAL" || !p.is_object()) continue;
    const auto type = p.find("type");
    const auto now = p.find("now");
    // A urltest group that has not tested yet picks nothing.
    if (type == p.end() || !type->is_string() || now == p.end() || !now->is_string() ||
        now->get_ref<const std::string&>().empty())
      continue;
    const std::string t = lower_ascii(type->get<std::string>());
    // Compared in lower case, so the kernel's "URLTest" and "Selector" match.
    if (t != "selector" && t != "urltest" && t != "fallback" && t != "loadbalance") continue;
    exit = now->get<std::string>();
    break;
  }
  if (exit == kNoExit) return {exit, std::nullopt};
  // A group's pick may be a group itself (a strategy inside a strategy): its own pick is the exit.
  for (int depth = 0; depth < 8; ++depth) {
    const auto inner = proxies->find(exit);
    if (inner == proxies->end() || !inner->is_object()) break;
    const auto now = inner->find("now");
    if (now == inner->end() || !now->is_string() || now->get<std::string>().empty()) break;
    exit = now->get<std::string>();
  }
  const auto member = proxies->find(exit);
  if (member == proxies->end() || !member->is_object()) return {exit, std::nullopt};
  const auto server = member->find("server");
  if (server == member->end() || !server->is_string()) return {exit, std::nullopt};
  // Stands when the entry has no port or one that is not an unsigned number.
  std::uint64_t port = 443;
  if (auto pt = member->find("port"); pt != member->end() && pt->is_number_unsigned()) port = pt->get<std::uint64_t>();
  return {exit, server->get<std::string>() + ":" + std::to_string(port)};
}

std::optional<std::pair<std::string, std::uint16_t>> probe_target(const std::string& target) {
  // The last colon is the separator, so a host that itself contains colons stays whole as long as
  // a port follows it.
  const auto colon = target.rfind(':');
  std::string host = colon == std::string::npos ? target : target.substr(0, colon);
  std::uint16_t port = 443;
  if (colon != std::string::npos) {
    if (auto v = util::text::parse_unsigned<std::uint16_t>(std::string_view(target).substr(colon + 1))) port = *v;
  }
  if (host.empty() || !host_chars_ok(host)) return std::nullopt;
  return std::make_pair(host, port);
}

void ExitLatencyMonitor::pass() {
  if (!st_.kernel->process_status().running) {
    // Without this, the first exit after a restart would be compared with one from before the stop
    // and could count as a switch.
    previous_.reset();
    return;
  }
  std::string exit = kNoExit;
  std::optional<std::string> target;
  auto api = app_state::clash_endpoint(st_);
  if (api.ok()) {
    // When the request fails, exit stays kNoExit and the connections are tried next.
    if (auto doc = clash_api::get_proxies(*api, 4s); doc.ok()) std::tie(exit, target) = exit_from_proxies(*doc);
    // The kernel's proxy entries carry no address: the node of that name has it.
    if (exit != kNoExit && !target)
      for (const auto& n : st_.node_store->list_nodes())
        if (n.name == exit) {
          target = n.server + ":" + std::to_string(n.port);
          break;
        }
    // Also entered when the exit has a name but no address. The first connection with a chain then
    // replaces the name, and target is set only if a stored node bears the new one.
    if (exit == kNoExit || !target) {
      if (auto conns = clash_api::get_connections_json(*api); conns.ok() && conns->connections) {
        for (const auto& c : *conns->connections) {
          if (!c.chains || c.chains->empty()) continue;
          exit = c.chains->front();
          for (const auto& n : st_.node_store->list_nodes())
            if (n.name == exit) {
              target = n.server + ":" + std::to_string(n.port);
              break;
            }
          break;
        }
      }
    }
  }
  // Both ends must be real nodes. Going from A to "direct" and then to B records nothing, because
  // previous_ holds "direct" when B appears.
  if (previous_ && !special_exit(*previous_) && !special_exit(exit) && *previous_ != exit) {
    st_.record_self_heal("出口延迟升高或掉线，流策略组自动切换", *previous_ + " \u2192 " + exit, 0);
    ++switches_;
  }
  previous_ = exit;
  // These values stand when there is no usable target, so the minute is still recorded, as a
  // failure with 0.
  bool ok = false;
  std::uint64_t ms = 0;
  if (target && st_.net)
    if (auto t = probe_target(*target)) std::tie(ok, ms) = tcp_latency::tcp_connect_latency(*st_.net, st_.clock(), t->first, t->second, 2500);
  // Locked only after the connect attempt, so other users of the history do not wait on the
  // network.
  auto h = st_.latency_history.lock();
  save_failed_.note(st_.log, "latency-history.json",
                    latency_history::record_minute(*h, ok, static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX)),
                                                   exit, switches_, st_.clock().now()));
}

}  // namespace zephlin::background

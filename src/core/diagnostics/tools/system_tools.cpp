/*
 * Answers small questions about the system from values handed in: what the client can do, what a
 * port's listen attempt means, and which local IPv4 addresses are usable. local_ipv4 builds on
 * is_virtual_adapter and the address helpers; the other answers stand alone. Addresses stay
 * host-order integers between parsing and printing, so block tests are plain shifts and sorting is
 * numeric.
 */
#include "core/diagnostics/tools/system_tools.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "util/record.hpp"
#include "util/record_define.hpp"
#include "util/text/unicode.hpp"
#include "platform/env.hpp"

namespace zephlin::tools {
namespace {

std::optional<std::uint32_t> ipv4_value(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

// The three private blocks of RFC 1918, which a LAN address listing puts first.
bool is_rfc1918(std::uint32_t v) {
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

std::string dotted(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
         "." + std::to_string(v & 255);
}

}  // namespace

const util::rec::Table<CapabilitiesInfo>& record_table(const CapabilitiesInfo*) {
  using R = CapabilitiesInfo;
  namespace r = util::rec;
  static const r::Table<R> t{"CapabilitiesInfo",
                             {r::required("platform", &R::platform), r::required("is_admin", &R::is_admin),
                              r::required("tun_supported", &R::tun_supported),
                              r::required("system_proxy_supported", &R::system_proxy_supported),
                              r::required("dns_supported", &R::dns_supported), r::required("note", &R::note),
                              r::required("protocol_version", &R::protocol_version),
                              r::required("core_version", &R::core_version), r::required("capabilities", &R::capabilities)}};
  return t;
}

CapabilitiesInfo capabilities(bool is_admin, const std::optional<std::string>& kernel_version) {
  CapabilitiesInfo c;
  // The support flags and protocol_version are not set here and keep the defaults of the struct.
  c.platform = platform::kPlatformName;
  c.is_admin = is_admin;
  c.note = "系统代理和 DNS 修改可能需要管理员权限；TUN 由 sing-box 配置并受平台授权限制。";
  c.core_version = kernel_version;
  c.capabilities = {"system_proxy", "dns",        "node_latency_test", "config_check", "subscription_parse",
                    "rule_set_download", "strategy_group", "automation", "insights", "leak_test",
                    "snapshot",     "template",   "device_sync",       "unlock_detect", "tun"};
  return c;
}

std::optional<std::string> port_problem(std::uint16_t port, platform::NetProbe::ListenOutcome o) {
  const std::string p = std::to_string(port);
  // The port counts as free only when both listeners opened. The two mixed results have texts of
  // their own, which leaves the last line for both failing.
  if (o.any && o.loopback) return std::nullopt;
  if (o.any) return "端口 " + p + " 状态异常";
  if (o.loopback) return "端口 " + p + " 可能被占用或无权限在 0.0.0.0 绑定";
  return "端口 " + p + " 已被占用";
}

bool is_virtual_adapter(std::string_view name) {
  static constexpr std::string_view kPatterns[] = {
      "tun",    "utun",   "tap",      "zephlin",  "sing-box",  "singbox",   "wireguard", "loopback",
      "pseudo", "vmware", "vmnet",    "virtualbox", "vboxnet", "virbr",     "docker",    "vpnkit",
      "veth",   "zerotier", "tailscale", "bluetooth", "ppp"};
  // The patterns are lower case, so the name is lowered once before the loop. A match anywhere in
  // it counts: "docker0" and "vethab12" are both virtual.
  std::string lower = util::text::to_lower(name);
  for (auto p : kPatterns)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

std::vector<std::string> local_ipv4(const std::vector<platform::InterfaceAddress>& addresses) {
  std::vector<std::uint32_t> kept;
  for (const auto& a : addresses) {
    auto v = ipv4_value(a.address);
    if (!v || (*v >> 24) == 127 || *v == 0 || (*v >> 16) == ((169u << 8) | 254u)) continue;
    // The generated configuration's own TUN network.
    if (*v >= ((172u << 24) | (19u << 16)) && *v <= ((172u << 24) | (19u << 16) | 3u)) continue;
    if (is_virtual_adapter(a.interface)) continue;
    kept.push_back(*v);
  }
  std::sort(kept.begin(), kept.end());
  // std::unique removes neighbouring repeats only, so the sort has to come first.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::stable_partition(kept.begin(), kept.end(), is_rfc1918);
  std::vector<std::string> out;
  for (auto v : kept) out.push_back(dotted(v));
  return out;
}

}  // namespace zephlin::tools

ZEPHLIN_RECORD(zephlin::tools::CapabilitiesInfo);

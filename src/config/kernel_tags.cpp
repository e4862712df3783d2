/*
 * Derives from a generated outbound which build tags it depends on and compares them with those of
 * the kernel. A caller can ask the cheap question by node type first, then the exact one on the
 * finished outbound; DNS servers are checked separately on the whole configuration. With the tags
 * unknown, all three checks raise no objection.
 */
#include "config/kernel_tags.hpp"

#include <utility>
#include <vector>

namespace zephlin::config {
namespace {
using util::Json;

// A missing section, a missing key or a non-object at either level counts as not enabled.
bool enabled(const Json& o, const char* section, const char* key) {
  auto s = o.find(section);
  if (s == o.end() || !s->is_object()) return false;
  auto k = s->find(key);
  return k != s->end() && k->is_object() && k->value("enabled", false);
}

// What the outbound needs, in the order a warning names them.
std::vector<std::string> needed(const Json& o) {
  // A tag may be listed twice, which is harmless because the caller stops at the first one
  // missing. A naive outbound with quic set gives with_naive_outbound, then with_quic; a kernel
  // lacking both is reported for the former.
  std::vector<std::string> out;
  const std::string type = o.value("type", "");
  if (type == "naive") out.push_back("with_naive_outbound");
  if (type == "hysteria" || type == "hysteria2" || type == "tuic" || (type == "naive" && o.value("quic", false)))
    out.push_back("with_quic");
  if (type == "wireguard") {
    out.push_back("with_wireguard");
    // The userspace stack, unless the endpoint asks for a system interface.
    if (!o.value("system", false)) out.push_back("with_gvisor");
  }
  if (type == "tailscale") out.push_back("with_tailscale");
  if (auto t = o.find("transport"); t != o.end() && t->is_object() && t->value("type", "") == "quic")
    out.push_back("with_quic");
  if (enabled(o, "tls", "utls") || enabled(o, "tls", "reality")) out.push_back("with_utls");
  return out;
}
}  // namespace

bool may_lack_kernel_tag(const std::string& node_type, const KernelTags& tags) {
  if (!tags) return false;
  // TLS fingerprints, REALITY and QUIC transports come with any type.
  for (const char* t : {"with_utls", "with_quic"})
    if (!tags->contains(t)) return true;
  // Past the loop both common tags are present, so a tuic node gives false. A wireguard node still
  // gives true even if the kernel has with_wireguard: this answer only sends the caller to the
  // exact check.
  return node_type == "naive" || node_type == "wireguard" || node_type == "tailscale";
}

std::optional<std::string> missing_kernel_tag(const Json& outbound, const KernelTags& tags) {
  // The object check must come first, since value() in needed() throws on anything else.
  if (!tags || !outbound.is_object()) return std::nullopt;
  for (auto& t : needed(outbound))
    if (!tags->contains(t)) return t;
  return std::nullopt;
}

std::optional<std::string> settings_tag_refusal(const Json& config, const KernelTags& tags) {
  if (!tags || !config.is_object()) return std::nullopt;
  auto dns = config.find("dns");
  if (dns == config.end() || !dns->is_object()) return std::nullopt;
  auto servers = dns->find("servers");
  if (servers == dns->end() || !servers->is_array()) return std::nullopt;
  for (const Json& server : *servers) {
    if (!server.is_object()) continue;
    const std::string type = server.value("type", "");
    const char* need = type == "quic" || type == "h3" ? "with_quic"
                       : type == "dhcp"               ? "with_dhcp"
                       : type == "tailscale"          ? "with_tailscale"
                                                      : nullptr;
    // Types without a special need, such as udp, are skipped; the first server lacking its tag
    // ends the search.
    if (!need || tags->contains(need)) continue;
    return "DNS 服务器「" + server.value("tag", "") + "」（" + type + "）需要内核构建标签 " + need +
           "，当前内核没有；请在设置中改用其他 DNS 协议（如 tls:// 或 https://）";
  }
  return std::nullopt;
}

}  // namespace zephlin::config

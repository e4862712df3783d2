#include "config/kernel_tags.hpp"

#include <utility>
#include <vector>

namespace zephlin::config {
namespace {
using util::Json;

bool enabled(const Json& o, const char* section, const char* key) {
  auto s = o.find(section);
  if (s == o.end() || !s->is_object()) return false;
  auto k = s->find(key);
  return k != s->end() && k->is_object() && k->value("enabled", false);
}

// What the outbound needs, in the order a warning names them.
std::vector<std::string> needed(const Json& o) {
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
  return node_type == "naive" || node_type == "wireguard" || node_type == "tailscale";
}

std::optional<std::string> missing_kernel_tag(const Json& outbound, const KernelTags& tags) {
  if (!tags || !outbound.is_object()) return std::nullopt;
  for (auto& t : needed(outbound))
    if (!tags->contains(t)) return t;
  return std::nullopt;
}

}  // namespace zephlin::config

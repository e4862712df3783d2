/*
 * Maps node records to and from their named fields through static tables, and holds three small
 * helpers that each work on one node. The pointer parameter of a record_table overload only
 * selects the overload by type; its value is not read. Each table is a function-local static,
 * built on the first call and returned by reference to later callers. The helpers share no state:
 * one renews the node's stored verdict, and the other two only read the node.
 */
#include "core/nodes/node_store/proxy_node.hpp"

#include "core/nodes/node_store/proxy_node_record.hpp"
#include "util/json_limits.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

const rec::Table<HysteriaConfig>& record_table(const HysteriaConfig*) {
  using H = HysteriaConfig;
  static const rec::Table<H> t{"HysteriaConfig",
                               {rec::optional("upMbps", &H::upMbps), rec::optional("downMbps", &H::downMbps),
                                rec::optional("obfs", &H::obfs), rec::optional("obfsPassword", &H::obfsPassword)}};
  return t;
}

const rec::Table<RealityConfig>& record_table(const RealityConfig*) {
  using R = RealityConfig;
  static const rec::Table<R> t{
      "RealityConfig",
      {rec::optional("publicKey", &R::publicKey), rec::optional("shortId", &R::shortId),
       rec::optional("spiderX", &R::spiderX)}};
  return t;
}

const rec::Table<ProxyNode>& record_table(const ProxyNode*) {
  using N = ProxyNode;
  // The kernel member has no entry, so a node written through this table carries its options and
  // not the verdict. A new option needs a line here as well as a member in the struct.
  static const rec::Table<N> t{"ProxyNode",
                               {
                                   rec::required("id", &N::id),
                                   rec::required("name", &N::name),
                                   rec::required("type", &N::type),
                                   rec::required("server", &N::server),
                                   rec::required("port", &N::port),
                                   rec::optional("uuid", &N::uuid),
                                   rec::optional("password", &N::password),
                                   rec::optional("method", &N::method),
                                   rec::optional("flow", &N::flow),
                                   rec::optional("network", &N::network),
                                   rec::optional("tls", &N::tls),
                                   rec::optional("sni", &N::sni),
                                   rec::optional("fingerprint", &N::fingerprint),
                                   rec::optional("path", &N::path),
                                   rec::optional("serviceName", &N::serviceName),
                                   rec::optional("headers", &N::headers),
                                   rec::optional("hysteria", &N::hysteria),
                                   rec::optional("reality", &N::reality),
                                   rec::optional("source", &N::source),
                                   rec::optional("sourceType", &N::sourceType),
                                   rec::optional("importId", &N::importId),
                                   rec::optional("raw", &N::raw),
                                   rec::optional("extra", &N::extra),
                                   rec::optional("region", &N::region),
                               }};
  return t;
}

namespace node_store {
bool judge(ProxyNode& node, const KernelJudge& judge) {
  // A node that was never judged holds rules 0, which a usable judge cannot have, so it is always
  // judged. With judge rules 3, a node at 2 is judged again and gives true; a second call finds 3
  // and gives false.
  if (!judge || node.kernel.rules == judge.rules) return false;
  node.kernel = KernelVerdict{judge.rules, judge.runs(node)};
  return true;
}

// An absent member passes, so a node with none of the three always fits. The loop walks pointers
// so that no JSON value is copied for the check.
bool fits_in_list(const ProxyNode& node) {
  // Only the free JSON members can nest; the node object is one level and the list another.
  for (const auto* v : {&node.headers, &node.raw, &node.extra})
    if (*v && !util::fits_at((*v)->get(), 2)) return false;
  return true;
}
std::optional<std::string> login_name(const ProxyNode& node) {
  if (node.extra && node.extra->get().is_object()) {
    const auto& x = node.extra->get();
    // An empty text still counts and hides the uuid, while a number or null under the key is
    // passed over: an extra of {"username": 7} with uuid "abc" gives "abc".
    if (auto it = x.find("username"); it != x.end() && it->is_string()) return it->get<std::string>();
  }
  return node.uuid;
}

}  // namespace node_store
}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::ProxyNode);
ZEPHLIN_RECORD_FORM(std::optional<zephlin::HysteriaConfig>);
ZEPHLIN_RECORD_OVERLAY(zephlin::HysteriaConfig);
ZEPHLIN_RECORD_FORM(std::optional<zephlin::RealityConfig>);

/*
 * Builds a complete configuration around one node so that a kernel can be started just to test it.
 * The node is converted, checked against the kernel's build tags and given a tag that cannot clash
 * with the fixed outbounds. That tag then becomes the route's final outbound and the detour of the
 * foreign DNS server, so traffic and lookups both pass through the node.
 */
#include "config/node_test_config.hpp"

#include <nlohmann/json.hpp>

#include "config/outbound.hpp"
#include "core/nodes/node_store/proxy_node.hpp"
#include "util/record_define.hpp"

namespace zephlin::config {
using util::Json;
namespace rec = util::rec;

// The unnamed pointer carries no data; its type alone selects this overload.
const rec::Table<NodeTestSettings>& record_table(const NodeTestSettings*) {
  using S = NodeTestSettings;
  static const rec::Table<S> t{"Settings",
                               {rec::defaulted("mixed_port", &S::mixed_port), rec::defaulted("clash_port", &S::clash_port),
                                rec::defaulted("log_level", &S::log_level), rec::defaulted("lan_share", &S::lan_share),
                                rec::defaulted("tun", &S::tun)}};
  return t;
}

Json build_standalone_config(const NodeTestSettings& s, const std::string& final_tag, Json outbounds) {
  Json foreign = Json{{"path", "/dns-query"}, {"server", "8.8.8.8"}, {"server_port", 443}, {"tag", "foreign"},
                      {"type", "https"}};
  // An empty tag or "direct" leaves the detour out, and the server is then dialed without going
  // through a node.
  if (!final_tag.empty() && final_tag != "direct") foreign["detour"] = final_tag;
  Json doc = Json::object();
  doc["log"] = Json{{"level", s.log_level}};
  doc["dns"] = Json{{"final", "foreign"},
                    {"rules", Json::array()},
                    {"servers", Json::array({Json{{"server", "223.5.5.5"}, {"server_port", 53}, {"tag", "cn"},
                                                  {"type", "udp"}},
                                             std::move(foreign)})}};
  doc["inbounds"] = Json::array(
      {Json{{"listen", "127.0.0.1"}, {"listen_port", s.mixed_port}, {"tag", "mixed-in"}, {"type", "mixed"}}});
  doc["outbounds"] = std::move(outbounds);
  // Server names of outbounds resolve through "cn", which has no detour. Using "foreign" here
  // would need the node in order to find the node's own address.
  doc["route"] = Json{{"auto_detect_interface", true},
                      {"default_domain_resolver", Json{{"server", "cn"}, {"strategy", "ipv4_only"}}},
                      {"final", final_tag},
                      {"rules", Json::array()}};
  doc["experimental"] = Json{{"cache_file", Json{{"enabled", true}, {"store_fakeip", true}}},
                             {"clash_api", Json{{"external_controller", "127.0.0.1:" + std::to_string(s.clash_port)}}}};
  // Has to run after the outbounds are in the document, as it works on the document as a whole.
  outbound::move_endpoints(doc);
  return doc;
}

util::Result<NodeTestConfig> build_node_test_config(const ProxyNode& node, const NodeTestSettings& given,
                                                    const KernelTags& tags) {
  // Port 0 and an empty level would give a kernel that listens nowhere and refuses its log section.
  NodeTestSettings settings = given;
  const NodeTestSettings defaults;
  // Each field is replaced on its own: mixed_port 0, clash_port 9191 and an empty level become
  // 7890, 9191 and "info".
  if (settings.mixed_port == 0) settings.mixed_port = defaults.mixed_port;
  if (settings.clash_port == 0) settings.clash_port = defaults.clash_port;
  if (settings.log_level.empty()) settings.log_level = defaults.log_level;
  auto c = outbound::node_to_test_outbound(node);
  if (!c.outbound) {
    // The last conversion warning serves as the reason; the general text is used only when there
    // is none.
    std::string why = c.warnings.empty() ? "节点「" + node.name + "」内核无法运行" : c.warnings.back();
    return util::err(why);
  }
  if (auto missing = missing_kernel_tag(*c.outbound, tags))
    return util::err("节点「" + node.name + "」需要内核构建标签 " + *missing + "，当前内核没有");
  // The node's tag must not be taken for the fixed outbounds.
  std::string tag = node.name.empty() ? node.server + ":" + std::to_string(node.port) : node.name;
  while (tag == "direct" || tag == "block") tag += "*";
  // A node named "direct" arrives here as "direct*", and an unnamed one as "server:port". The
  // callback reports the two fixed tags as taken. Retagging must precede the moves below, which
  // empty the outbound and companions held in c.
  outbound::retag(c, tag, [](const std::string& t) { return t == "direct" || t == "block"; });
  Json outbounds = Json::array({std::move(*c.outbound), Json{{"tag", "direct"}, {"type", "direct"}},
                                Json{{"tag", "block"}, {"type", "block"}}});
  for (Json& companion : c.companions) outbounds.push_back(std::move(companion));
  // The tag is neither empty nor "direct" at this point, so the foreign DNS server gets its detour
  // on this path.
  return NodeTestConfig{build_standalone_config(settings, tag, std::move(outbounds)), std::move(c.warnings)};
}

}  // namespace zephlin::config

ZEPHLIN_RECORD(zephlin::config::NodeTestSettings);
ZEPHLIN_RECORD_FORM(std::optional<zephlin::config::NodeTestSettings>);

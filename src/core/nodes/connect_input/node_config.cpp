/*
 * Describes the connect-input records as field tables, which pair each JSON key with a struct
 * member and say whether it is required, optional or defaulted, and builds such a record from a
 * stored node. The tables are found through overloads of record_table, and the macros at the end
 * register the record types. Conversion from a stored node bypasses the tables and copies member
 * by member.
 */
#include "core/nodes/connect_input/node_config.hpp"

#include "core/nodes/connect_input/node_config_record.hpp"
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::connect_input {
namespace rec = util::rec;

// The pointer only selects the overload and is not read. The table is a function-local static, so
// it is built on first use and the returned reference stays valid afterwards.
const rec::Table<RealityConfig>& record_table(const RealityConfig*) {
  using R = RealityConfig;
  static const rec::Table<R> t{"RealityConfig",
                               {rec::required("publicKey", &R::publicKey), rec::required("shortId", &R::shortId),
                                rec::optional("spiderX", &R::spiderX)}};
  return t;
}

const rec::Table<NodeConfig>& record_table(const NodeConfig*) {
  using N = NodeConfig;
  static const rec::Table<N> t{"NodeConfig",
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
                                   rec::optional("path", &N::path),
                                   rec::optional("serviceName", &N::serviceName),
                                   rec::optional("sni", &N::sni),
                                   rec::optional("fingerprint", &N::fingerprint),
                                   rec::optional("headers", &N::headers),
                                   rec::optional("hysteria", &N::hysteria),
                                   rec::optional("reality", &N::reality),
                                   rec::optional("extra", &N::extra),
                               }};
  return t;
}

// No setting is required, and each has an initializer in the struct, such as 7890 for mixed_port.
const rec::Table<Settings>& record_table(const Settings*) {
  using S = Settings;
  static const rec::Table<S> t{"Settings",
                               {rec::defaulted("mixed_port", &S::mixed_port), rec::defaulted("clash_port", &S::clash_port),
                                rec::defaulted("log_level", &S::log_level), rec::defaulted("lan_share", &S::lan_share),
                                rec::defaulted("tun", &S::tun)}};
  return t;
}

// A member added to NodeConfig needs a line here and one in its table; without the line here it
// silently keeps its default.
NodeConfig node_config_from(const ProxyNode& node) {
  NodeConfig c;
  c.id = node.id;
  c.name = node.name;
  c.type = node.type;
  c.server = node.server;
  c.port = node.port;
  c.uuid = node.uuid;
  c.password = node.password;
  c.method = node.method;
  c.flow = node.flow;
  c.network = node.network;
  c.path = node.path;
  c.serviceName = node.serviceName;
  c.sni = node.sni;
  c.fingerprint = node.fingerprint;
  c.headers = node.headers;
  c.hysteria = node.hysteria;
  c.extra = node.extra;
  // The initializer goes by position, so swapping publicKey and shortId in the struct would still
  // compile but exchange them. A stored block with key "k" and no short id becomes "k" and an
  // empty text, while spiderX stays absent if it was; without a stored block, reality stays empty.
  if (node.reality)
    c.reality = RealityConfig{node.reality->publicKey.value_or(""), node.reality->shortId.value_or(""),
                              node.reality->spiderX};
  return c;
}

}  // namespace zephlin::connect_input

ZEPHLIN_RECORD(zephlin::connect_input::NodeConfig);
ZEPHLIN_RECORD(zephlin::connect_input::Settings);
ZEPHLIN_RECORD_FORM(std::optional<zephlin::connect_input::RealityConfig>);
ZEPHLIN_RECORD_FORM(std::optional<zephlin::connect_input::Settings>);
ZEPHLIN_RECORD_FORM(zephlin::connect_input::RealityConfig);

#include "core/nodes/connect_input/connect_input.hpp"

#include "core/nodes/connect_input/node_config_record.hpp"
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::connect_input {
namespace rec = util::rec;

const rec::Table<ConnectInput>& record_table(const ConnectInput*) {
  using C = ConnectInput;
  static const rec::Table<C> t{"ConnectInput",
                               {rec::optional("config", &C::config), rec::optional("node", &C::node),
                                rec::optional("settings", &C::settings), rec::optional("proxyHost", &C::proxyHost),
                                rec::optional("proxyPort", &C::proxyPort), rec::defaulted("system_proxy", &C::system_proxy),
                                rec::defaulted("dnsHijack", &C::dnsHijack), rec::optional("dnsService", &C::dnsService)}};
  return t;
}

}  // namespace zephlin::connect_input

ZEPHLIN_RECORD(zephlin::connect_input::ConnectInput);

/*
 * Describes to the record layer how each ConnectInput field is named and whether it may be
 * missing, so the "input" argument of connect can be read through one table.
 */
#include "core/kernel/connection/connect_input.hpp"

#include "util/record_define.hpp"

namespace zephlin::connection {
namespace rec = util::rec;

const rec::Table<ConnectInput>& record_table(const ConnectInput*) {
  using C = ConnectInput;
  // Built once, at the first call; the unnamed pointer only selects the overload.
  static const rec::Table<C> t{"ConnectInput",
                               {rec::optional("config", &C::config), rec::optional("proxyHost", &C::proxyHost),
                                rec::optional("proxyPort", &C::proxyPort), rec::defaulted("system_proxy", &C::system_proxy),
                                rec::defaulted("dnsHijack", &C::dnsHijack), rec::optional("dnsService", &C::dnsService)}};
  return t;
}

}  // namespace zephlin::connection

ZEPHLIN_RECORD(zephlin::connection::ConnectInput);

/*
 * Builds the connection's share of the application state from the program's services, and gives
 * the record layer its table for SystemChange.
 */
#include "core/kernel/connection/connection.hpp"

#include "core/kernel/connection/system_switch.hpp"
#include "core/state/services/services.hpp"
#include "util/record_define.hpp"

namespace zephlin::connection {

std::unique_ptr<ConnectionServices> make_connection_services(const AppServices& s) {
  auto c = std::make_unique<ConnectionServices>();
  // An empty data folder is passed on empty, since appending would give the relative path
  // "runtime"; SystemSwitch takes empty as having nowhere to record.
  c->system = std::make_shared<SystemSwitch>(s.proxy, s.dns, s.data_dir.empty() ? s.data_dir : s.data_dir / "runtime");
  c->http = s.http;
  c->ip_echo_url = s.ip_echo_url;
  c->allow_loopback_targets = s.allow_loopback_targets;
  return c;
}

const util::rec::Table<SystemChange>& record_table(const SystemChange*) {
  using R = SystemChange;
  static const util::rec::Table<R> t{
      "SystemChange", {util::rec::required("applied", &R::applied), util::rec::optional("error", &R::error)}};
  return t;
}

}  // namespace zephlin::connection

ZEPHLIN_RECORD(zephlin::connection::SystemChange);

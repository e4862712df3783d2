/*
 * Collects what the leak test works from: values read once from the settings, the kernel and the
 * stores, and the services to probe with. The values stay as they were read, while the callbacks
 * look at the state each time they are called. The raw pointers and [&st] captures borrow from the
 * AppState, which must outlive the returned LeakServices.
 */
#include "control/leak_context/leak_context.hpp"

#include <nlohmann/json.hpp>

#include "core/kernel/connection/connection.hpp"
#include "core/kernel/connection/system_switch.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "core/state/settings_store/settings_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "platform/route_table.hpp"

namespace zephlin::leak_context {

insights::LeakTestContext run_leak_test_body(AppState& st) {
  insights::LeakTestContext ctx;
  const settings_store::Settings settings = st.settings_store->typed();
  ctx.running = st.kernel->process_status().running;
  ctx.mixedPort = settings.mixedPort;
  ctx.tun = settings.tun;
  ctx.strictLeakProtection = settings.strictLeakProtection;
  ctx.dnsHijack = settings.dnsHijack;
  ctx.systemProxy = settings.systemProxy;
  {
    // With no selection, or one whose node is gone, the first strategy whose selected member still
    // exists supplies the node. If none does, server and name keep their defaults.
    const auto selected = st.selected_node();
    std::optional<ProxyNode> node;
    if (selected) node = st.node_store->get_node(*selected);
    if (!node)
      for (const auto& s : st.strategy_store->list())
        if (s.selectedMemberId)
          if ((node = st.node_store->get_node(*s.selectedMemberId))) break;
    if (node) {
      ctx.server = node->server;
      ctx.name = node->name;
    }
  }
  ctx.config = st.kernel->current_config();
  return ctx;
}

insights::LeakServices leak_services(AppState& st) {
  insights::LeakServices svc;
  svc.http = st.http.get();
  svc.net = st.net.get();
  svc.system_proxy = [&st] { return st.connection->system->proxy_state(); };
  svc.services = st.public_services;
  svc.policy = st.download_policy();
  svc.now_stamp = [&st] { return st.now_stamp(); };
  // Holds its own copy of the routes pointer instead of the state, and answers nullopt when there
  // is no route table.
  svc.plain_interface = [routes = st.routes]() -> std::optional<std::string> {
    return routes ? routes->default_interface() : std::nullopt;
  };
  return svc;
}

}  // namespace zephlin::leak_context

/*
 * Holds the field tables of the three live-view answers: totals and speeds, the connection list,
 * and the proxy groups. Each overload of record_table is selected by pointer type and returns a
 * static table that is built on its first call and then shared.
 */
#include "commands/traffic/traffic_answers.hpp"

#include "core/rules/rules/connection_row_record.hpp"
#include "core/traffic/traffic/traffic_record.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::traffic {
namespace r = util::rec;
// Both idleMs and error are std::optional members, yet they are registered as required here.
const r::Table<TrafficReply>& record_table(const TrafficReply*) {
  using R = TrafficReply;
  static const r::Table<R> t{"TrafficReply",
                             {r::required("ok", &R::ok), r::required("running", &R::running),
                              r::required("uploadTotal", &R::uploadTotal), r::required("downloadTotal", &R::downloadTotal),
                              r::required("uploadSpeed", &R::uploadSpeed), r::required("downloadSpeed", &R::downloadSpeed),
                              r::required("hasData", &R::hasData), r::required("idleMs", &R::idleMs),
                              r::required("chart", &R::chart), r::required("error", &R::error)}};
  return t;
}
const r::Table<ConnectionsReply>& record_table(const ConnectionsReply*) {
  using R = ConnectionsReply;
  static const r::Table<R> t{"ConnectionsReply",
                             {r::required("ok", &R::ok), r::required("running", &R::running),
                              r::required("connections", &R::connections), r::required("downloadTotal", &R::downloadTotal),
                              r::required("uploadTotal", &R::uploadTotal), r::required("error", &R::error)}};
  return t;
}
// Unlike the two tables above, this one registers error as optional. Its field order follows the
// declaration order of ProxyGroups.
const r::Table<ProxyGroups>& record_table(const ProxyGroups*) {
  using R = ProxyGroups;
  static const r::Table<R> t{"ProxyGroups", {r::optional("error", &R::error), r::required("groups", &R::groups),
                                             r::required("ok", &R::ok), r::required("running", &R::running)}};
  return t;
}

}  // namespace zephlin::commands::traffic

// These lines follow the tables and stand outside the namespace, hence the full type names.
ZEPHLIN_RECORD(zephlin::commands::traffic::TrafficReply);
ZEPHLIN_RECORD(zephlin::commands::traffic::ConnectionsReply);
ZEPHLIN_RECORD(zephlin::commands::traffic::ProxyGroups);


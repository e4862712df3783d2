/*
 * Describes to the record layer how the connection answers map to JSON, one table for each struct,
 * pairing key names with members. The handlers in connection_commands.cpp write these answers by
 * hand with the same keys, so renaming a key here needs the same change there.
 */
#include "commands/connection/connection_answers.hpp"

#include "core/kernel/kernel_manager/blocked_event_record.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::connection {
namespace r = util::rec;
// The pointer only selects the overload and is not read. The table is a function-local static,
// built on the first call and valid for the rest of the program, so callers may keep the
// reference.
const r::Table<Disconnected>& record_table(const Disconnected*) {
  static const r::Table<Disconnected> t{"Disconnected", {r::required("connected", &Disconnected::connected)}};
  return t;
}
const r::Table<Reloaded>& record_table(const Reloaded*) {
  using R = Reloaded;
  // "reason" is the one optional field in these tables: reload_config leaves the key out after an
  // actual reload.
  static const r::Table<R> t{"Reloaded", {r::required("ok", &R::ok), r::optional("reason", &R::reason),
                                          r::required("reloaded", &R::reloaded)}};
  return t;
}
const r::Table<DnsRestored>& record_table(const DnsRestored*) {
  using R = DnsRestored;
  static const r::Table<R> t{"DnsRestored", {r::required("ok", &R::ok), r::required("restored", &R::restored),
                                             r::required("service", &R::service)}};
  return t;
}
const r::Table<TunCheck>& record_table(const TunCheck*) {
  using R = TunCheck;
  static const r::Table<R> t{"TunCheck", {r::required("active", &R::active), r::required("managed_by", &R::managed_by),
                                          r::required("note", &R::note), r::required("supported", &R::supported)}};
  return t;
}
const r::Table<BlockedEvents>& record_table(const BlockedEvents*) {
  using R = BlockedEvents;
  // The fields stand in key order, the order in which blocked_events answers them.
  static const r::Table<R> t{"BlockedEvents", {r::required("enabled", &R::enabled), r::required("events", &R::events),
                                               r::required("ok", &R::ok), r::required("todayBlocked", &R::todayBlocked)}};
  return t;
}
const r::Table<BlockInspect>& record_table(const BlockInspect*) {
  using R = BlockInspect;
  static const r::Table<R> t{"BlockInspect", {r::required("enabled", &R::enabled), r::required("ok", &R::ok),
                                              r::required("reloaded", &R::reloaded)}};
  return t;
}

}  // namespace zephlin::commands::connection

// These lines stand outside the namespaces, hence the full names.
ZEPHLIN_RECORD(zephlin::commands::connection::Disconnected);
ZEPHLIN_RECORD(zephlin::commands::connection::Reloaded);
ZEPHLIN_RECORD(zephlin::commands::connection::DnsRestored);
ZEPHLIN_RECORD(zephlin::commands::connection::TunCheck);
ZEPHLIN_RECORD(zephlin::commands::connection::BlockedEvents);
ZEPHLIN_RECORD(zephlin::commands::connection::BlockInspect);


/*
 * Maps each answer of the kernel commands to its field names for the record code. The tables nest:
 * CoreInfo's fields are themselves a CoreVersion and a list of CoreSnapshot. In each function the
 * pointer argument only selects the overload, and the table is a static built on first use.
 */
#include "commands/kernel/kernel_answers.hpp"

#include "core/kernel/kernel_manager/log_entry_record.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::kernel {
namespace r = util::rec;

const r::Table<KernelLogs>& record_table(const KernelLogs*) {
  static const r::Table<KernelLogs> t{"KernelLogs", {r::required("entries", &KernelLogs::entries)}};
  return t;
}
const r::Table<CoreVersion>& record_table(const CoreVersion*) {
  using R = CoreVersion;
  // Version is required although it can be empty: the key is always written, with null when no
  // kernel answered.
  static const r::Table<R> t{"CoreVersion", {r::required("core", &R::core), r::required("version", &R::version)}};
  return t;
}
const r::Table<CoreSnapshot>& record_table(const CoreSnapshot*) {
  using R = CoreSnapshot;
  static const r::Table<R> t{"CoreSnapshot", {r::required("v", &R::v), r::required("at", &R::at), r::required("by", &R::by)}};
  return t;
}
const r::Table<CoreInfo>& record_table(const CoreInfo*) {
  using R = CoreInfo;
  static const r::Table<R> t{"CoreInfo", {r::required("core", &R::core), r::required("binary", &R::binary),
                                          r::required("snapshots", &R::snapshots)}};
  return t;
}
const r::Table<DaemonInstalled>& record_table(const DaemonInstalled*) {
  using R = DaemonInstalled;
  // Unlike a required field, an optional one is left out of the answer when it has no value, as
  // after an uninstall, which never sets reloaded.
  static const r::Table<R> t{"DaemonInstalled", {r::required("ok", &R::ok), r::optional("reloaded", &R::reloaded)}};
  return t;
}
const r::Table<DaemonStatus>& record_table(const DaemonStatus*) {
  using R = DaemonStatus;
  // The pid is required, so it is null rather than absent when no process is known.
  static const r::Table<R> t{"DaemonStatus", {r::required("installed", &R::installed), r::required("running", &R::running),
                                              r::required("disabled", &R::disabled), r::required("pid", &R::pid)}};
  return t;
}
const r::Table<TunDaemon>& record_table(const TunDaemon*) {
  using R = TunDaemon;
  static const r::Table<R> t{"TunDaemon", {r::required("ok", &R::ok), r::required("daemon", &R::daemon),
                                           r::required("message", &R::message), r::optional("reloaded", &R::reloaded)}};
  return t;
}

}  // namespace zephlin::commands::kernel

// CoreVersion and CoreSnapshot are not listed here; they appear only as parts of CoreInfo.
ZEPHLIN_RECORD(zephlin::commands::kernel::KernelLogs);
ZEPHLIN_RECORD(zephlin::commands::kernel::CoreInfo);
ZEPHLIN_RECORD(zephlin::commands::kernel::DaemonInstalled);
ZEPHLIN_RECORD(zephlin::commands::kernel::DaemonStatus);
ZEPHLIN_RECORD(zephlin::commands::kernel::TunDaemon);


/*
 * Maps the diagnostics answers to JSON keys, one table for each struct. The self-heal data appears
 * in two shapes: nested under selfHeal in a full run, and flat beside ok when it is asked for
 * alone.
 */
#include "commands/diagnostics/diagnostics_answers.hpp"

#include "control/checklist/diagnostic_item_record.hpp"
#include "core/aggregate/app_state/self_heal_record.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::diagnostics {
namespace r = util::rec;
// Its struct is declared in diagnostics_commands.hpp, because the report uses it too. It has no ok
// of its own, as the enclosing DiagnosticsRun carries that.
const r::Table<SelfHealSummary>& record_table(const SelfHealSummary*) {
  using R = SelfHealSummary;
  static const r::Table<R> t{"SelfHealSummary",
                             {r::required("records", &R::records), r::required("todayCount", &R::todayCount)}};
  return t;
}
const r::Table<DiagnosticsRun>& record_table(const DiagnosticsRun*) {
  using R = DiagnosticsRun;
  static const r::Table<R> t{"DiagnosticsRun", {r::required("ok", &R::ok), r::required("items", &R::items),
                                                r::required("running", &R::running), r::required("selfHeal", &R::selfHeal)}};
  return t;
}
const r::Table<SelfHealRecords>& record_table(const SelfHealRecords*) {
  using R = SelfHealRecords;
  // Holds the summary's two fields again at the top level; a field added to the summary has to be
  // added here and in get_self_heal_records to show up in both answers.
  static const r::Table<R> t{"SelfHealRecords", {r::required("ok", &R::ok), r::required("records", &R::records),
                                                 r::required("todayCount", &R::todayCount)}};
  return t;
}

}  // namespace zephlin::commands::diagnostics

ZEPHLIN_RECORD(zephlin::commands::diagnostics::DiagnosticsRun);
ZEPHLIN_RECORD(zephlin::commands::diagnostics::SelfHealRecords);


/*
 * Ties the fields of the detection's input and result structs to their JSON keys and writes
 * results and jobs out through those tables. Each record_table overload is chosen by the type of
 * its pointer argument, which is unnamed and so never read. The keys are spelled out as strings,
 * so renaming a member does not change the JSON.
 */
#include "core/diagnostics/unlock_detector/unlock_job_record.hpp"

#include "util/record_define.hpp"

namespace zephlin::unlock_detector {
namespace rec = util::rec;

const rec::Table<StartUnlockInput>& record_table(const StartUnlockInput*) {
  using C = StartUnlockInput;
  // Static, so the table is built once and the returned reference stays valid for the rest of the
  // program.
  static const rec::Table<C> t{"StartUnlockInput", {rec::optional("nodeIds", &C::nodeIds)}};
  return t;
}

const rec::Table<ApplyUnlockInput>& record_table(const ApplyUnlockInput*) {
  using C = ApplyUnlockInput;
  // The node list is required here, while StartUnlockInput may leave it out.
  static const rec::Table<C> t{"ApplyUnlockInput", {rec::required("nodeIds", &C::nodeIds), rec::defaulted("mode", &C::mode)}};
  return t;
}

const rec::Table<UnlockNodeResult>& record_table(const UnlockNodeResult*) {
  using C = UnlockNodeResult;
  // ip and country are optional because a node whose egress lookup fails has neither.
  static const rec::Table<C> t{"UnlockNodeResult",
                               {rec::required("nodeId", &C::nodeId), rec::required("nodeName", &C::nodeName),
                                rec::required("server", &C::server), rec::required("port", &C::port),
                                rec::optional("ip", &C::ip), rec::optional("country", &C::country),
                                rec::required("services", &C::services)}};
  return t;
}

const rec::Table<UnlockJob>& record_table(const UnlockJob*) {
  using C = UnlockJob;
  // A running job has a startedAt but no finishedAt yet, and the empty record before any job has
  // neither.
  static const rec::Table<C> t{"UnlockJob",
                               {rec::required("running", &C::running), rec::required("total", &C::total),
                                rec::required("done", &C::done), rec::required("results", &C::results),
                                rec::optional("error", &C::error), rec::optional("startedAt", &C::startedAt),
                                rec::optional("finishedAt", &C::finishedAt)}};
  return t;
}

util::OJson to_json(const UnlockNodeResult& row) { return rec::write(row); }

util::OJson to_json(const UnlockJob& job) { return rec::write(job); }

}  // namespace zephlin::unlock_detector

// Placed outside the namespaces, hence the full type names.
ZEPHLIN_RECORD(zephlin::unlock_detector::StartUnlockInput);
ZEPHLIN_RECORD(zephlin::unlock_detector::ApplyUnlockInput);

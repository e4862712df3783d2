/*
 * Holds the field table of the unlock answer, built once on the first call and shared by reference
 * afterwards.
 */
#include "commands/unlock/unlock_answers.hpp"

#include "core/diagnostics/unlock_detector/unlock_job_record.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::unlock {

// The argument only selects this overload by its type.
const util::rec::Table<UnlockReply>& record_table(const UnlockReply*) {
  using R = UnlockReply;
  namespace r = util::rec;
  // Only error is optional; the other four fields are registered as required.
  static const r::Table<R> t{"UnlockReply", {r::required("ok", &R::ok), r::required("started", &R::started),
                                             r::required("job", &R::job), r::required("services", &R::services),
                                             r::optional("error", &R::error)}};
  return t;
}

}  // namespace zephlin::commands::unlock

ZEPHLIN_RECORD(zephlin::commands::unlock::UnlockReply);

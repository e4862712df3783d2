#include "commands/table/common_answers.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands {
namespace r = util::rec;

const r::Table<OkAnswer>& record_table(const OkAnswer*) {
  static const r::Table<OkAnswer> t{"OkAnswer", {r::required("ok", &OkAnswer::ok), r::optional("error", &OkAnswer::error)}};
  return t;
}
const r::Table<ReloadAnswer>& record_table(const ReloadAnswer*) {
  using R = ReloadAnswer;
  static const r::Table<R> t{"ReloadAnswer", {r::required("ok", &R::ok), r::required("reloaded", &R::reloaded),
                                              r::optional("error", &R::error)}};
  return t;
}

}  // namespace zephlin::commands

ZEPHLIN_RECORD(zephlin::commands::OkAnswer);
ZEPHLIN_RECORD(zephlin::commands::ReloadAnswer);

/*
 * Defines the JSON field tables of the three shared answers and makes the types available to the
 * record API. The tables are declared in common_answers_record.hpp, so other records can hold one
 * of these answers as a member.
 */
#include "commands/table/common_answers.hpp"

#include "commands/table/common_answers_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands {
namespace rec = util::rec;

const rec::Table<ReloadAnswer>& record_table(const ReloadAnswer*) {
  using R = ReloadAnswer;
  // The error key is optional here, while ok and reloaded are required.
  static const rec::Table<R> t{"ReloadAnswer", {rec::required("ok", &R::ok), rec::required("reloaded", &R::reloaded),
                                                rec::optional("error", &R::error)}};
  return t;
}
const rec::Table<SavedAnswer>& record_table(const SavedAnswer*) {
  using R = SavedAnswer;
  static const rec::Table<R> t{"SavedAnswer", {rec::required("ok", &R::ok), rec::required("id", &R::id),
                                               rec::required("reloaded", &R::reloaded)}};
  return t;
}
const rec::Table<OkAnswer>& record_table(const OkAnswer*) {
  using R = OkAnswer;
  // For example, refused("x") fills both keys, while done() leaves error unset.
  static const rec::Table<R> t{"OkAnswer", {rec::required("ok", &R::ok), rec::optional("error", &R::error)}};
  return t;
}

}  // namespace zephlin::commands

ZEPHLIN_RECORD(zephlin::commands::ReloadAnswer);
ZEPHLIN_RECORD(zephlin::commands::SavedAnswer);
ZEPHLIN_RECORD(zephlin::commands::OkAnswer);

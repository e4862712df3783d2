/*
 * Gives the Cleared answer its table, with "ok" as the one required field, so the record code can
 * write it.
 */
#include "commands/insights/insights_answers.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::insights {
const util::rec::Table<Cleared>& record_table(const Cleared*) {
  static const util::rec::Table<Cleared> t{"Cleared", {util::rec::required("ok", &Cleared::ok)}};
  return t;
}

}  // namespace zephlin::commands::insights

ZEPHLIN_RECORD(zephlin::commands::insights::Cleared);


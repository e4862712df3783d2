/*
 * Gives two config answers their field tables, each built once on first use and selected by the
 * type of a pointer that is never read.
 */
#include "commands/config/config_answers.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::config {
const util::rec::Table<ConfigRaw>& record_table(const ConfigRaw*) {
  using R = ConfigRaw;
  namespace r = util::rec;
  // Only error is optional, so config and source are present in a failed answer too.
  static const r::Table<R> t{"ConfigRaw", {r::required("ok", &R::ok), r::required("config", &R::config),
                                           r::required("source", &R::source), r::optional("error", &R::error)}};
  return t;
}
const util::rec::Table<ConfigValidation>& record_table(const ConfigValidation*) {
  using R = ConfigValidation;
  namespace r = util::rec;
  // errors is required, so the key is there even when nothing is wrong.
  static const r::Table<R> t{"ConfigValidation", {r::required("ok", &R::ok), r::required("valid", &R::valid),
                                                  r::required("errors", &R::errors)}};
  return t;
}

}  // namespace zephlin::commands::config

ZEPHLIN_RECORD(zephlin::commands::config::ConfigRaw);
ZEPHLIN_RECORD(zephlin::commands::config::ConfigValidation);


/*
 * Ties the JSON keys of two command inputs to their struct members, so the command table can read
 * each one as a single named argument. The pointer parameter of record_table only selects the
 * overload by type; its value is not used. The ZEPHLIN_RECORD lines follow the tables and stand
 * outside the namespace, with fully qualified names.
 */
#include "commands/subscriptions/subscription_inputs.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::subscriptions {

const util::rec::Table<FetchSubscriptionInput>& record_table(const FetchSubscriptionInput*) {
  using I = FetchSubscriptionInput;
  namespace r = util::rec;
  // Only url is required. The static table is built on the first call, so the returned reference
  // stays valid afterwards.
  static const r::Table<I> t{"FetchSubscriptionInput",
                             {r::required("url", &I::url), r::optional("source", &I::source),
                              r::optional("name", &I::name), r::optional("autoUpdate", &I::autoUpdate),
                              r::optional("updateChannel", &I::updateChannel),
                              r::optional("importStrategy", &I::importStrategy),
                              r::optional("dontAskAgain", &I::dontAskAgain)}};
  return t;
}
const util::rec::Table<UpdateSourceInput>& record_table(const UpdateSourceInput*) {
  using I = UpdateSourceInput;
  static const util::rec::Table<I> t{"UpdateSourceInput", {util::rec::required("id", &I::id)}};
  return t;
}

}  // namespace zephlin::commands::subscriptions

ZEPHLIN_RECORD(zephlin::commands::subscriptions::FetchSubscriptionInput);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::UpdateSourceInput);

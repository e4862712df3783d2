/*
 * Ties a subscription source to its JSON object through one field table, which the record helpers
 * use in both directions, and registers the record form for a single source and for a map of them.
 */
#include "core/subscriptions/sub_source_store/sub_source.hpp"

#include "core/subscriptions/sub_source_store/sub_source_record.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;

const rec::Table<SubSource>& record_table(const SubSource*) {
  using S = SubSource;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid. The pointer argument only picks the overload and is not looked at.
  static const rec::Table<S> t{"SubSource",
                               {
                                   rec::required("id", &S::id),
                                   rec::required("name", &S::name),
                                   rec::required("url", &S::url),
                                   rec::defaulted("sourceType", &S::sourceType),
                                   rec::optional("lastStatus", &S::lastStatus, true),
                                   rec::optional("lastUpdate", &S::lastUpdate, true),
                                   rec::defaulted("autoUpdate", &S::autoUpdate),
                                   rec::defaulted("updateChannel", &S::updateChannel),
                                   rec::defaulted("createdAt", &S::createdAt),
                                   rec::defaulted("nodeCount", &S::nodeCount),
                                   rec::optional("planInfo", &S::planInfo, true),
                               }};
  return t;
}

namespace sub_source_store {

// Members own their values and the plan information is immutable, so a plain copy is independent.
SubSource clone_source(const SubSource& source) { return source; }

}  // namespace sub_source_store
}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::SubSource);
// SubSourceStore reads and writes its whole file as this map; the single form above serves
// salvage, which reads entry by entry.
ZEPHLIN_RECORD_FORM(std::map<std::string, zephlin::SubSource>);

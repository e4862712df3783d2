/*
 * Converts subscription sources to and from JSON, with one field table serving both single sources
 * and lists. Reading can fail and answers a Result; writing gives the JSON directly.
 */
#include "core/sub_source_store/sub_source.hpp"

#include "core/sub_source_store/sub_source_record.hpp"

namespace zephlin {
namespace rec = util::rec;

// Found by overload on the pointer's type; the pointer itself is not used.
const rec::Table<SubSource>& record_table(const SubSource*) {
  using S = SubSource;
  // A source must bring its own id, name and url, and reading fails without them. The defaulted
  // keys may be missing, so older or shorter records still load.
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

namespace sub_sources {

util::Result<SubSource> read_source_value(const util::Json& value) { return rec::read_value<SubSource>(value); }

// Expects the list itself as the value, not an object that wraps it.
util::Result<std::vector<SubSource>> read_source_list_value(const util::Json& value) {
  return rec::read_value<std::vector<SubSource>>(value);
}

// Returns util::OJson, while the readers above take util::Json.
util::OJson source_to_json(const SubSource& source) { return rec::write(source); }
util::OJson sources_to_json(const std::vector<SubSource>& sources) { return rec::write(sources); }

// Members own their values and the plan information is immutable, so a plain copy is independent.
SubSource clone_source(const SubSource& source) { return source; }

}  // namespace sub_sources
}  // namespace zephlin

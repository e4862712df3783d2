/*
 * Binds the members of the two profile answer structs to the field names they go out under, one
 * static table per struct. The record_table overloads take a pointer only to pick the table by
 * type; its value is never read.
 */
#include "commands/profiles/profile_answers.hpp"

#include "util/record_define.hpp"

namespace zephlin::commands::profiles {

const util::rec::Table<ProfileEntry>& record_table(const ProfileEntry*) {
  using R = ProfileEntry;
  namespace r = util::rec;
  // Built on the first call and kept from then on, so the returned reference stays valid.
  static const r::Table<R> t{"ProfileEntry",
                             {r::required("id", &R::id), r::required("name", &R::name),
                              r::required("builtin", &R::builtin), r::required("modified", &R::modified),
                              r::required("updatedAt", &R::updatedAt), r::required("strategies", &R::strategies),
                              r::required("ruleSets", &R::ruleSets), r::required("rules", &R::rules)}};
  return t;
}
const util::rec::Table<ProfileList>& record_table(const ProfileList*) {
  using R = ProfileList;
  namespace r = util::rec;
  static const r::Table<R> t{"ProfileList", {r::required("active", &R::active), r::required("ok", &R::ok),
                                             r::required("profiles", &R::profiles)}};
  return t;
}

}  // namespace zephlin::commands::profiles

ZEPHLIN_RECORD(zephlin::commands::profiles::ProfileList);

/*
 * Ties the JSON keys of a snapshot record to the members of Snapshot and builds the short summary
 * of one. The table for Snapshot has external linkage, so records elsewhere that carry snapshots
 * can use it, while Summary and its table stay private to summary(). Both tables are constants
 * that hold no snapshot data, so a call depends only on the record passed in.
 */
#include "core/templates/snapshot_store/snapshot.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace rec = util::rec;
// The pointer is unnamed and never read: its type alone picks the overload.
const rec::Table<Snapshot>& record_table(const Snapshot*) {
  using S = Snapshot;
  using K = rec::View::Kind;
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // returned reference. Each key must stay paired with its own member, as several members share a
  // type and a swapped pair would still compile.
  static const rec::Table<S> t{"Snapshot",
                               {
                                   rec::required("id", &S::id),
                                   rec::defaulted("v", &S::v),
                                   rec::required("at", &S::at),
                                   rec::required("nodeCount", &S::nodeCount),
                                   rec::required("by", &S::by),
                                   rec::defaulted("diff", &S::diff),
                                   rec::defaulted("includes", &S::includes),
                                   rec::optional_json_of_kind("settings", &S::settings, K::Object, "a map"),
                                   rec::optional_json_of_kind("rules", &S::rules, K::Array, "a sequence"),
                                   rec::defaulted("dnsLogCount", &S::dnsLogCount),
                                   rec::optional("manual", &S::manual),
                                   // Last: a record read by position keeps the meaning of the others.
                                   rec::optional_json_of_kind("strategies", &S::strategies, K::Array,
                                                              "a sequence"),
                                   rec::optional_json_of_kind("ruleSets", &S::ruleSets, K::Array, "a sequence"),
                                   rec::optional_json_of_kind("presets", &S::presets, K::Array, "a sequence"),
                                   rec::optional("defaultPresetId", &S::defaultPresetId),
                                   rec::optional_json_of_kind("subSources", &S::subSources, K::Array, "a sequence"),
                                   rec::optional_json_of_kind("templates", &S::templates, K::Array, "a sequence"),
                               }};
  return t;
}

namespace snapshot_store {
namespace {

struct Summary {
  std::uint64_t v = 0;
  std::string at;
  std::string by;
};

const rec::Table<Summary>& record_table(const Summary*) {
  using S = Summary;
  static const rec::Table<S> t{"SnapshotSummary",
                               {rec::required("v", &S::v), rec::required("at", &S::at), rec::required("by", &S::by)}};
  return t;
}

}  // namespace

// Summary is filled by position, so the values must follow its declaration order: v, at, by. The
// last two are both strings, and swapping them would compile without complaint.
util::OJson summary(const Snapshot& snapshot) { return rec::write(Summary{snapshot.v, snapshot.at, snapshot.by}); }

}  // namespace snapshot_store
}  // namespace zephlin

ZEPHLIN_RECORD(zephlin::Snapshot);

/*
 * Reads and writes snapshot records through one field table, which names each JSON key and says
 * whether it must be present. The list and value functions hand their work to the generic record
 * code, while the summary bypasses the table and picks its fields by hand.
 */
#include "core/snapshot_store/snapshot.hpp"

#include "util/record.hpp"

namespace zephlin {
namespace rec = util::rec;
namespace {

// An optional JSON value that must be of one kind when present.
rec::Field<Snapshot> json_of_kind(std::string_view key, std::optional<util::JsonValue> Snapshot::*member,
                                  rec::View::Kind kind, const char* expected) {
  rec::Field<Snapshot> f = rec::optional(key, member);
  // Only the read step is replaced; the rest of the field stays as rec::optional made it. The
  // captures are copies because the function outlives this call, and `expected` must point to text
  // that lives as long, as the string literals below do.
  f.read = [member, kind, expected](Snapshot& s, const rec::View& v) {
    // A list under "settings" has kind Array, not Object, so it is reported as not being "a map".
    if (v.kind() != kind) rec::fail_type(v, expected);
    s.*member = util::JsonValue(v.to_json());
  };
  return f;
}

}  // namespace

const rec::Table<Snapshot>& record_table(const Snapshot*) {
  using S = Snapshot;
  using K = rec::View::Kind;
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const rec::Table<S> t{"Snapshot",
                               {
                                   rec::required("id", &S::id),
                                   rec::defaulted("v", &S::v),
                                   rec::required("at", &S::at),
                                   rec::required("nodeCount", &S::nodeCount),
                                   rec::required("by", &S::by),
                                   rec::defaulted("diff", &S::diff),
                                   rec::defaulted("includes", &S::includes),
                                   json_of_kind("settings", &S::settings, K::Object, "a map"),
                                   json_of_kind("rules", &S::rules, K::Array, "a sequence"),
                                   rec::defaulted("dnsLogCount", &S::dnsLogCount),
                               }};
  return t;
}

namespace snapshot_store {

util::Result<std::vector<Snapshot>> read_snapshot_list_text(std::string_view text) {
  return rec::read_text<std::vector<Snapshot>>(text);
}
util::Result<Snapshot> read_snapshot_value(const util::Json& value) { return rec::read_value<Snapshot>(value); }
util::OJson snapshot_to_ordered(const Snapshot& snapshot) { return rec::write(snapshot); }
std::string snapshot_list_to_text(const std::vector<Snapshot>& list) { return util::dump_pretty(rec::write(list)); }

// A field added to the table shows up here only when it is also added by hand.
util::OJson summary(const Snapshot& snapshot) {
  util::OJson o = util::OJson::object();
  o["v"] = snapshot.v;
  o["at"] = snapshot.at;
  o["by"] = snapshot.by;
  return o;
}

}  // namespace snapshot_store
}  // namespace zephlin

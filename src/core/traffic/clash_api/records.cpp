// Record tables of the kernel API's replies and the readers of whole replies.
#include <nlohmann/json.hpp>

#include "core/traffic/clash_api/clash_api.hpp"
#include "util/text/ascii.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::clash_api {
namespace rec = util::rec;
using Kind = rec::View::Kind;

namespace {

// Any JSON value is an id: a string as it is, anything else as its compact JSON text.
template <class T>
rec::Field<T> lenient_text(std::string_view key, std::optional<std::string> T::*member) {
  // The two lambdas are the reading and the writing side of the field. Both capture the member
  // pointer by value, so the table can keep them after this call has returned.
  return rec::Field<T>{key, rec::Presence::optional, false,
                       [member](T& r, const rec::View& v) {
                         // An id of 7 becomes the text "7" and an object its JSON text, so
                         // aggregate_traffic can key its table of seen connections by it in the
                         // same way as a string id.
                         if (v.kind() == Kind::String) r.*member = v.str();
                         else r.*member = v.to_json().dump();
                       },
                       [member](const T& r, util::OJson& o, std::string_view k) {
                         // An absent value writes no key at all, which keeps it apart from an
                         // empty string.
                         if (r.*member) o[std::string(k)] = *(r.*member);
                       }};
}

using util::text::parse_u64;

// A port never fails the reply: a non-negative integer or a string of digits, else absent.
template <class T>
rec::Field<T> lenient_port(std::string_view key, std::optional<std::uint64_t> T::*member) {
  return rec::Field<T>{key, rec::Presence::optional, false,
                       [member](T& r, const rec::View& v) {
                         // The string "443" and the number 443 both give 443. Another kind, such
                         // as a negative number or an object, matches neither branch and leaves
                         // the member as it was, which is absent in a fresh record. The value
                         // stays 64 bits wide and is not checked against the port range here.
                         if (v.kind() == Kind::UInt) r.*member = v.u64();
                         else if (v.kind() == Kind::String) r.*member = parse_u64(v.str());
                       },
                       [member](const T& r, util::OJson& o, std::string_view k) {
                         // Written as a number even when it was read from a string, so "443" goes
                         // back out as 443.
                         if (r.*member) o[std::string(k)] = *(r.*member);
                       }};
}

}  // namespace

// The unnamed pointer only selects the overload by record type; its value is never read.
const rec::Table<ClashConnectionMetadata>& record_table(const ClashConnectionMetadata*) {
  using R = ClashConnectionMetadata;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Two keys, "process_path" and "processPath", are bound to the same member, so a record
  // with either spelling fills it.
  static const rec::Table<R> t{"ClashConnectionMetadata",
                               {rec::optional("network", &R::network), rec::optional("type", &R::type),
                                rec::optional("host", &R::host), rec::optional("destinationIP", &R::destinationIP),
                                lenient_port("destinationPort", &R::destinationPort),
                                rec::optional("sourceIP", &R::sourceIP), lenient_port("sourcePort", &R::sourcePort),
                                rec::optional("process_path", &R::process_path),
                                // The kernel's own name for it.
                                rec::optional("processPath", &R::process_path),
                                rec::optional("process", &R::process)}};
  return t;
}

const rec::Table<ClashConnection>& record_table(const ClashConnection*) {
  using R = ClashConnection;
  // Only the id has the lenient reader. A connection without "metadata" is still a record, and
  // users of it must test the member before looking inside.
  static const rec::Table<R> t{"ClashConnection",
                               {lenient_text("id", &R::id), rec::optional("upload", &R::upload),
                                rec::optional("download", &R::download), rec::optional("chains", &R::chains),
                                rec::optional("rule", &R::rule), rec::optional("rulePayload", &R::rulePayload),
                                rec::optional("metadata", &R::metadata), rec::optional("start", &R::start)}};
  return t;
}

const rec::Table<ClashConnectionsResponse>& record_table(const ClashConnectionsResponse*) {
  using R = ClashConnectionsResponse;
  // The totals here are the kernel's own, counted apart from those of the listed connections;
  // aggregate_traffic can take both and compare their growth.
  static const rec::Table<R> t{"ClashConnectionsResponse",
                               {rec::optional("downloadTotal", &R::downloadTotal),
                                rec::optional("uploadTotal", &R::uploadTotal),
                                rec::optional("connections", &R::connections), rec::optional("memory", &R::memory)}};
  return t;
}

}  // namespace zephlin::clash_api

// Stands outside the namespace and so names the type in full.
ZEPHLIN_RECORD(zephlin::clash_api::ClashConnectionsResponse);

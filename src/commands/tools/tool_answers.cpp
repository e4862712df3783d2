/*
 * Describes the repair and route answers field by field, pairing each written name with a pointer
 * to its member. The unnamed pointer parameter only selects the overload and is never read. Each
 * table is a function-local static, so it is built once, on first use, even when threads race for
 * it.
 */
#include "commands/tools/tool_answers.hpp"

#include "util/record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::tools {
namespace r = util::rec;

const r::Table<ConfigFixed>& record_table(const ConfigFixed*) {
  using R = ConfigFixed;
  static const r::Table<R> t{"ConfigFixed", {r::required("ok", &R::ok), r::required("message", &R::message),
                                             r::required("fixed", &R::fixed)}};
  return t;
}
const r::Table<TraceHop>& record_table(const TraceHop*) {
  using R = TraceHop;
  static const r::Table<R> t{"TraceHop", {r::required("k", &R::k), r::required("v", &R::v), r::required("d", &R::d)}};
  return t;
}
const r::Table<TraceTiming>& record_table(const TraceTiming*) {
  using R = TraceTiming;
  static const r::Table<R> t{"TraceTiming", {r::required("name", &R::name), r::required("ms", &R::ms)}};
  return t;
}
// The hops and breakdown fields are vectors of TraceHop and TraceTiming, whose own tables stand
// above.
const r::Table<RouteTrace>& record_table(const RouteTrace*) {
  using R = RouteTrace;
  static const r::Table<R> t{"RouteTrace", {r::required("ok", &R::ok), r::required("target", &R::target),
                                            r::required("hops", &R::hops), r::required("breakdown", &R::breakdown),
                                            r::required("connected", &R::connected)}};
  return t;
}

}  // namespace zephlin::commands::tools

// This stands outside the namespace, so the type is named in full.
ZEPHLIN_RECORD(zephlin::commands::tools::ConfigFixed);
ZEPHLIN_RECORD(zephlin::commands::tools::RouteTrace);

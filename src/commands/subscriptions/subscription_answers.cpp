/*
 * Maps the subscription commands' answer structs to JSON objects through one field table per
 * struct. The unnamed pointer parameter carries no data; its type picks the record_table overload.
 * How a field is listed decides what an empty std::optional becomes: under required the key stays
 * and holds null, under optional the key is left out. Front end code can depend on that
 * difference, so moving a field from one to the other changes the answer's shape. Each table is a
 * function-local static, built on the first call and then shared by reference.
 */
#include "commands/subscriptions/subscription_answers.hpp"

#include "control/subscription_import/import_report_record.hpp"
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/subscriptions/sub_source_store/sub_source_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::subscriptions {
namespace r = util::rec;

// Both keys are optional because a fetch answer fills one of the two: a summary of 120 nodes is
// {"count":120}, with no nodes key.
const r::Table<FetchedNodes>& record_table(const FetchedNodes*) {
  static const r::Table<FetchedNodes> t{"FetchedNodes", {r::optional("count", &FetchedNodes::count),
                                                         r::optional("nodes", &FetchedNodes::nodes)}};
  return t;
}
// fetch_answer in subscription_commands.cpp writes this same object by hand, with these keys in
// this order. A field added, renamed or moved here has to change there too, or the text no longer
// matches the table.
const r::Table<SubscriptionFetched>& record_table(const SubscriptionFetched*) {
  using R = SubscriptionFetched;
  static const r::Table<R> t{"SubscriptionFetched",
                             {r::required("ok", &R::ok), r::required("result", &R::result),
                              r::required("source", &R::source), r::required("hasStrategy", &R::hasStrategy),
                              r::required("strategyResult", &R::strategyResult), r::required("error", &R::error),
                              r::required("warnings", &R::warnings), r::required("added", &R::added),
                              r::required("merged", &R::merged)}};
  return t;
}
// A failed fetch gives ok false, source null and an error; a successful one has no error key at
// all.
const r::Table<SourceUpdated>& record_table(const SourceUpdated*) {
  using R = SourceUpdated;
  static const r::Table<R> t{"SourceUpdated", {r::required("ok", &R::ok), r::required("source", &R::source),
                                               r::required("hasStrategy", &R::hasStrategy),
                                               r::optional("error", &R::error)}};
  return t;
}
// Unlike SourceUpdated, error is required here, so success shows it as null. After a failed fetch
// added and merged are left out, which keeps "nothing was imported" apart from a count of 0.
const r::Table<UrlImported>& record_table(const UrlImported*) {
  using R = UrlImported;
  static const r::Table<R> t{"UrlImported",
                             {r::required("ok", &R::ok), r::required("format", &R::format),
                              r::required("count", &R::count), r::optional("added", &R::added),
                              r::optional("merged", &R::merged), r::required("warnings", &R::warnings),
                              r::required("planInfo", &R::planInfo), r::required("hasStrategy", &R::hasStrategy),
                              r::optional("strategyResult", &R::strategyResult), r::required("error", &R::error)}};
  return t;
}
// Serves two commands; the nodes key appears when a preview was asked for nodes, and storing the
// text leaves it out.
const r::Table<TextParsed>& record_table(const TextParsed*) {
  using R = TextParsed;
  static const r::Table<R> t{"TextParsed",
                             {r::required("ok", &R::ok), r::required("format", &R::format),
                              r::required("count", &R::count), r::required("warnings", &R::warnings),
                              r::required("hasStrategy", &R::hasStrategy),
                              r::optional("strategyResult", &R::strategyResult), r::optional("nodes", &R::nodes)}};
  return t;
}
// An empty nodeIds list differs from none: get_subscriptions gives a source without nodes
// "nodeIds":[], while the summary has no such key.
const r::Table<ImportRecord>& record_table(const ImportRecord*) {
  using R = ImportRecord;
  static const r::Table<R> t{"ImportRecord",
                             {r::required("id", &R::id), r::required("name", &R::name), r::required("count", &R::count),
                              r::optional("nodeIds", &R::nodeIds), r::required("planInfo", &R::planInfo)}};
  return t;
}
const r::Table<SubscriptionList>& record_table(const SubscriptionList*) {
  using R = SubscriptionList;
  static const r::Table<R> t{"SubscriptionList",
                             {r::required("subscriptions", &R::subscriptions), r::required("records", &R::records)}};
  return t;
}
// regions and kinds are numbers of distinct values, not lists; the records carry the per-group
// counts.
const r::Table<SubscriptionSummary>& record_table(const SubscriptionSummary*) {
  using R = SubscriptionSummary;
  static const r::Table<R> t{"SubscriptionSummary",
                             {r::required("count", &R::count), r::required("regions", &R::regions),
                              r::required("kinds", &R::kinds), r::required("records", &R::records)}};
  return t;
}
const r::Table<SourceList>& record_table(const SourceList*) {
  static const r::Table<SourceList> t{"SourceList", {r::required("ok", &SourceList::ok),
                                                     r::required("sources", &SourceList::sources)}};
  return t;
}
// ok and error follow the source itself, so deletedNodes can be above 0 while ok is false.
const r::Table<SourceDeleted>& record_table(const SourceDeleted*) {
  using R = SourceDeleted;
  static const r::Table<R> t{"SourceDeleted",
                             {r::required("ok", &R::ok), r::required("deletedTemplates", &R::deletedTemplates),
                              r::required("deletedNodes", &R::deletedNodes), r::optional("error", &R::error)}};
  return t;
}
const r::Table<MigrationAnswer>& record_table(const MigrationAnswer*) {
  static const r::Table<MigrationAnswer> t{"MigrationAnswer", {r::required("ok", &MigrationAnswer::ok),
                                                               r::required("migration", &MigrationAnswer::migration)}};
  return t;
}

}  // namespace zephlin::commands::subscriptions

// These stand outside the namespace and so use full names. They cover the types commands return;
// FetchedNodes and ImportRecord occur inside those answers and have a table alone.
ZEPHLIN_RECORD(zephlin::commands::subscriptions::SubscriptionFetched);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::SourceUpdated);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::UrlImported);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::TextParsed);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::SubscriptionList);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::SubscriptionSummary);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::SourceList);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::SourceDeleted);
ZEPHLIN_RECORD(zephlin::commands::subscriptions::MigrationAnswer);

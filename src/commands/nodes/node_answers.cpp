/*
 * Describes the node commands' answers, and the one input record among them, as field tables for
 * the record code. Most are plain lists of names and members, but two are put together in steps:
 * ListedNode adds a field to those of the node inside it, and NodeRows states the type of its rows
 * by hand. The full form names each field, while the row form sends arrays whose meaning rests on
 * position, so the order of NodeRow's fields is part of the format.
 */
#include "commands/nodes/node_answers.hpp"

#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/nodes/node_tools/dedupe_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::commands::nodes {
namespace r = util::rec;

const r::Table<ListedNode>& record_table(const ListedNode*) {
  using R = ListedNode;
  // Built in a lambda because the table has to be extended before it becomes const.
  static const r::Table<R> t = [] {
    // The node's own members, then the warning.
    r::Table<R> out{"ListedNode", r::embedded(&R::node)};
    // Pushed last, so the warning follows the node's own fields on the same level instead of
    // wrapping the node in an object.
    out.fields.push_back(r::optional("kernelWarning", &R::kernelWarning));
    return out;
  }();
  return t;
}
const r::Table<NodeList>& record_table(const NodeList*) {
  static const r::Table<NodeList> t{"NodeList", {r::required("nodes", &NodeList::nodes), r::required("count", &NodeList::count)}};
  return t;
}
const r::Table<NodeRow>& record_table(const NodeRow*) {
  using R = NodeRow;
  // The order here must match the type text in NodeRows below: four strings, the port number, then
  // region, reality and kernelWarning, which may each be null. A field added, removed or moved
  // here needs the same change there.
  static const r::Table<R> t{"NodeRow",
                             {r::required("id", &R::id), r::required("name", &R::name), r::required("type", &R::type),
                              r::required("server", &R::server), r::required("port", &R::port),
                              r::positional("region", &R::region, true), r::positional("reality", &R::reality, true),
                              r::positional("kernelWarning", &R::kernelWarning, true)}};
  return t;
}
const r::Table<NodeRows>& record_table(const NodeRows*) {
  using R = NodeRows;
  static const r::Table<R> t = [] {
    // "rows" must stay second in this list: the type set below is attached by index 1 and would
    // land on another field if the order changed.
    r::Table<R> out{"NodeRows",
                    {r::required("fields", &R::fields), r::required("rows", &R::rows), r::required("count", &R::count),
                     r::optional("offset", &R::offset)}};
    // Each row is an array in the order "fields" names.
    out.fields[1].ts = [](r::TsTypes&) {
      // Written by hand, so nothing ties it to NodeRow's table; both have to be edited together.
      return std::string("[string, string, string, string, number, string | null, boolean | null, string | null][]");
    };
    return out;
  }();
  return t;
}
const r::Table<NodesImported>& record_table(const NodesImported*) {
  using R = NodesImported;
  static const r::Table<R> t{"NodesImported", {r::required("ok", &R::ok), r::required("count", &R::count),
                                               r::required("warnings", &R::warnings)}};
  return t;
}
const r::Table<NodesCleared>& record_table(const NodesCleared*) {
  static const r::Table<NodesCleared> t{"NodesCleared", {r::required("ok", &NodesCleared::ok),
                                                         r::required("removed", &NodesCleared::removed)}};
  return t;
}
const r::Table<ImportRecordDeleted>& record_table(const ImportRecordDeleted*) {
  using R = ImportRecordDeleted;
  // The optional error is left out when it is empty, while the other three fields are always
  // present.
  static const r::Table<R> t{"ImportRecordDeleted",
                             {r::required("ok", &R::ok), r::required("removed", &R::removed),
                              r::required("deletedTemplates", &R::deletedTemplates), r::optional("error", &R::error)}};
  return t;
}
const r::Table<NodeShared>& record_table(const NodeShared*) {
  using R = NodeShared;
  static const r::Table<R> t{"NodeShared", {r::required("ok", &R::ok), r::required("uri", &R::uri),
                                            r::optional("error", &R::error)}};
  return t;
}
const r::Table<ShareNodeInput>& record_table(const ShareNodeInput*) {
  using I = ShareNodeInput;
  // The only table here for data coming in: node_id has to be given, while masked may be left out
  // and then keeps its default.
  static const r::Table<I> t{"ShareNodeInput", {r::required("node_id", &I::node_id), r::defaulted("masked", &I::masked)}};
  return t;
}
const r::Table<QrCode>& record_table(const QrCode*) {
  static const r::Table<QrCode> t{"QrCode", {r::required("data_url", &QrCode::data_url)}};
  return t;
}
const r::Table<DedupeDone>& record_table(const DedupeDone*) {
  using R = DedupeDone;
  // The report is a record of its own, whose table comes from dedupe_record.hpp.
  static const r::Table<R> t{"DedupeDone", {r::required("ok", &R::ok), r::required("report", &R::report),
                                            r::required("applied", &R::applied)}};
  return t;
}

}  // namespace zephlin::commands::nodes

// ListedNode, the one record here that embeds another's fields, uses a different macro from the
// rest. NodeRow has no line of its own, as it is used only inside NodeRows.
ZEPHLIN_RECORD_FORM(zephlin::commands::nodes::ListedNode);
ZEPHLIN_RECORD(zephlin::commands::nodes::NodeList);
ZEPHLIN_RECORD(zephlin::commands::nodes::NodeRows);
ZEPHLIN_RECORD(zephlin::commands::nodes::NodesImported);
ZEPHLIN_RECORD(zephlin::commands::nodes::NodesCleared);
ZEPHLIN_RECORD(zephlin::commands::nodes::ImportRecordDeleted);
ZEPHLIN_RECORD(zephlin::commands::nodes::NodeShared);
ZEPHLIN_RECORD(zephlin::commands::nodes::ShareNodeInput);
ZEPHLIN_RECORD(zephlin::commands::nodes::QrCode);
ZEPHLIN_RECORD(zephlin::commands::nodes::DedupeDone);

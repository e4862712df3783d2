#include "core/state/list_salvage/list_salvage.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "util/json_limits.hpp"
#include "util/json_parts.hpp"
#include "util/json_text.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::list_salvage {
namespace {

bool repeats_a_key(const util::jsontext::Node& n) {
  if (!n.members.empty()) {
    std::set<std::string_view> seen;
    for (const auto& [k, v] : n.members)
      if (!seen.insert(k).second || repeats_a_key(v)) return true;
  }
  for (const auto& e : n.items)
    if (repeats_a_key(e)) return true;
  return false;
}

}  // namespace

util::Result<std::vector<Part>> split(std::string_view text, Shape shape) { return util::split_parts(text, shape); }

util::Result<std::size_t> each_record(std::string_view text, Shape shape, int outer_levels, const TakeFn& take) {
  // Each record read on its own, or nothing when it cannot be.
  auto read = [&](const Part& p) -> std::optional<util::Json> {
    // A record the file cannot hold at its place is dropped before any reader builds it.
    if (p.unreadable_key || util::find_too_deep(p.text, util::kDepthLimit - outer_levels)) return std::nullopt;
    // The file may hold a byte that is not UTF-8: only the record it sits in goes.
    if (!util::text::is_valid_utf8(p.text) || !util::text::is_valid_utf8(p.key)) return std::nullopt;
    auto doc = util::jsontext::parse(p.text);
    if (!doc.ok() || repeats_a_key(doc->root)) return std::nullopt;
    return util::jsontext::to_json(doc->root);
  };
  // A file cut off at its end keeps the records before the cut; the one cut counts as dropped.
  auto split = util::split_parts_to_end(text, shape);
  std::vector<Part> parts;
  std::size_t dropped = 0;
  std::vector<std::optional<util::Json>> records;
  if (split.ok()) {
    dropped = split->cut ? 1 : 0;
    parts = std::move(split->parts);
    for (const Part& p : parts) records.push_back(read(p));
  }
  // A damaged byte inside a string throws the bracket scan out of step from there on; the layout the
  // program writes its files in still shows where each record lies.
  const auto readable = [](const auto& rs) { return std::count_if(rs.begin(), rs.end(), [](const auto& r) { return r.has_value(); }); };
  // A scan out of step may also run to the end of the text and take it for a file cut off there.
  if (!split.ok() || split->cut || readable(records) < static_cast<std::ptrdiff_t>(records.size())) {
    util::LineParts by_lines = util::split_parts_by_lines(text, shape);
    std::vector<std::optional<util::Json>> line_records;
    for (const Part& p : by_lines.parts) line_records.push_back(read(p));
    if (readable(line_records) > readable(records)) {
      parts = std::move(by_lines.parts);
      records = std::move(line_records);
      dropped = by_lines.lost;
    } else if (!split.ok()) {
      return util::err(split.error());
    }
  }
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!records[i] || !take(parts[i].key, *records[i])) ++dropped;
  return dropped;
}

}  // namespace zephlin::list_salvage

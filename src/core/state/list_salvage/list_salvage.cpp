#include "core/state/list_salvage/list_salvage.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "util/json_limits.hpp"
#include "util/json_parts.hpp"
#include "util/json_text.hpp"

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
  // A file cut off at its end keeps the records before the cut; the one cut counts as dropped.
  auto split = util::split_parts_to_end(text, shape);
  if (!split.ok()) return util::err(split.error());
  std::size_t dropped = split->cut ? 1 : 0;
  for (const Part& p : split->parts) {
    // A record the file cannot hold at its place is dropped before any reader builds it.
    if (p.unreadable_key || util::find_too_deep(p.text, util::kDepthLimit - outer_levels)) {
      ++dropped;
      continue;
    }
    auto doc = util::jsontext::parse(p.text);
    if (!doc.ok() || repeats_a_key(doc->root) || !take(p.key, util::jsontext::to_json(doc->root))) ++dropped;
  }
  return dropped;
}

}  // namespace zephlin::list_salvage

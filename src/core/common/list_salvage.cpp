#include "core/common/list_salvage.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <string>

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

util::Result<Items> list_items(std::string_view text) {
  Items out;
  auto doc = util::jsontext::parse(text);
  if (doc.ok()) {
    if (doc->root.kind != util::jsontext::Node::Kind::Array) return util::err("not a list");
    for (const auto& item : doc->root.items) {
      if (repeats_a_key(item)) ++out.dropped;
      else out.items.push_back(util::jsontext::to_json(item));
    }
    return out;
  }
  // The strict reader refuses the text as a whole (a limit it sets); the plain parser may still
  // read its records.
  auto plain = util::parse_json(std::string(text));
  if (!plain.ok() || !plain->is_array()) return util::err(doc.error());
  for (auto& e : *plain) out.items.push_back(std::move(e));
  return out;
}

}  // namespace zephlin::list_salvage

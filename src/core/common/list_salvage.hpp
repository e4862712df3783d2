#pragma once
// What a list store file still holds when the whole does not read: its records one by one, so one
// bad record costs that record and not the list.
#include <cstddef>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::list_salvage {

struct Items {
  std::vector<util::Json> items;  // records that are sound JSON on their own
  std::size_t dropped = 0;        // records that are not (a repeated key)
};

// The records of a text that is a JSON list; an error when it is not one at all.
util::Result<Items> list_items(std::string_view text);

// list_items, then read_one (const Json& -> Result<record>) on each into Out (a value list and a
// dropped count); an error when no record reads, so a file with nothing to keep is set aside whole.
template <class Out, class ReadOne>
util::Result<Out> salvage(std::string_view text, ReadOne&& read_one) {
  auto items = list_items(text);
  if (!items.ok()) return util::err(items.error());
  Out out;
  out.dropped = items->dropped;
  for (const auto& j : items->items) {
    auto r = read_one(j);
    if (r.ok()) out.value.push_back(std::move(r).value());
    else ++out.dropped;
  }
  if (out.value.empty()) return util::err("no record can be read");
  return out;
}

}  // namespace zephlin::list_salvage

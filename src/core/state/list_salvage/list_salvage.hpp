#pragma once
// What a store file still holds when the whole does not read: its records one by one, so one
// bad record costs that record and not the list.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/json_parts.hpp"
#include "util/result.hpp"
#include "util/store_file.hpp"

namespace zephlin::list_salvage {

using Shape = util::PartsShape;
using Part = util::JsonPart;

// util::split_parts: the records of a list (map) each as its own text; a broken whole is refused.
util::Result<std::vector<Part>> split(std::string_view text, Shape shape);

// Called with each record that reads on its own; false when the caller refuses it.
using TakeFn = std::function<bool(const std::string& key, const util::Json& record)>;

// The records of a file that may be cut off at its end (util::split_parts_to_end), each read on its
// own and handed to take. Gives the number of records dropped:
// not sound JSON, a repeated key, nested too deep to be stored `outer_levels` levels inside the
// file, or refused by take.
util::Result<std::size_t> each_record(std::string_view text, Shape shape, int outer_levels, const TakeFn& take);

// A file with nothing to keep is set aside whole, as before.
inline constexpr std::string_view kNothingKept = "no record can be read";

// A list file's records through read_one (const Json& -> Result<T>).
template <class T, class ReadOne>
util::Result<util::store_file::Salvaged<std::vector<T>>> salvage_list(std::string_view text, ReadOne&& read_one,
                                                                      int outer_levels = 1) {
  util::store_file::Salvaged<std::vector<T>> out;
  auto dropped = each_record(text, Shape::list, outer_levels, [&](const std::string&, const util::Json& j) {
    auto r = read_one(j);
    if (!r.ok()) return false;
    out.value.push_back(std::move(r).value());
    return true;
  });
  if (!dropped.ok()) return util::err(dropped.error());
  out.dropped = *dropped;
  if (out.value.empty()) return util::err(std::string(kNothingKept));
  return out;
}

// A map file's members through read_one; a name repeated keeps its last record, as the reader does.
template <class T, class ReadOne>
util::Result<util::store_file::Salvaged<std::map<std::string, T>>> salvage_map(std::string_view text,
                                                                               ReadOne&& read_one,
                                                                               int outer_levels = 1) {
  util::store_file::Salvaged<std::map<std::string, T>> out;
  auto dropped = each_record(text, Shape::map, outer_levels, [&](const std::string& key, const util::Json& j) {
    auto r = read_one(j);
    if (!r.ok()) return false;
    out.value.insert_or_assign(key, std::move(r).value());
    return true;
  });
  if (!dropped.ok()) return util::err(dropped.error());
  out.dropped = *dropped;
  if (out.value.empty()) return util::err(std::string(kNothingKept));
  return out;
}

}  // namespace zephlin::list_salvage

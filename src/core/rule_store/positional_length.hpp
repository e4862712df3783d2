#pragma once
// The shared reader names the array's length when an array form ends early; the stored files and
// command answers name the position of the first missing required member instead (an array that stops
// before defaulted members still reaches the first member it cannot do without).
// Include only in .cpp files: it pulls in the record reader.
#include <string>

#include "util/record.hpp"

namespace zephlin::rec_positions {

template <class T>
std::string name_missing_position(std::string message) {
  const auto& t = util::rec::table_of<T>();
  static const std::string head = "invalid length ";
  const std::string tail =
      ", expected struct " + std::string(t.name) + " with " + std::to_string(t.fields.size()) + " elements";
  if (message.rfind(head, 0) != 0) return message;
  std::size_t end = message.find_first_not_of("0123456789", head.size());
  if (end == std::string::npos || end == head.size() || message.compare(end, tail.size(), tail) != 0) return message;
  std::size_t n = std::stoul(message.substr(head.size(), end - head.size()));
  for (std::size_t i = n; i < t.fields.size(); ++i) {
    if (t.fields[i].presence == util::rec::Presence::required) {
      return head + std::to_string(i) + message.substr(end);
    }
  }
  return message;
}

template <class Out>
util::Result<Out> with_positions(util::Result<Out> r, std::string (*fix)(std::string)) {
  if (r.ok()) return r;
  return util::err(fix(r.error()));
}

}  // namespace zephlin::rec_positions

#pragma once
// The one record API. Every record type T is read from JSON text (document order, positions in
// messages) or from a parsed value, and written in its declared order, through these three, for T and
// std::vector<T>. The record's .cpp makes them available with one ZEPHLIN_RECORD(T) line
// (util/record.hpp); callers need only this header.
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util::rec {

template <class T>
Result<T> read_text(std::string_view text);
template <class T>
Result<T> read_value(const Json& value);
template <class T>
OJson write(const T& value);

}  // namespace zephlin::util::rec

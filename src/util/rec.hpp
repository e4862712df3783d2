#pragma once
// The one record API. Every record type T is read from JSON text (document order, positions in
// messages) or from a parsed value, and written in its declared order, through these three, for T and
// std::vector<T>. The record's .cpp makes them available with one ZEPHLIN_RECORD(T) line
// (util/record.hpp); callers need only this header.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util::rec {

template <class T>
Result<T> read_text(std::string_view text);
template <class T>
Result<T> read_value(const Json& value);
template <class T>
OJson write(const T& value);

// A record's member keys in declared order, for listings of what a command takes.
template <class T>
std::vector<std::string> member_keys();

// The TypeScript spelling of the kinds a record holds, for the page's generated command types: each
// record's interface goes into `records` once, under its table's name.
struct TsTypes {
  std::map<std::string, std::string> records;
  std::map<const void*, std::string> names;  // each table's name in `records` (a clash gets a suffix)
};
template <class T>
std::string ts_type(TsTypes& out);

class TextOut;  // util/record_text.hpp
// The value as text into out: the bytes of dump_pretty(write(value)), or of dump_compact for a
// compact TextOut.
template <class T>
void write_text(const T& value, TextOut& out);
// For a record: over(key, out) may write a member of its own (key and value) in place of the
// record's and then answers true.
using Overlay = std::function<bool(std::string_view key, TextOut& out)>;
template <class T>
void write_text_over(const T& record, const Overlay& over, TextOut& out);

}  // namespace zephlin::util::rec

#pragma once
// The definitions behind util/rec.hpp. Only a record's own .cpp (with its ZEPHLIN_RECORD line) and a
// file that reads a record of its own include this: every record the file then reads or writes must
// have its table in sight, since each call is instantiated here.
#include "util/record.hpp"

namespace zephlin::util::rec {

template <class T>
std::vector<std::string> member_keys() {
  std::vector<std::string> out;
  for (const auto& f : table_of<T>().fields) out.emplace_back(f.key);
  return out;
}

template <class T>
std::string ts_type(TsTypes& out) {
  return Codec<T>::ts(out);
}

template <class T>
Result<T> read_text(std::string_view text) {
  auto doc = jsontext::parse(text);
  if (!doc) return std::move(doc).take_error();
  try {
    return Codec<T>::read(View::of(doc->root, 0));
  } catch (const Failure& f) {
    return err(f.offset ? doc->at(f.message, *f.offset) : f.message);
  }
}

template <class T>
Result<T> read_value(const Json& j) {
  try {
    return Codec<T>::read(View::of(j));
  } catch (const Failure& f) {
    return err(f.message);
  }
}

template <class T>
OJson write(const T& value) {
  return Codec<T>::write(value);
}

template <class T>
void write_text(const T& value, TextOut& out) {
  Codec<T>::write_text(value, out);
}

template <class T>
void write_text_over(const T& record, const Overlay& over, TextOut& out) {
  Codec<T>::write_text(record, out, over);
}

}  // namespace zephlin::util::rec

// One form of a record (or of any kind the codecs read) made available to util/rec.hpp's callers.
// At file scope, after the record's table.
#define ZEPHLIN_RECORD_FORM(...)                                                                      \
  template zephlin::util::Result<__VA_ARGS__> zephlin::util::rec::read_text<__VA_ARGS__>(std::string_view); \
  template zephlin::util::Result<__VA_ARGS__> zephlin::util::rec::read_value<__VA_ARGS__>(                 \
      const zephlin::util::Json&);                                                                  \
  template zephlin::util::OJson zephlin::util::rec::write<__VA_ARGS__>(const __VA_ARGS__&);                  \
  template void zephlin::util::rec::write_text<__VA_ARGS__>(const __VA_ARGS__&, zephlin::util::rec::TextOut&)
// The record API for T and std::vector<T>: the one line each record's .cpp has.
#define ZEPHLIN_RECORD(...)                                                          \
  ZEPHLIN_RECORD_FORM(__VA_ARGS__);                                                  \
  ZEPHLIN_RECORD_FORM(std::vector<__VA_ARGS__>);                                     \
  template std::vector<std::string> zephlin::util::rec::member_keys<__VA_ARGS__>(); \
  template std::string zephlin::util::rec::ts_type<__VA_ARGS__>(zephlin::util::rec::TsTypes&); \
  ZEPHLIN_RECORD_OVERLAY(__VA_ARGS__)
// rec::write_text_over for a record.
#define ZEPHLIN_RECORD_OVERLAY(...)                             \
  template void zephlin::util::rec::write_text_over<__VA_ARGS__>( \
      const __VA_ARGS__&, const zephlin::util::rec::Overlay&, zephlin::util::rec::TextOut&)

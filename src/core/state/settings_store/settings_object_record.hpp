#pragma once
// The codec of the settings object (settings_object.hpp), for the code that writes it inside a
// record of its own.
#include "core/state/settings_store/settings_object.hpp"
#include "util/record.hpp"

namespace zephlin::util::rec {

template <>
struct Codec<settings_store::SettingsObject> {
  static std::string expected() { return "a settings object"; }
  // The record's type with the keys kept beside it.
  static std::string ts(TsTypes& out);
  static settings_store::SettingsObject read(const View& v) {
    if (v.kind() != View::Kind::Object) fail_type(v, expected());
    return settings_store::SettingsObject{v.to_json()};
  }
  static OJson write(const settings_store::SettingsObject& s) { return to_ordered(s.value); }
  static void write_text(const settings_store::SettingsObject& s, TextOut& p) { p.json(s.value); }
};

}  // namespace zephlin::util::rec

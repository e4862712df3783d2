#pragma once
// The settings object as the store holds it: the record's settings (settings.hpp) and the keys the
// record does not know, kept as they are. get_settings and update_settings answer it whole; its
// declared type is the record's, with the keys the program and its front end keep beside it. The
// codec is in settings_object_record.hpp.
#include "core/state/settings_store/settings_store.hpp"

namespace zephlin::settings_store {

struct SettingsObject {
  AppSettings value;
};

}  // namespace zephlin::settings_store

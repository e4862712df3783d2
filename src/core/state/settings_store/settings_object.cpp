#include "core/state/settings_store/settings_object_record.hpp"

#include <nlohmann/json.hpp>

#include "core/state/settings_store/settings_record.hpp"
#include "util/record_define.hpp"

namespace zephlin::settings_store {
namespace {

// The keys outside the record that the program or its front end write and read back.
struct OtherSettings {
  std::optional<std::string> deviceSecret;  // from the credential store
  std::optional<bool> firstRunSeen;
  std::optional<std::string> updateSkipped;  // the release the user chose to skip
  std::optional<std::string> strategyImportChoice;
  std::optional<std::string> templateDeleteChoice;
};

const util::rec::Table<OtherSettings>& record_table(const OtherSettings*) {
  using R = OtherSettings;
  namespace r = util::rec;
  static const r::Table<R> t{"OtherSettings",
                             {r::optional("deviceSecret", &R::deviceSecret), r::optional("firstRunSeen", &R::firstRunSeen),
                              r::optional("updateSkipped", &R::updateSkipped),
                              r::optional("strategyImportChoice", &R::strategyImportChoice),
                              r::optional("templateDeleteChoice", &R::templateDeleteChoice)}};
  return t;
}

}  // namespace
}  // namespace zephlin::settings_store

namespace zephlin::util::rec {
std::string Codec<settings_store::SettingsObject>::ts(TsTypes& out) {
  return Codec<settings_store::Settings>::ts(out) + " & " + Codec<settings_store::OtherSettings>::ts(out);
}
}  // namespace zephlin::util::rec

ZEPHLIN_RECORD_FORM(zephlin::settings_store::SettingsObject);
template std::string zephlin::util::rec::ts_type<zephlin::settings_store::SettingsObject>(zephlin::util::rec::TsTypes&);

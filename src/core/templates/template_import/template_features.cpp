#include "core/templates/template_import/template_features.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace zephlin::template_import {

settings_store::SettingsPatch features(const TemplateRecord& record) {
  using settings_store::Settings;
  using template_store::LayerFeatures;
  const template_store::RuleLayers layers = template_store::rule_layers(record);
  const auto& stated = layers.featuresStated;
  struct Key {
    bool Settings::*setting;
    const char* name;
    std::optional<bool> LayerFeatures::*feature;
  };
  const Key keys[] = {{&Settings::dnsSplit, "dnsSplit", &LayerFeatures::dnsSplit},
                      {&Settings::strictLeakProtection, "strictLeakProtection", &LayerFeatures::strictLeakProtection},
                      {&Settings::tun, "tun", &LayerFeatures::tun},
                      {&Settings::sniffEnabled, "sniff", &LayerFeatures::sniff},
                      {&Settings::dnsFakeIp, "fakeIp", &LayerFeatures::fakeIp},
                      {&Settings::dnsHijack, "fakeIp", &LayerFeatures::fakeIp}};
  settings_store::SettingsPatch patch;
  for (const Key& k : keys) {
    const std::optional<bool>& v = layers.features.*k.feature;
    // A switch the document did not state leaves the user's setting alone: a template must not turn
    // leak protection off or change the adapter because it said nothing about them.
    if (!v || (stated && std::find(stated->begin(), stated->end(), k.name) == stated->end())) continue;
    patch.set(k.setting, *v);
  }
  patch.set(&Settings::routingMode, record.mode);
  return patch;
}

}  // namespace zephlin::template_import

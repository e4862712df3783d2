#include "core/templates/template_import/template_features.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace zephlin::template_import {

settings_store::SettingsPatch features(const TemplateRecord& record) {
  using util::Json;
  const template_store::RuleLayers layers = template_store::rule_layers(record);
  const Json empty = Json::object();
  const Json* f = layers.features ? layers.features : &empty;
  const Json* stated = layers.featuresStated;
  // A switch the document did not state leaves the user's setting alone: a template must not turn
  // leak protection off or change the adapter because it said nothing about them.
  auto take = [&](const char* name) -> const Json* {
    if (!f->is_object()) return nullptr;
    auto it = f->find(name);
    if (it == f->end() || !it->is_boolean()) return nullptr;
    if (stated && std::find(stated->begin(), stated->end(), Json(name)) == stated->end()) return nullptr;
    return &*it;
  };
  using settings_store::Settings;
  settings_store::SettingsPatch patch;
  const std::pair<bool Settings::*, const char*> keys[] = {{&Settings::dnsSplit, "dnsSplit"},
                                                           {&Settings::strictLeakProtection, "strictLeakProtection"},
                                                           {&Settings::tun, "tun"},
                                                           {&Settings::sniffEnabled, "sniff"},
                                                           {&Settings::dnsFakeIp, "fakeIp"},
                                                           {&Settings::dnsHijack, "fakeIp"}};
  for (const auto& [setting, feature] : keys)
    if (const Json* v = take(feature)) patch.set(setting, v->get<bool>());
  patch.set(&Settings::routingMode, record.mode);
  return patch;
}

}  // namespace zephlin::template_import

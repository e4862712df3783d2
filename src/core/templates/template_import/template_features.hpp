#pragma once
// The settings patch a template brings: its switches and its routing mode.
#include "core/state/settings_store/settings.hpp"
#include "core/templates/template_store/template_record.hpp"

namespace zephlin::template_import {
// "routingMode" always; each switch only when the template's document states it.
settings_store::SettingsPatch features(const TemplateRecord& record);
}

#pragma once
// The settings patch a template brings: its switches and its routing mode.
#include "core/templates/template_store/template_record.hpp"
#include "util/json.hpp"

namespace zephlin::template_import {
// "routingMode" always; each switch only when the template's document states it.
util::Json features(const TemplateRecord& record);
}

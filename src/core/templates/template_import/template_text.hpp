#pragma once
// The text pasted into the template import and preview dialogs: a JSON document, or the small YAML
// subset of top-level pairs and one level of lists.
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::template_import {
util::Result<util::Json> parse_json_or_simple_yaml(std::string_view text);
}

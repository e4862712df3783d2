#pragma once
// A Clash-style routing document (proxy groups, rule providers, rules) as a new template record
// with its layer document. Touches no store.
#include <optional>
#include <string>

#include "core/templates/template_store/template_record.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Clock;
class IdSource;
}  // namespace zephlin::util

namespace zephlin::template_import {

util::Result<TemplateRecord> parse_template(const util::Json& document, const std::string& name,
                                            const std::optional<std::string>& source_id,
                                            const std::optional<std::string>& source_name,
                                            const util::Clock& clock, util::IdSource& ids);

// "tpl_" + milliseconds since the epoch in base 36 + "_" + four hexadecimal digits of a fresh UUID.
std::string template_id(const util::Clock& clock, util::IdSource& ids);

// The layer document's "features" of a Clash document: dnsSplit, fakeIp, sniff, strictLeakProtection, tun.
util::Json document_features(const util::Json& document);
// The names of the switches of "features" that the document states itself.
util::Json stated_features(const util::Json& document);

}  // namespace zephlin::template_import

#pragma once
// JSON form of rules: the headless items shared by rule-set sources, route rules and DNS
// rules, and the source rule-set file ({"version": N, "rules": [...]}).
#include <string>
#include <string_view>

#include "kernel/decode.hpp"
#include "kernel/rules.hpp"
#include "kernel/srs.hpp"
#include "util/result.hpp"

namespace zephlin::kernel {

// Consumes the headless item keys of `o` into `r` (other keys stay for the caller).
void read_headless_items(ObjReader& o, Rule& r);

// One headless rule object, strictly: default or logical. Throws DecodeError.
Rule decode_headless_rule(const OJson& j, const std::string& path);

// Source rule-set text: comments allowed, unknown keys refused. Rules are not compiled.
util::Result<RuleSetContent> parse_source_rule_set(std::string_view text);

// The source form of a rule, fields in the kernel's output order.
OJson encode_headless_rule(const Rule& r);
// Pretty source text with two-space indentation, HTML characters escaped, final newline.
std::string render_source_rule_set(const RuleSetContent& content);

// DNS record type numbers and names.
std::optional<uint16_t> dns_type_code(std::string_view name);
std::string dns_type_name(uint16_t code);

}  // namespace zephlin::kernel

#pragma once
// Unicode white space and case mapping (ICU underneath; the header stays free of ICU).
#include <string>
#include <string_view>

namespace zephlin::util::text {

// The White_Space property.
bool is_white_space(char32_t cp);

// The same for an ASCII byte, without ICU: tab, line feed, vertical tab, form feed, carriage return, space.
constexpr bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trim White_Space characters; ill-formed bytes are never white space and stop the trim.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Full Unicode case mapping, root locale (final sigma and one-to-many mappings included).
// Ill-formed bytes are copied through unchanged.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace zephlin::util::text

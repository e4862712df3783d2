#pragma once
// A text written as a JSON string, with the escapes of the project's JSON writer, so files read the
// same whichever code wrote them.
#include <string>
#include <string_view>

namespace zephlin::util::text {

// Appends s quoted and escaped. Bytes from 0x80 up are copied as they are: callers with text that
// may be ill-formed UTF-8 decide what to do with it first.
void append_json_string(std::string& out, std::string_view s);

// Whether s goes into JSON as it is: ASCII without controls, quotes or backslashes.
bool is_plain_json_text(std::string_view s);

}  // namespace zephlin::util::text

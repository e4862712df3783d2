#pragma once
// The records of a JSON list (or the members of a map), each as its own text, found by a scan of
// brackets and strings that builds nothing, so a record nested too deep or badly written does not
// hide the others. What the store readers salvage a damaged file with.
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zephlin::util {

enum class PartsShape { list, map };

struct JsonPart {
  std::string key;        // a map's member name; empty in a list
  std::string_view text;  // the record's own text
  bool unreadable_key = false;  // split_parts_to_end: a member name that is not a sound string
};

struct SplitParts {
  std::vector<JsonPart> parts;
  bool cut = false;  // the text ended inside the list: a record after the last part may be lost
};

// An error when the text is not one list (map) with its brackets and strings closed.
Result<std::vector<JsonPart>> split_parts(std::string_view text, PartsShape shape);

// The same for a file that may have been cut off (a truncated write, a full disk): when the text ends
// before the list closes, the records closed before its end are kept and `cut` is set. A record
// still open at the end, or a bare scalar there (it may have lost digits), is left out.
Result<SplitParts> split_parts_to_end(std::string_view text, PartsShape shape);

// The records of a list (map) the program wrote itself, found by its layout instead of its brackets:
// each top-level record begins on a line of its own two spaces in ("  {", or "  \"name\": " for a map
// member) and ends on the line "  }" / "  }," (a member written on one line ends there). No string
// runs over a line end, so a damaged byte that throws the bracket scan out of step costs only the
// record it is in. A map member's text is its value; `lost` counts the lines left between records.
struct LineParts {
  std::vector<JsonPart> parts;
  std::size_t lost = 0;  // stretches of lines that belong to no record found
};
LineParts split_parts_by_lines(std::string_view text, PartsShape shape);

}  // namespace zephlin::util

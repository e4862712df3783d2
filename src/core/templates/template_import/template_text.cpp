/*
 * Reads pasted text into Json, with the real parser when it starts with a brace or bracket and
 * otherwise line by line. In the line reader a top-level pair is stored at once through scalar or
 * flow_list, while a key without a value waits in pending as indented lines gather in items. The
 * next top-level line or the end of the text stores that list. Lines that fit no form are skipped,
 * so only the JSON branch returns an error.
 */
#include "core/templates/template_import/template_text.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/text/unicode.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::template_import {
namespace {

using util::Json;

Json scalar(std::string_view v) {
  // Quotes are tested first, so "true" or "42" in quotes stays a text; escapes inside are not
  // decoded. The size test keeps a lone quote from serving as both ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return std::string(v.substr(1, v.size() - 2));
  if (v == "true") return true;
  if (v == "false") return false;
  if (auto n = util::text::parse_i64(v)) return *n;
  return std::string(v);
}

// "[a, "b c", d]": a flow list of plain or double-quoted texts, as a template's rules are often written.
Json flow_list(std::string_view v) {
  Json list = Json::array();
  std::string_view inner = util::text::trim(v.substr(1, v.size() - 2));
  while (!inner.empty()) {
    std::size_t end;
    if (inner.front() == '"') {
      end = inner.find('"', 1);
      // The comma is sought from the closing quote on, so one inside the quotes does not split: in
      // "a, b", c the quote closes at 5 and the item ends at 6. Without a closing quote the rest
      // is one item.
      end = end == std::string_view::npos ? inner.size() : inner.find(',', end);
    } else {
      end = inner.find(',');
    }
    const std::string_view item = util::text::trim(inner.substr(0, end));
    // Empty places are dropped: [a,,b] gives two items.
    if (!item.empty()) list.push_back(scalar(item));
    if (end == std::string_view::npos || end >= inner.size()) break;
    inner = util::text::trim(inner.substr(end + 1));
  }
  return list;
}

}  // namespace

util::Result<Json> parse_json_or_simple_yaml(std::string_view text) {
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    auto parsed = util::parse_json(text);
    if (!parsed.ok()) return util::err("JSON 解析失败: " + parsed.error());
    return std::move(parsed).value();
  }

  Json result = Json::object();
  std::optional<std::string> pending;
  Json items = Json::array();
  auto close_pending = [&] {
    if (pending && !items.empty()) {
      result[*pending] = std::move(items);
      // The move leaves items null, so it is made an empty array for the next key.
      items = Json::array();
    }
    pending.reset();
  };

  std::size_t from = 0;
  while (from <= text.size()) {
    auto nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    // One past the size ends the loop; text ending in a newline gets one last empty line, which is
    // skipped.
    from = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = util::text::trim_end(line);
    if (line.empty()) continue;
    const char first = line.front();
    if (first == '#') continue;
    if (first == ' ' || first == '\t') {
      std::string_view item = util::text::trim(line);
      if (!item.empty() && item.front() == '-') {
        // List items stay texts and do not pass through scalar, so "- 42" gives "42".
        items.push_back(std::string(util::text::trim(item.substr(1))));
        continue;
      }
      auto colon = item.find(':');
      if (colon == std::string_view::npos) continue;
      items.push_back(Json{{std::string(util::text::trim(item.substr(0, colon))),
                            std::string(util::text::trim(item.substr(colon + 1)))}});
      continue;
    }
    close_pending();
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(util::text::trim(line.substr(0, colon)));
    std::string_view value = util::text::trim(line.substr(colon + 1));
    if (value.empty()) {
      pending = std::move(key);
    } else if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      result[key] = flow_list(value);
    } else {
      result[key] = scalar(value);
    }
  }
  // The last list has no top-level line after it to close it.
  close_pending();
  return result;
}

}  // namespace zephlin::template_import

#pragma once
// Value checks shared by every command area; each answers an error naming the field, or nothing.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace zephlin::util::validate {

// Size limits by what a text is used for.
inline constexpr std::size_t kShortText = 256;      // names, labels, enumerations, tags
inline constexpr std::size_t kIdText = 200;         // ids
inline constexpr std::size_t kUrlText = 8192;       // URLs
inline constexpr std::size_t kValueText = 4096;     // a rule value, a host
inline constexpr std::size_t kRawText = 64 * 1024;  // a raw node or link
inline constexpr std::size_t kDocumentText = 8 * 1024 * 1024;  // a template, a rule set's text, a config
inline constexpr std::size_t kStampText = 64;       // an RFC 3339 time

using Problem = std::optional<std::string>;

// No NUL or other control character (tab and line breaks only where `multiline`), at most `max` bytes.
Problem text(std::string_view field, std::string_view value, std::size_t max = kShortText, bool multiline = false);
// As `text`, and not empty after trimming.
Problem non_empty(std::string_view field, std::string_view value, std::size_t max = kShortText);
// A JSON value of at most `max` bytes as compact text (its depth already checked).
Problem json_size(std::string_view field, const nlohmann::json& value, std::size_t max);
// One of the listed words, exactly.
Problem one_of(std::string_view field, std::string_view value, std::initializer_list<std::string_view> words);
Problem one_of(std::string_view field, std::string_view value, std::span<const std::string_view> words);
// An id that may become a file name: one plain component of [A-Za-z0-9._-] without "..".
Problem file_id(std::string_view field, std::string_view value);
// The id of a stored record (node, rule, strategy, preset, ...): present, and as `file_id`, since ids
// end up in file names and credential accounts.
Problem record_id(std::string_view field, std::string_view value);
// A key of the credential store ("node:<id>:password", "webdav:password"): present, no control
// character, at most an id's length plus its prefix and suffix.
Problem account(std::string_view field, std::string_view value);
// An http:// or https:// URL with a host.
Problem http_url(std::string_view field, std::string_view value);
// 1..65535.
Problem port(std::string_view field, std::int64_t value);
// An IPv4 or IPv6 address, with an optional "/prefix" in range.
Problem cidr(std::string_view field, std::string_view value);
// A host name of dot-separated labels (a leading "." allowed when `suffix`); IDN labels pass as UTF-8.
Problem domain(std::string_view field, std::string_view value, bool suffix = false);

// The first problem of several checks.
inline Problem first(std::initializer_list<Problem> checks) {
  for (const auto& p : checks)
    if (p) return p;
  return std::nullopt;
}

}  // namespace zephlin::util::validate

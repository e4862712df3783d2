/*
 * Converts between the sorted and the ordered JSON type, writes either as text, parses text and
 * reads strings out of values. Parsing measures the nesting on the raw text first, and both a
 * refusal there and a syntax error come back as an error result.
 */
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include "util/json_limits.hpp"
#include "util/json_member.hpp"

namespace zephlin::util {
namespace {
// Recurses once per level, so the depth of the value sets the stack it needs. Going to Json loses
// the insertion order; going to OJson keeps the sorted one.
template <class To, class From>
To convert(const From& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& e : j) out.push_back(convert<To>(e));
      return out;
    }
    case nlohmann::json::value_t::string:
      return To(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return To(j.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return To(j.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(j.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(j.template get<double>());
    // Null lands here, and so would a binary value, which becomes null.
    default:
      return To();
  }
}
}  // namespace

OJson to_ordered(const Json& j) { return convert<OJson>(j); }
Json to_sorted(const OJson& j) { return convert<Json>(j); }

// The library's default handler would throw on invalid UTF-8 instead.
std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OJson& j) { return j.dump(2, ' ', false, OJson::error_handler_t::replace); }
// An indent of -1 puts the whole value on one line.
std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

namespace {
Status depth_within(std::string_view text) {
  if (auto at = find_too_deep(text)) return err(too_deep_message() + at_line_column(text, *at));
  return {};
}
}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (auto d = depth_within(text); !d.ok()) return err(d.error());
  try {
    // The two flags turn exceptions on and comments off; the catch below makes the exception's
    // text the error.
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const std::exception& e) {
    return err(e.what());
  }
}
std::optional<std::string> text_member(const Json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_member_or(const Json& o, std::string_view key, std::string_view fallback) {
  auto t = text_member(o, key);
  // A member that holds an empty string is returned empty; the fallback is not used for it.
  return t ? std::move(*t) : std::string(fallback);
}

std::string text_or(const Json& v, std::string_view fallback) {
  return v.is_string() ? v.get_ref<const std::string&>() : std::string(fallback);
}

std::string text_or(const Json* v, std::string_view fallback) {
  return v != nullptr ? text_or(*v, fallback) : std::string(fallback);
}

}  // namespace zephlin::util

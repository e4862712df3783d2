/*
 * Turns single field values into the forms a node stores or a text shows: quoted and shortened
 * strings, rates in whole Mbps, port lists as from:to ranges. The two parsers refuse a malformed
 * value as a whole with nullopt instead of keeping the part that did read. No state is shared;
 * set_server_ports takes range strings like those port_list builds and writes them into the given
 * node.
 */
#include "core/subscriptions/subscription_parser/node_fields.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>

#include "util/ids.hpp"
#include "util/json.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::subscription_parser {

std::string Origin::new_id() const { return (ids ? *ids : util::random_ids()).uuid(); }

}  // namespace zephlin::subscription_parser

namespace zephlin::subscription_parser::detail {

std::string shown(std::string_view value) {
  constexpr std::size_t kMax = 40;
  std::string out = "\"";
  if (value.size() <= kMax) {
    out += value;
  } else {
    // Cut at a character boundary.
    std::size_t end = 0;
    // The limit counts bytes, so with 39 taken, a two-byte character is left out whole.
    while (end < value.size()) {
      auto d = util::text::decode_utf8(value.substr(end));
      if (end + d.length > kMax) break;
      end += d.length;
    }
    out += value.substr(0, end);
    out += "…";
  }
  out += '"';
  return out;
}

std::optional<std::uint32_t> rate_mbps(std::string_view text, BareRate bare) {
  text = util::text::trim(text);
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0) return std::nullopt;
  std::size_t num_end = i;
  if (i < text.size() && text[i] == '.') {
    std::size_t j = i + 1;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    num_end = i = j;
  }
  // The copy gives strtod its terminator and ends at the digits, so an exponent as in "1e5" is not
  // read.
  const double number = std::strtod(std::string(text.substr(0, num_end)).c_str(), nullptr);
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  std::string_view unit = text.substr(i);

  double bits = 0;  // per second
  if (unit.empty()) {
    bits = bare == BareRate::mbps ? number * 1e6 : number * 8;
  } else {
    double scale = 1;
    bool prefix = true;
    switch (unit.front()) {
      case 'k': case 'K': scale = 1e3; break;
      case 'm': case 'M': scale = 1e6; break;
      case 'g': case 'G': scale = 1e9; break;
      case 't': case 'T': scale = 1e12; break;
      default: prefix = false; break;
    }
    if (prefix) unit.remove_prefix(1);
    // "Bps" (capital B) is bytes; "bps", "b", "bit" in any case, or the prefix letter alone, is bits.
    if (unit == "Bps" || unit == "B") {
      scale *= 8;
    } else {
      std::string lower(unit);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (!((lower.empty() && prefix) || lower == "b" || lower == "bps" || lower == "bit" || lower == "bits"))
        return std::nullopt;
    }
    bits = number * scale;
  }
  // Rounds up, so 500 kbps becomes 1 and not 0; the small subtraction keeps floating-point noise
  // from adding a whole Mbps.
  const double mbps = std::ceil(bits / 1e6 - 1e-9);
  // Must precede the cast, which is undefined for a value outside the range, such as infinity from
  // a very long number.
  if (!(mbps >= 0) || mbps > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(mbps);
}

namespace {

std::optional<std::uint16_t> one_port(std::string_view s) { return port_text(util::text::trim(s)); }

}  // namespace

// "443,5000-6000" gives first 443 and the ranges "443:443" and "5000:6000"; one reversed range
// refuses the whole list.
std::optional<PortList> port_list(std::string_view text) {
  PortList out;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    const std::size_t dash = part.find_first_of("-:");
    std::optional<std::uint16_t> from = one_port(part.substr(0, dash));
    std::optional<std::uint16_t> to = dash == std::string_view::npos ? from : one_port(part.substr(dash + 1));
    if (!from || !to || *to < *from) return std::nullopt;
    if (out.ranges.empty()) out.first = *from;
    out.ranges.push_back(std::to_string(*from) + ":" + std::to_string(*to));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

void set_server_ports(ProxyNode& n, const std::vector<std::string>& ranges) {
  // Starts from the existing members so that they survive; only server_ports is replaced.
  util::Json extra = n.extra ? n.extra->get() : util::Json::object();
  util::Json list = util::Json::array();
  for (const std::string& r : ranges) list.push_back(r);
  extra["server_ports"] = std::move(list);
  n.extra = util::JsonValue(std::move(extra));
}

}  // namespace zephlin::subscription_parser::detail

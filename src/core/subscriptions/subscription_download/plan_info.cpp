/*
 * Turns the provider's usage header into the JSON object for display. parse_userinfo splits the
 * header into numbers by key, derives the used and remaining amounts, has format_size and
 * expiry_date write them as text, and fills a PlanInfo that record_table maps to JSON keys. The
 * functions share no changing state.
 */
#include "core/subscriptions/subscription_download/plan_info.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "util/record_define.hpp"
#include "util/text/unicode.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::subscription_download {

namespace {

using util::text::parse_u64;

// What the front end shows beside a subscription; a figure the header does not give is null.
struct PlanInfo {
  std::optional<std::string> expire;
  std::vector<std::string> items;  // the figures as lines, in this order: total, used, remaining, expiry
  std::optional<std::string> remaining;
  std::optional<std::string> total;
  std::optional<std::string> used;
};

// The unnamed pointer only carries the type, so that tables of different records can share this
// function name.
const util::rec::Table<PlanInfo>& record_table(const PlanInfo*) {
  using R = PlanInfo;
  namespace r = util::rec;
  static const r::Table<R> t{"PlanInfo",
                             {r::optional("expire", &R::expire, true), r::required("items", &R::items),
                              r::optional("remaining", &R::remaining, true), r::optional("total", &R::total, true),
                              r::optional("used", &R::used, true)}};
  return t;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The shift moves day 0 to 0000-03-01, so a leap day falls at the end of its year, and eras of
  // 400 years have 146097 days each. For day 0 of 1970: era 4, doe 135080, yoe 369, doy 306, mp
  // 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// "%Y-%m-%d" of a Unix time; beyond the representable calendar (year 262143) it is the epoch's date.
std::string expiry_date(std::uint64_t seconds) {
  constexpr std::int64_t kMaxYear = 262143;
  std::int64_t y = 1970;
  unsigned m = 1, d = 1;
  // Larger values skip the conversion and keep the 1970-01-01 set above.
  if (seconds <= static_cast<std::uint64_t>(INT64_MAX)) {
    civil_from_days(static_cast<std::int64_t>(seconds / 86400), y, m, d);
    if (y > kMaxYear) y = 1970, m = 1, d = 1;
  }
  char buf[32];
  // Years past 9999 carry a sign, as calendar formatting does for them.
  std::snprintf(buf, sizeof buf, y > 9999 ? "+%lld-%02u-%02u" : "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  if (bytes > 1023) {
    value /= 1024.0;
    unit = 1;
    // Stops at TB, so larger amounts stay in that unit: 2048 TB is written as such.
    while (value >= 1024.0 && unit < 4) {
      value /= 1024.0;
      ++unit;
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, value >= 100.0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return buf;
}

util::Json parse_userinfo(std::string_view header) {
  std::map<std::string, std::uint64_t> recorded;
  size_t start = 0;
  // The bound includes size() so that an empty last piece is still a valid substr; it has no '='
  // and is skipped. The loop ends because start then becomes size() + 1.
  while (start <= header.size()) {
    size_t end = header.find_first_of(";,", start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view piece = util::text::trim(header.substr(start, end - start));
    start = end + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = util::text::to_lower(util::text::trim(piece.substr(0, eq)));
    std::optional<std::uint64_t> value = parse_u64(util::text::trim(piece.substr(eq + 1)));
    // A zero or unreadable number is kept, as 0, only for total and expire. Elsewhere it is
    // dropped and leaves an earlier value of the key standing, so "upload=0; download=0" alone
    // records nothing and gives null. Otherwise the last duplicate wins.
    if (value && *value != 0)
      recorded[key] = *value;
    else if (key == "total" || key == "expire")
      recorded[key] = 0;
  }
  if (recorded.empty()) return nullptr;

  auto get = [&](const char* k) -> std::optional<std::uint64_t> {
    auto it = recorded.find(k);
    return it == recorded.end() ? std::nullopt : std::optional(it->second);
  };
  const std::uint64_t up = get("upload").value_or(0), down = get("download").value_or(0);
  const std::uint64_t used = up > UINT64_MAX - down ? UINT64_MAX : up + down;  // saturate, never wrap
  const std::optional<std::uint64_t> total = get("total");
  std::optional<std::string> expire;
  // Smaller values, including the 0 recorded for an unreadable expiry, show no date.
  if (auto e = get("expire"); e && *e >= 1000001) expire = expiry_date(*e);

  PlanInfo info;
  if (total) {
    info.total = format_size(*total);
    info.items.push_back("总流量 " + *info.total);
  }
  if (used != 0) {
    info.used = format_size(used);
    info.items.push_back("已用 " + *info.used);
  }
  if (total) {
    // Usage beyond the total shows as 0 remaining, since the unsigned subtraction would wrap. With
    // a total of 10 GB and 3 GB used, the texts are "10.0 GB", "3.0 GB" and "7.0 GB".
    info.remaining = format_size(used > *total ? 0 : *total - used);
    info.items.push_back("剩余 " + *info.remaining);
  }
  if (expire) {
    info.expire = *expire;
    info.items.push_back("到期 " + *expire);
  }
  return util::to_sorted(util::rec::write(info));
}

}  // namespace zephlin::subscription_download

#pragma once
// The per-day traffic records of daily-stats.json and what an IP-geolocation lookup reports about one
// address.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin::insights {

inline constexpr std::size_t kMaxDailyRecords = 30;

// One finished day; the class counters are bytes, "blocked" counts connections.
struct DailyStatsRecord {
  std::string date;  // "%a %b %d %Y"
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t connections_total = 0;
  std::uint64_t proxy = 0;
  std::uint64_t direct = 0;
  std::uint64_t block = 0;
  std::uint64_t blocked = 0;
  bool operator==(const DailyStatsRecord&) const = default;
};

// daily-stats.json: the records, oldest first, and the local day ("%Y-%m-%d") the running counters
// belong to, so a restart can tell whether a day ended while the program was away.
struct DailyStatsFile {
  std::string day_key;
  std::vector<DailyStatsRecord> records;
  bool operator==(const DailyStatsFile&) const = default;
};

// The current form is an object {"day_key", "records"}; the older bare array is read too (with no
// day key). A record without "date", a counter that is no unsigned integer or a repeated key
// rejects the text. The last 30 records are kept, in file order.
util::Result<DailyStatsFile> parse_daily_stats(std::string_view text);
std::string serialize_daily_stats(const DailyStatsFile& file);

// What a node test's entry keeps of its exit ("egress"): the lookup's "query" as "ip".
struct IpInfo {
  std::string ip;
  std::string country;
  std::string countryCode;
  std::string isp;
  std::string org;
  bool operator==(const IpInfo&) const = default;
};
// {"ip", "country", "countryCode", "isp", "org"}, in this order.
util::OJson serialize_ip_info(const IpInfo& info);

}  // namespace zephlin::insights

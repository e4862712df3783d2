/*
 * Converts the daily traffic records and the exit address record between structs and JSON. The
 * record tables name each key and the member it fills, and the parse and serialize functions work
 * through them. Reading accepts two layouts of the daily file, while writing produces the object
 * form only, so an older file changes form once it is saved again.
 */
#include "core/traffic/insights/statistics.hpp"

#include <nlohmann/json.hpp>

#include "util/record_define.hpp"

namespace zephlin::insights {
namespace rec = util::rec;

const rec::Table<DailyStatsRecord>& record_table(const DailyStatsRecord*) {
  using R = DailyStatsRecord;
  static const rec::Table<R> t{"DailyStatsRecord",
                               {rec::required("date", &R::date), rec::defaulted("upload_total", &R::upload_total),
                                rec::defaulted("download_total", &R::download_total),
                                rec::defaulted("connections_total", &R::connections_total),
                                rec::defaulted("proxy", &R::proxy), rec::defaulted("direct", &R::direct),
                                rec::defaulted("block", &R::block), rec::defaulted("blocked", &R::blocked)}};
  return t;
}

const rec::Table<DailyStatsFile>& record_table(const DailyStatsFile*) {
  using R = DailyStatsFile;
  static const rec::Table<R> t{"DailyStatsFile",
                               {rec::defaulted("day_key", &R::day_key), rec::required("records", &R::records)}};
  return t;
}

const rec::Table<IpInfo>& record_table(const IpInfo*) {
  using R = IpInfo;
  static const rec::Table<R> t{"IpInfo",
                               {rec::required("ip", &R::ip), rec::required("country", &R::country),
                                rec::required("countryCode", &R::countryCode), rec::required("isp", &R::isp),
                                rec::required("org", &R::org)}};
  return t;
}

// An error from the reader is passed on with its message, and no partly read file is returned.
util::Result<DailyStatsFile> parse_daily_stats(std::string_view text) {
  // The first character that is not blank picks the layout. Empty or blank text gives npos, which
  // must be ruled out before indexing, and goes to the object reader.
  const auto first = text.find_first_not_of(" \t\r\n");
  DailyStatsFile file;
  if (first != std::string_view::npos && text[first] == '[') {
    auto list = rec::read_text<std::vector<DailyStatsRecord>>(text);
    if (!list.ok()) return util::err(list.error());
    file.records = std::move(*list);
  } else {
    auto parsed = rec::read_text<DailyStatsFile>(text);
    if (!parsed.ok()) return util::err(parsed.error());
    file = std::move(*parsed);
  }
  // Records are stored oldest first, so the surplus is cut from the front: of 32 records the first
  // two go. The size test is also needed for the arithmetic, since stepping back 30 places in a
  // shorter list would pass its beginning.
  if (file.records.size() > kMaxDailyRecords)
    file.records.erase(file.records.begin(), file.records.end() - static_cast<std::ptrdiff_t>(kMaxDailyRecords));
  return file;
}

std::string serialize_daily_stats(const DailyStatsFile& file) { return util::dump_compact(rec::write(file)); }

util::OJson serialize_ip_info(const IpInfo& info) { return rec::write(info); }

}  // namespace zephlin::insights

ZEPHLIN_RECORD(zephlin::insights::DailyStatsRecord);
ZEPHLIN_RECORD(zephlin::insights::DailyStatsFile);
ZEPHLIN_RECORD(zephlin::insights::IpInfo);

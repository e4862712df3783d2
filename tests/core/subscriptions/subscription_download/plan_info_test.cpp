/*
 * Checks, table by table, how byte counts and a subscription's usage header become text for
 * display. The first test fixes the rounding and unit choice of format_size. The second runs whole
 * header strings through parse_userinfo and compares the resulting JSON, whose size texts follow
 * the same formatting, so a change to format_size shows up in both tables.
 */
#include "core/subscriptions/subscription_download/plan_info.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::subscription_download {
namespace {

TEST(FormatSizeTest, UnitsAndDecimals) {
  // Below 100 in the chosen unit one decimal is shown, from 100 on none: 99 gives "99.0 B", 100
  // gives "100 B". The unit is settled before rounding, so 1048575 / 1024 = 1023.999 prints as
  // "1024 KB". UINT64_MAX is just under 2^64, and 2^64 / 2^40 = 16777216.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0.0 B"},
      {2, "2.0 B"},
      {99, "99.0 B"},
      {100, "100 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {102400, "100 KB"},
      {1048575, "1024 KB"},  // rounds up but stays in KB
      {1048576, "1.0 MB"},
      {10737418240ULL, "10.0 GB"},
      {1099511627776ULL, "1.0 TB"},
      {2251799813685248ULL, "2048 TB"},  // nothing above TB
      {UINT64_MAX, "16777216 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(ParseUserinfoTest, Table) {
  struct Case {
    std::string header;
    std::string expected;  // JSON text, "null" for no plan information
  };
  // Used is upload plus download: 1024 + 2048 = 3072 bytes, "3.0 KB". Remaining is total minus
  // used and stops at zero, as with 3000 used of 1024. A total that is not a number still counts
  // as zero, while such an upload is ignored. An expiry must exceed 1000000 to give a date;
  // 1000001 seconds is 11 full days, hence 1970-01-12.
  const std::vector<Case> cases = {
      {"upload=1024; download=2048; total=10737418240; expire=1735689600",
       R"({"expire":"2025-01-01","items":["总流量 10.0 GB","已用 3.0 KB","剩余 10.0 GB","到期 2025-01-01"],)"
       R"("remaining":"10.0 GB","total":"10.0 GB","used":"3.0 KB"})"},
      {"Upload = 1 , DOWNLOAD=1",
       R"({"expire":null,"items":["已用 2.0 B"],"remaining":null,"total":null,"used":"2.0 B"})"},
      {"upload=0; download=0", "null"},
      {"total=0",
       R"({"expire":null,"items":["总流量 0.0 B","剩余 0.0 B"],"remaining":"0.0 B","total":"0.0 B","used":null})"},
      {"total=abc",
       R"({"expire":null,"items":["总流量 0.0 B","剩余 0.0 B"],"remaining":"0.0 B","total":"0.0 B","used":null})"},
      {"upload=abc", "null"},
      {"upload=-5", "null"},
      {"upload=+5", R"({"expire":null,"items":["已用 5.0 B"],"remaining":null,"total":null,"used":"5.0 B"})"},
      {"upload=1.5; upload=1e3; upload=1 2; upload=", "null"},
      {"upload=18446744073709551616", "null"},  // beyond 64 bits
      {"expire=0", R"({"expire":null,"items":[],"remaining":null,"total":null,"used":null})"},
      {"expire=1000000", R"({"expire":null,"items":[],"remaining":null,"total":null,"used":null})"},
      {"expire=1000001", R"({"expire":"1970-01-12","items":["到期 1970-01-12"],"remaining":null,"total":null,"used":null})"},
      {"expire=253402300800",  // year 10000 carries a sign
       R"({"expire":"+10000-01-01","items":["到期 +10000-01-01"],"remaining":null,"total":null,"used":null})"},
      {"expire=18446744073709551615",  // no calendar date that far: the epoch's
       R"({"expire":"1970-01-01","items":["到期 1970-01-01"],"remaining":null,"total":null,"used":null})"},
      {"upload=3000; download=0; total=1024",
       R"({"expire":null,"items":["总流量 1.0 KB","已用 2.9 KB","剩余 0.0 B"],"remaining":"0.0 B","total":"1.0 KB","used":"2.9 KB"})"},
      {"upload=18446744073709551615; download=18446744073709551615; total=1",  // used saturates
       R"({"expire":null,"items":["总流量 1.0 B","已用 16777216 TB","剩余 0.0 B"],"remaining":"0.0 B","total":"1.0 B","used":"16777216 TB"})"},
      {"total=100; total=200",  // the later piece wins
       R"({"expire":null,"items":["总流量 200 B","剩余 200 B"],"remaining":"200 B","total":"200 B","used":null})"},
      {"plan=5", R"({"expire":null,"items":[],"remaining":null,"total":null,"used":null})"},  // unknown keys count
      {"plan=gold", "null"},
      {"\t upload\t=\t7 ;;", R"({"expire":null,"items":["已用 7.0 B"],"remaining":null,"total":null,"used":"7.0 B"})"},
      {"", "null"},
      {"upload; download; total", "null"},
  };
  for (const auto& c : cases) {
    // The header is put into the failure message, since the rows have no other label.
    SCOPED_TRACE(c.header);
    // Parsing the expected text makes this a comparison of values: spacing is irrelevant, but the
    // order inside "items" counts.
    EXPECT_EQ(parse_userinfo(c.header), nlohmann::json::parse(c.expected));
  }
}

}  // namespace
}  // namespace zephlin::subscription_download

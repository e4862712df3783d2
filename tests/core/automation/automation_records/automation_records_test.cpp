// The automation records' strict reader in both forms, with its messages, and the writer.
#include "core/automation/automation_records/automation_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::automation {
namespace {
using Json = nlohmann::json;

// Checks how automation records pass between JSON and their types, and which message a refused
// text brings. read_error parses a text, gives it to the reader and reduces the result to its
// message, which the case tables compare with the expected one. The input types are also read
// directly where a field's value matters. The last test takes a record through reader and writer,
// compares the dumped text and then checks generated ids.
template <class T>
std::string read_error(const std::string& text) {
  // Json::parse throws on malformed text, so each case must be valid JSON for its message to come
  // from the record reader.
  auto r = util::rec::read_value<T>(Json::parse(text));
  return r.ok() ? "" : r.error();
}

TEST(AutomationRecords, ReaderCases) {
  const std::string job = R"("id":"j","name":"n","when":"* * * * *","detail":"d","enabled":true)";
  struct Case {
    std::string what;
    std::string error;  // empty: reads
  };
  const std::vector<Case> jobs = {
      {"{" + job + "}", ""},
      {"{" + job + R"(,"every_hours":-2,"last_run_at":null,"extra":{"x":1})" + "}", ""},
      {"{" + job + R"(,"every_hours":null})", "invalid type: null, expected i64"},
      {"{" + job + R"(,"every_hours":1.5})", "invalid type"},
      {R"(["j","n","w","d",true,null,null])", ""},
      {R"(["j","n","w","d",true])", "invalid length 5, expected struct Job with 8 elements"},
      {R"(["j","n","w","d",true,null,null,0,1])", "invalid length 9, expected fewer elements in array"},
      {R"("job")", "invalid type: string \"job\", expected struct Job"},
  };
  // Only the start of a message is compared, so "invalid type" also matches a longer message that
  // begins with it.
  for (const auto& c : jobs) EXPECT_EQ(read_error<Job>(c.what).substr(0, c.error.size()), c.error) << c.what;
  const std::string prof = R"("id":"p","name":"n","desc":"","strategy":"s","dns":"d","active":false)";
  const std::vector<Case> profiles = {
      {"{" + prof + R"(,"rules":18446744073709551615})", ""},
      {"{" + prof + R"(,"rules":-1})", "invalid value"},
      {"{" + prof + R"(,"rules":2.5})", "invalid type"},
      {"{" + prof + R"(,"rules":1,"triggers":null})", "invalid type: null"},
      {"{" + prof + R"(,"rules":1,"triggers":[{"type":"wifi","net":{"ssid":"x"}}]})", "invalid type"},
      {R"(["p","n","","s","d",1,true])", ""},
  };
  for (const auto& c : profiles) EXPECT_EQ(read_error<Profile>(c.what).substr(0, c.error.size()), c.error) << c.what;
  // Both name and detail are missing here and name is reported; once the next line supplies it,
  // detail is.
  EXPECT_EQ(read_error<AlertRule>(R"({"id":"a","enabled":true})"), "missing field `name`");
  EXPECT_EQ(read_error<AlertRule>(R"({"id":"a","name":"n","enabled":true})"), "missing field `detail`");
  EXPECT_EQ(read_error<TriggerInput>("{}"), "missing field `profileId`");
  EXPECT_EQ(read_error<TriggerInput>(R"(["p1","wifi"])"), "invalid length 2, expected struct TriggerInput with 3 elements");
  auto t = util::rec::read_value<TriggerInput>(Json::parse(R"(["p1","wifi","home"])"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->net, "home");
  auto in = util::rec::read_value<JobInput>(Json::parse(R"({"name":"n","when":"w","every_hours":3})"));
  ASSERT_TRUE(in.ok());
  EXPECT_FALSE(in->everyHours.has_value()) << "the record's key is not the input's";
}

TEST(AutomationRecords, WriterKeepsEveryKeyAndIdsAreHexMilliseconds) {
  auto j = util::rec::read_value<Job>(Json::parse(R"({"id":"j","name":"n","when":"w","detail":"","enabled":true,"last_run_at":null})"));
  ASSERT_TRUE(j.ok());
  // The text is compared, so key order counts too. The input had no last_result or every_hours;
  // they come out as null and 0.
  EXPECT_EQ(util::rec::write(*j).dump(),
            R"({"id":"j","name":"n","when":"w","detail":"","enabled":true,"last_run_at":null,"last_result":null,"every_hours":0})");
  // 1,700,000,000,000 is 18bcfe56800 in hexadecimal. The digits are lowercase and unpadded, so 0
  // gives a single digit.
  EXPECT_EQ(new_id("pf_", 1'700'000'000'000ULL), "pf_18bcfe56800");
  EXPECT_EQ(new_id("job_", 0), "job_0");
}

}  // namespace
}  // namespace zephlin::automation

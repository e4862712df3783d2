// The version table, the two release sources in order, drafts and pre-releases.
#include "core/cloud/update/update_check.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud_fixture.hpp"
#include "util/rec.hpp"

namespace zephlin::test {
namespace {

using nlohmann::json;
using Reply = FakeCloudAccount::Reply;

// The check's answer as the command writes it.
util::OJson checked(const cloud::Client& client) { return util::rec::write(update::check_update(client)); }

TEST(UpdateVersions, TagsAgainstTheClientsVersion) {
  struct Case {
    const char* tag;
    bool newer;
  };
  // Parts compare as numbers, so 1.0.10 is above 1.0.8 although it sorts lower as text. Leading
  // v's, outer spaces and the -rc or +build suffix do not count, and missing parts are zero, so
  // "1" is 1.0.0. A tag that does not read as a version, such as 1.0.x, counts as newer.
  const std::vector<Case> cases = {{"1.0.8", false},  {"V1.0.8", false},      {" 1.0.8 ", false}, {"1.0.8-rc.1", false},
                                   {"1.0.8+build5", false}, {"1.0.08", false}, {"1", false},       {"vv1.0.8", false},
                                   {"1.1", true},     {"1.0.10", true},       {"2.0.0.7", true},  {"1.0.x", true},
                                   {"release-1.0.8", true}, {"0.9.99", false}, {"4294967296.0.0", true}};
  for (const auto& c : cases) EXPECT_EQ(update::is_newer(c.tag, "1.0.8"), c.newer) << c.tag;
  EXPECT_EQ(update::parse_version("1.1"), (update::Version{1, 1, 0}));
  EXPECT_FALSE(update::parse_version("1."));
  // Each part must fit 32 bits: 4294967295 is the largest accepted, and one more is refused
  // instead of wrapping to 0.
  EXPECT_FALSE(update::parse_version("4294967296"));
  EXPECT_EQ(update::parse_version("4294967295"), (update::Version{4294967295u, 0, 0}));
}

TEST_F(CloudTest, TheFeedAnswersFirstAndTheRepositoryIsNotAsked) {
  // The first reply belongs to the feed, the second to the repository. The repository's 500 would
  // matter only if it were asked.
  fake.set_release({200, R"({"tag_name":"v1.0.9","html_url":"https://x/r","published_at":"2026-12-01T00:00:00Z","body":"fixes"})"},
                   {500, "{}"});
  auto r = checked(client);
  // The tag is passed on with its "v". The expected texts in these tests contain the client's own
  // version, so they change with it.
  EXPECT_EQ(util::dump_compact(r),
            R"({"ok":true,"currentVersion":"1.0.8","hasUpdate":true,"latestVersion":"v1.0.9","url":"https://x/r","notes":"fixes","publishedAt":"2026-12-01T00:00:00Z"})");
  EXPECT_EQ(fake.count("/repos/zephlin-cloud/zephlin-desktop/releases/latest"), 0);
  EXPECT_EQ(fake.requests_to("/api/releases/latest").back().headers["user-agent"], "zephlin-desktop");
}

TEST_F(CloudTest, SourcesThatFailInTurn) {
  const std::string up_to_date = R"({"ok":true,"currentVersion":"1.0.8","hasUpdate":false,"message":"当前已是最新版本"})";
  // When both sources answer 404, no release exists, which is a good answer and not an error.
  fake.set_release({404, "{}"}, {404, "{}"});
  EXPECT_EQ(util::dump_compact(checked(client)), up_to_date);
  // The two codes differ to show that the message carries the failure of the last source asked.
  fake.set_release({503, "{}"}, {500, "{}"});
  EXPECT_EQ(util::dump_compact(checked(client)),
            R"({"ok":false,"currentVersion":"1.0.8","hasUpdate":false,"error":"network","message":"无法连接更新服务器: HTTP 500"})");
  // A draft or a pre-release is never offered, however new.
  for (const char* flag : {"draft", "prerelease"}) {
    // 9.0.0 is far above 1.0.8, so only the flag can make this answer up to date.
    fake.set_release({200, std::string(R"({"tag_name":"9.0.0",")") + flag + R"(":true})"}, {200, "{}"});
    EXPECT_EQ(util::dump_compact(checked(client)), up_to_date);
  }
  // A 200 without a tag is an error, not "up to date". Only the start of the message is fixed, as
  // details follow it.
  fake.set_release({200, R"({"name":"no tag"})"}, {200, "{}"});
  auto bad = checked(client);
  EXPECT_EQ(bad["error"], "bad_response");
  EXPECT_EQ(bad["message"].get<std::string>().rfind("版本信息解析失败: ", 0), 0u);
  // A repeated key is refused; a plain nlohmann parse would silently keep the last one, 2.0.0.
  fake.set_release({200, R"({"tag_name":"1.0.9","tag_name":"2.0.0"})"}, {200, "{}"});
  EXPECT_EQ(checked(client)["error"], "bad_response");
}

TEST_F(CloudTest, NotesAreTheFirst500Characters) {
  std::string body;
  for (int i = 0; i < 600; ++i) body += "更";
  fake.set_release({200, json{{"tag_name", "1.0.9"}, {"body", body}}.dump()}, {404, "{}"});
  auto r = checked(client);
  // The character takes 3 bytes in UTF-8, so 500 characters are 1500 of the 1800 bytes. A cut at
  // 500 bytes would end inside a character.
  EXPECT_EQ(r["notes"].get<std::string>(), body.substr(0, 500 * 3));
  EXPECT_FALSE(r.contains("url"));
}

TEST(UpdateCheck, AFirstSourceMissingAndASecondUnreachableIsUpToDate) {
  FakeCloudAccount fake;
  fake.set_release({404, "{}"}, {404, "{}"});
  cloud::Client c;
  c.http = platform::make_curl_http_client();
  c.policy = platform::HostPolicy::allow_loopback_for_tests();
  c.endpoints.site_origin = fake.base();
  // The repository is pointed at a port where no server is expected, so the second source fails to
  // connect. After the feed's 404 this still means up to date, unlike the 503 and 500 above.
  c.endpoints.release_api_base = "http://127.0.0.1:1";
  EXPECT_EQ(checked(c)["message"], "当前已是最新版本");
}

}  // namespace
}  // namespace zephlin::test

// The embedded front end as the window and the test bridge serve it.
#include <gtest/gtest.h>

#include "app/assets.hpp"

namespace zephlin::app {
namespace {

// Each path must yield status 200 and the very bytes lookup gives for /index.html. As the body is
// the same for every row, only the content type tells the rows apart, and "/../../etc/passwd"
// shows that climbing out of the root also ends at the entry document.
TEST(Assets, KeysFallBackToTheEntryDocument) {
  AssetServer assets(embedded_assets());
  ASSERT_GT(assets.size(), 0u);
  auto index = assets.lookup("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<html"), std::string::npos);
  struct Case {
    const char* path;
    const char* type;
  };
  // Client routes, unknown files and the missing icon all get the entry document, typed by the path asked for.
  const Case cases[] = {{"/", "text/html"},          {"/index.html", "text/html"},  {"", "text/html"},
                        {"/network", "text/html"},   {"/network/", "text/html"},    {"/index%2Ehtml", "text/html"},
                        {"/favicon.ico", "image/vnd.microsoft.icon"},               {"/assets/missing-abc.js", "text/javascript"},
                        {"/../../etc/passwd", "text/html"}, {"/?x=1#y", "text/html"}};
  for (const auto& c : cases) {
    auto r = assets.serve(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, *index) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
  }
}

TEST(Assets, EveryAnswerCarriesTheContentSecurityPolicy) {
  AssetServer assets(embedded_assets());
  auto window = assets.serve("/");
  // The second argument asks for the bridge's variant, whose page may connect to its own origin;
  // the window's may not connect at all.
  auto bridge = assets.serve("/", true);
  // A missing header gives an empty string, in which find returns npos, so the checks below fail
  // rather than pass unnoticed.
  auto header = [](const platform::AssetResponse& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Security-Policy") return v;
    return std::string();
  };
  EXPECT_NE(header(window).find("script-src 'self'"), std::string::npos);
  EXPECT_NE(header(window).find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(header(bridge).find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(header(window).find("frame-src 'none'"), std::string::npos);
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    const char* bytes;
    const char* type;
  };
  // The bytes decide for "/f", which has no extension: "wOFF" makes it font/woff. "/route" has
  // neither an extension nor known bytes and counts as a page, while the unknown ".bin" becomes
  // application/octet-stream.
  const Case cases[] = {
      {"/a.svg", "<svg", "image/svg+xml"},  {"/f.woff2", "wOF2...", "font/woff2"}, {"/f", "wOFF...", "font/woff"},
      {"/a.js", "x", "text/javascript"},   {"/a.mjs", "x", "text/javascript"},  {"/a.css", "x", "text/css"},
      {"/robots.txt", "x", "text/plain"},  {"/route", "x", "text/html"},        {"/x.bin", "x", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.path, c.bytes), c.type) << c.path;
}

}  // namespace
}  // namespace zephlin::app

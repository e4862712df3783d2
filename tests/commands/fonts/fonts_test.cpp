// The Chinese web font against a loopback HTTPS server standing in for the font CDN.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>

#include "commands/fonts/fonts.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/loopback_tls.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::commands::fonts {
namespace {

namespace fs = std::filesystem;

// Reads in binary so line endings and font bytes are compared as written. A file that can't be
// opened gives an empty string, so comparing with non-empty text also proves the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Member order matters: certs must exist before server and http, which take their files from it,
// and dir before fonts. The handlers read css, css_status and font_status at request time, so a
// test sets these before it calls download_cjk_fonts.
struct FontsFixture : ::testing::Test {
  test::TestCertificates certs;
  std::string css;
  int css_status = 200;
  // Atomic because httplib runs the handlers on its own threads while the test body reads the
  // count.
  std::atomic<int> font_hits{0};
  std::map<std::string, int> font_status;  // by file name; 200 when absent
  test::LoopbackHttpServer server{
      std::make_unique<httplib::SSLServer>(certs.cert_file().c_str(), certs.key_file().c_str()),
      [this](httplib::Server& s) {
        s.Get("/pkg/wght.css", [this](const httplib::Request&, httplib::Response& res) {
          res.status = css_status;
          res.set_content(css, "text/css");
        });
        // The captured group is the file name, used both to look up a status and to build the
        // body, so a.woff2 is served as "woff2:a.woff2" and mixed-up files would show. The hit is
        // counted before the status is chosen, so failed answers count too.
        s.Get(R"(/pkg/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          ++font_hits;
          std::string name = req.matches[1];
          auto it = font_status.find(name);
          res.status = it == font_status.end() ? 200 : it->second;
          res.set_content("woff2:" + name, "font/woff2");
        });
        // The target is built when the request arrives, since server is still being constructed
        // when this handler is registered.
        s.Get("/moved.woff2", [this](const httplib::Request&, httplib::Response& res) {
          res.status = 302;
          res.set_header("Location", server.url("/pkg/files/moved.woff2"));
        });
      },
      "https"};
  // The server's certificate comes from certs, so the client has to be given the matching CA file.
  std::unique_ptr<platform::HttpClient> http = platform::make_curl_http_client({.ca_file = certs.ca_file()});
  test::TempDir dir;
  fs::path fonts = dir.path() / "fonts";

  // The port is known only at run time, so the origin is put together here. With base at /pkg,
  // "./files/a.woff2" resolves to the route /pkg/files/a.woff2.
  FontSource source() {
    FontSource s;
    s.origin = "https://127.0.0.1:" + std::to_string(server.port());
    s.base = s.origin + "/pkg";
    s.policy = platform::HostPolicy::allow_loopback_for_tests();
    s.timeout = std::chrono::milliseconds(5000);
    return s;
  }
};

TEST_F(FontsFixture, DownloadsTheNamedFilesAndRewritesTheStylesheet) {
  // One case per line: two urls on one line, a quoted url before a CRLF, a .woff file, an absolute
  // url, a repeat of a.woff2 and a name with a colon. The count is 4 for a, b, d and the repeated
  // a; z, c and x:y are not fetched.
  css = "@font-face { src: url(./files/a.woff2) format('woff2'), url(./files/z.woff2); }\n"
        "@font-face { src: url(\"./files/b.woff2\"); }\r\n"
        "@font-face { src: url('files/c.woff'); }\n"
        "@font-face { src: url(" + source().origin + "/pkg/files/d.woff2); }\n"
        "@font-face { src: url(./files/a.woff2); }\n"
        "@font-face { src: url(./files/x:y.woff2); }\n";
  auto r = download_cjk_fonts(*http, fonts, source());
  EXPECT_EQ(r.dump(), R"({"ok":true,"error":null,"count":4})");
  EXPECT_EQ(font_hits.load(), 3);  // a, b and d; the second a is present already
  EXPECT_EQ(read(fonts / "a.woff2"), "woff2:a.woff2");
  EXPECT_EQ(read(fonts / "d.woff2"), "woff2:d.woff2");
  EXPECT_FALSE(fs::exists(fonts / "z.woff2"));
  std::string written = read(fonts / "noto-sans-sc.css");
  EXPECT_NE(written.find("url(./a.woff2)"), std::string::npos);
  EXPECT_EQ(written.find("url(./files/"), std::string::npos);
  auto status = get_font_status(fonts);
  EXPECT_TRUE(status["installed"].get<bool>());
  // Three fonts and the stylesheet make the four files.
  EXPECT_EQ(status["files"].size(), 4u);
  EXPECT_EQ(status["dir"], fonts.string());
  // Again: only the stylesheet is fetched.
  font_hits = 0;
  // Files already present still count, so the answer stays 4 with no font request.
  EXPECT_EQ(download_cjk_fonts(*http, fonts, source())["count"], 4);
  EXPECT_EQ(font_hits.load(), 0);
  auto removed = remove_cjk_fonts(fonts);
  EXPECT_EQ(removed.dump(), R"({"ok":true,"error":null,"count":4})");
  EXPECT_FALSE(fs::exists(fonts));
  auto after = get_font_status(fonts);
  EXPECT_FALSE(after["installed"].get<bool>());
  EXPECT_TRUE(after["files"].empty());
  EXPECT_EQ(remove_cjk_fonts(fonts)["count"], 0);
}

TEST_F(FontsFixture, OnlyHttpsOnTheCdnOriginIsFetched) {
  // Three urls: plain http on the right port, another host, and a path on the origin that
  // redirects within it.
  css = "a { src: url(http://127.0.0.1:" + std::to_string(server.port()) + "/pkg/files/plain.woff2); }\n"
        "b { src: url(https://elsewhere.example/evil.woff2); }\n"
        "c { src: url(" + source().origin + "/moved.woff2); }\n";
  auto r = download_cjk_fonts(*http, fonts, source());
  // One success is enough for ok to be true; the failures are then listed in error behind a prefix
  // for partial failure.
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["count"], 1);  // the redirect stays on the origin and is followed
  std::string error = r["error"];
  EXPECT_NE(error.find("部分文件下载失败: 下载失败 plain.woff2: refused address outside"), std::string::npos) << error;
  EXPECT_NE(error.find("下载失败 evil.woff2: refused address outside"), std::string::npos) << error;
  EXPECT_EQ(font_hits.load(), 1);
}

TEST_F(FontsFixture, ANon2xxAnswerIsAFailure) {
  css_status = 404;
  css = "not found";
  auto r = download_cjk_fonts(*http, fonts, source());
  EXPECT_EQ(r.dump(), R"({"ok":false,"error":"下载 CSS 失败: HTTP 404 Not Found","count":0})");
  EXPECT_FALSE(fs::exists(fonts / "noto-sans-sc.css"));

  css_status = 200;
  css = "a { src: url(./files/gone.woff2); }\nb { src: url(./files/also.woff2); }\n";
  // When every font fails, ok is false and the messages are joined in stylesheet order, without
  // that prefix.
  font_status = {{"gone.woff2", 500}, {"also.woff2", 404}};
  r = download_cjk_fonts(*http, fonts, source());
  EXPECT_EQ(r.dump(),
            R"({"ok":false,"error":"下载失败 gone.woff2: HTTP 500 Internal Server Error; 下载失败 also.woff2: HTTP 404 Not Found","count":0})");
  EXPECT_FALSE(fs::exists(fonts / "gone.woff2"));
  EXPECT_FALSE(get_font_status(fonts)["installed"].get<bool>());
}

TEST_F(FontsFixture, TheSystemsCertificatesAreStillRequired) {
  css = "a { src: url(./files/a.woff2); }\n";
  // Made without the test CA file, so the certificate check fails on the first request, the
  // stylesheet.
  auto untrusting = platform::make_curl_http_client();
  auto r = download_cjk_fonts(*untrusting, fonts, source());
  EXPECT_FALSE(r["ok"].get<bool>());
  // rfind with position 0 tests for a prefix; the rest is the client's own wording and is left
  // open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("下载 CSS 失败: ", 0), 0u);
}

}  // namespace
}  // namespace zephlin::commands::fonts

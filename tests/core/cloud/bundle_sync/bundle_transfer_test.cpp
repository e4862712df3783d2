// Bundle pushes and pulls against a real WebDAV server (rclone over TLS), and what credentials do on
// the way: Basic only with a user, never in the clear, never to another origin after a redirect.
#include "core/cloud/bundle_sync/bundle_transfer.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "platform/linux/curl_http_client.hpp"
#include "support/loopback_http_server.hpp"
#include "support/rclone_webdav.hpp"

namespace zephlin::test {
namespace {

using bundle_sync::Credentials;
using bundle_sync::TransferRequest;

// Sends bundles through bundle_sync::transfer with the real curl client and checks both the
// replies and where credentials travel. The fixture starts an rclone WebDAV server that knows
// alice, and send() runs a request against it. For redirects, redirector() adds a second https
// server that answers with a Location and records the Authorization headers in seen_auth. What
// rclone answers, and what seen_auth holds, then tell which hop got credentials.
class BundleTransferTest : public ::testing::Test {
 protected:
  BundleTransferTest() : dav("alice", "s3cret") {
    // dav must be up first, since the client needs its CA file. The redirector uses the same
    // certificate, so this one CA covers both servers.
    http = platform::make_curl_http_client({dav.ca_file(), {}});
  }
  util::Result<bundle_sync::TransferReply> send(TransferRequest r) {
    return bundle_sync::transfer(*http, platform::HostPolicy::user_servers(), r);
  }
  static Credentials alice() {
    Credentials c;
    c.user = "alice";
    c.password = "s3cret";
    return c;
  }
  // An https server with the same certificate that records the Authorization header it sees and
  // redirects as told.
  std::unique_ptr<LoopbackHttpServer> redirector(std::function<std::string(const std::string& path)> target) {
    return std::make_unique<LoopbackHttpServer>(
        std::make_unique<httplib::SSLServer>(dav.cert_file().c_str(), dav.key_file().c_str()),
        [this, target](httplib::Server& s) {
          // target is captured by value because the handler runs long after redirector() has
          // returned.
          auto h = [this, target](const httplib::Request& req, httplib::Response& res) {
            {
              // Handlers run on the server's threads, so the list is guarded; the inner block
              // releases the lock before target is called.
              std::lock_guard l(m);
              seen_auth.push_back(req.get_header_value("Authorization"));
            }
            // 307 makes the client repeat the same method and body at the new address, where 302
            // may turn a request into a GET.
            res.status = 307;
            res.set_header("Location", target(req.path));
          };
          s.Get(".*", h);
          s.Put(".*", h);
        },
        "https");
  }

  RcloneWebdav dav;
  std::unique_ptr<platform::HttpClient> http;
  std::mutex m;
  std::vector<std::string> seen_auth;
};

TEST_F(BundleTransferTest, PushThenPullWithBasicCredentials) {
  ASSERT_TRUE(dav.running()) << dav.log();
  auto put = send({"PUT", dav.url("/profile.json"), alice(), R"({"kind":"x"})", std::nullopt});
  ASSERT_TRUE(put.ok()) << put.error();
  EXPECT_EQ(put->status, 201);
  auto again = send({"PUT", dav.url("/profile.json"), alice(), R"({"kind":"y"})", std::nullopt});
  ASSERT_TRUE(again.ok());
  // Overwriting may be answered with 201 or 204, so both count; the GET below proves that the
  // second body replaced the first.
  EXPECT_TRUE(again->status == 201 || again->status == 204) << again->status;
  auto get = send({"GET", dav.url("/profile.json"), alice(), {}, std::nullopt});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"kind":"y"})");
}

TEST_F(BundleTransferTest, AMissingParentAndMissingCredentialsAreTheServersAnswers) {
  ASSERT_TRUE(dav.running()) << dav.log();
  auto put = send({"PUT", dav.url("/no/such/folder/profile.json"), alice(), "{}", std::nullopt});
  // ok() means that a reply arrived, not that it was a success. HTTP failures such as 404 and 401
  // come back in status for the caller to judge.
  ASSERT_TRUE(put.ok()) << put.error();
  EXPECT_EQ(put->status, 404);
  // A password without a user sends nothing.
  Credentials password_only;
  password_only.password = "s3cret";
  auto anon = send({"PUT", dav.url("/p.json"), password_only, "{}", std::nullopt});
  ASSERT_TRUE(anon.ok()) << anon.error();
  EXPECT_EQ(anon->status, 401);
  Credentials wrong = alice();
  wrong.password = "nope";
  EXPECT_EQ(send({"GET", dav.url("/p.json"), wrong, {}, std::nullopt})->status, 401);
}

TEST_F(BundleTransferTest, CredentialsNeverGoInTheClear) {
  auto r = send({"GET", "http://127.0.0.1:1/p.json", alice(), {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  // The exact text matters: a failed connection to this port would also give an error, but a
  // different one. The refusal therefore comes from the credential check.
  EXPECT_EQ(r.error(), "凭据只能通过 https 发送，请改用 https 地址");
  Credentials bearer;
  bearer.bearer = "t";
  EXPECT_FALSE(send({"PUT", "http://127.0.0.1:1/p.json", bearer, "{}", std::nullopt}).ok());
  // Without credentials plain http is the user's choice.
  auto plain = send({"GET", "http://127.0.0.1:1/p.json", {}, {}, std::nullopt});
  ASSERT_FALSE(plain.ok());
  // Any other error shows that the request got past the credential check and failed later.
  EXPECT_NE(plain.error(), "凭据只能通过 https 发送，请改用 https 地址");
}

TEST_F(BundleTransferTest, ARedirectToAnotherOriginGoesOnWithoutCredentials) {
  ASSERT_TRUE(dav.running()) << dav.log();
  // The file is stored first, so a GET with alice's credentials would find it. A 401 after the
  // redirect can then only mean that they were dropped.
  ASSERT_EQ(send({"PUT", dav.url("/p.json"), alice(), "{}", std::nullopt})->status, 201);
  auto away = redirector([this](const std::string&) { return dav.url("/p.json"); });
  auto r = send({"GET", away->url("/moved.json"), alice(), {}, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  // rclone saw no credentials.
  EXPECT_EQ(r->status, 401);
  // One entry: the redirector was asked once and got the Basic header, and the second hop went to
  // rclone.
  ASSERT_EQ(seen_auth.size(), 1u);
  EXPECT_EQ(seen_auth[0].rfind("Basic ", 0), 0u);
}

TEST_F(BundleTransferTest, ARedirectOnTheSameOriginKeepsThemAndFiveAreTheMost) {
  std::unique_ptr<LoopbackHttpServer> self;
  // self is captured by reference because it is still null here; the lambda runs when a request
  // arrives, after the assignment. /loop points back to itself, so the chain never ends on its
  // own.
  self = redirector([&self](const std::string& path) {
    return self->url(path == "/loop" ? "/loop" : "/next" + std::to_string(path.size()));
  });
  auto r = send({"GET", self->url("/loop"), alice(), {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Maximum (5) redirects followed");
  std::lock_guard l(m);
  // Six requests are the first one plus the five redirects followed; the sixth 307 is where the
  // client gives up.
  ASSERT_EQ(seen_auth.size(), 6u);
  for (const auto& a : seen_auth) EXPECT_EQ(a.rfind("Basic ", 0), 0u);
}

}  // namespace
}  // namespace zephlin::test

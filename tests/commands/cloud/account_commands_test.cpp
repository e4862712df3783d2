// Sign-in, pairing, status, heartbeat, sign-out and the guest identity through the dispatch, against
// the loopback fake of the account services.
#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "commands/cloud/cloud_commands_fixture.hpp"
#include "commands/cloud/cloud_commands.hpp"
#include "core/cloud/cloud/server_fn.hpp"
#include "support/store_write_faults.hpp"
#include "util/text/url.hpp"

namespace zephlin::test {
namespace {

// Counts the claim requests to tell a new pairing from a kept one: 1 after the first sign-in,
// still 1 when the same account returns, 2 for another account. The e-mail is sent with blanks
// around it and comes back trimmed.
TEST_F(CloudCommandsTest, APasswordSignInBindsTheDeviceOnceForTheSameAccount) {
  auto user = fake.add_user("me@x.y", "pw", {{"display_name", "Me"}, {"plan", "pro"}});
  auto r = sign_in(" me@x.y ", "pw");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sync"]["paired"], true);
  EXPECT_EQ(r["sync"]["email"], "me@x.y");
  EXPECT_EQ(r["sync"]["displayName"], "Me");
  EXPECT_EQ(r["sync"]["plan"], "pro");
  EXPECT_EQ(r["sync"]["deviceName"], "TEST-PC");
  const std::string device = r["sync"]["deviceId"];
  EXPECT_EQ(fake.device(device)->owner, user.id);
  // The device's pair and the session's pair of secrets are stored side by side; both must be
  // there after one sign-in.
  for (const char* e : {"device:id", "device:token", "auth:access_token", "auth:refresh_token"})
    EXPECT_TRUE(secrets->entries.count(e)) << e;
  EXPECT_EQ(fake.count("/api/public/pair/claim"), 1);
  // The same account again: no new pairing.
  auto again = sign_in("me@x.y", "pw");
  EXPECT_EQ(again["sync"]["deviceId"], device);
  EXPECT_EQ(fake.count("/api/public/pair/claim"), 1);
  // Another account: a new pairing.
  fake.add_user("other@x.y", "pw2");
  auto other = sign_in("other@x.y", "pw2", "  Work  ");
  EXPECT_NE(other["sync"]["deviceId"], device);
  // Unlike the e-mail, a device name that is not blank keeps its outer spaces.
  EXPECT_EQ(other["sync"]["deviceName"], "  Work  ");
  EXPECT_EQ(fake.count("/api/public/pair/claim"), 2);

  // The password is the right one with a space in front. It must not be trimmed, so the service
  // refuses it.
  auto wrong = ok("auth_sign_in", {{"input", {{"email", "me@x.y"}, {"password", " pw"}}}});
  // Comparing the whole dump, not single members, also rules out extra members such as sync in a
  // failed answer.
  EXPECT_EQ(util::dump_compact(util::to_ordered(wrong)), util::dump_compact(util::to_ordered(Json{
                                                             {"ok", false}, {"error", "invalid_grant"}, {"message", "邮箱或密码错误"}})));
}

// Covers asking for a code, a wrong code, the right code and the service's rate limit. The user is
// not added beforehand: the address becomes an account by way of the code.
TEST_F(CloudCommandsTest, TheOneTimeCodeFlow) {
  auto sent = ordered("auth_send_otp", {{"email", " new@x.y "}});
  // The ordered helper gives the answer as text, so this pins the order of the members as well as
  // their values.
  EXPECT_EQ(sent, R"({"ok":true,"message":"验证码已发送，请查收邮件"})");
  auto bad = ok("auth_verify_otp", {{"email", "new@x.y"}, {"token", "nope"}});
  EXPECT_EQ(bad["error"], "otp_expired");
  auto good = ok("auth_verify_otp", {{"email", "new@x.y"}, {"token", " " + fake.otp_of("new@x.y") + " "}});
  ASSERT_EQ(good["ok"], true) << good.dump();
  EXPECT_EQ(good["sync"]["email"], "new@x.y");
  // A canned answer for this path: status 429 has to become a message the user can read, not a raw
  // error code.
  fake.script("/auth/v1/otp", {429, R"({"error_code":"over_email_send_rate_limit"})"});
  EXPECT_EQ(ordered("auth_send_otp", {{"email", "new@x.y"}}), R"({"ok":false,"message":"请求过于频繁，请稍后再试"})");
}

// The scripted reply holds a token made for one user and a user object with another id. The
// mismatch has to be noticed before anything follows from it: no claim request goes out and no
// access token is stored.
TEST_F(CloudCommandsTest, ASessionWhoseUserDiffersFromItsTokenIsRefused) {
  auto user = fake.add_user("me@x.y", "pw");
  fake.script("/auth/v1/token",
              {200, Json{{"access_token", fake.access_token_for(user.id, 600)},
                         {"user", {{"id", "00000000-0000-4000-8000-0000000000ff"}, {"email", "me@x.y"}}}}
                        .dump()});
  auto r = sign_in("me@x.y", "pw");
  EXPECT_EQ(r["error"], "bad_token");
  EXPECT_EQ(fake.count("/api/public/pair/claim"), 0);
  EXPECT_FALSE(secrets->entries.count("auth:access_token"));
}

TEST_F(CloudCommandsTest, PairingByCodeAndItsChecks) {
  auto user = fake.add_user("me@x.y", "pw");
  // Lengths 3 and 17 fall just outside the accepted range, so both are refused here without a
  // request, which the claim count of 0 below confirms.
  for (const char* code : {"abc", "12345678901234567"}) {
    auto r = ordered("pair_device", {{"input", {{"code", code}}}});
    EXPECT_EQ(r, R"({"ok":false,"error":"invalid_request","message":"配对码格式有误（应为 XXXX-XXXX）"})");
  }
  EXPECT_EQ(fake.count("/api/public/pair/claim"), 0);
  // Four characters are enough to be sent, so this refusal is the site's own and has a different
  // error.
  auto unknown = ordered("pair_device", {{"input", {{"code", "WXYZ"}}}});
  EXPECT_EQ(unknown, R"({"ok":false,"error":"code_not_found","message":"配对码无效，请核对后重试"})");
  // Neither the local refusals nor the site's may write pairing state to disk.
  EXPECT_FALSE(std::filesystem::exists(dir / "devices.json"));
  const std::string code = fake.pair_code_for_user(user.id);
  // The input may also be a list, code first and name second. The name is blank, so the computer's
  // name TEST-PC is used.
  auto paired = ok("pair_device", {{"input", Json::array({"  " + code + " ", "   "})}});
  ASSERT_EQ(paired["ok"], true) << paired.dump();
  EXPECT_EQ(paired["sync"]["deviceName"], "TEST-PC");
  // The search text includes the closing quote and starts right at the opening one, so a code sent
  // with its blanks would not match.
  EXPECT_EQ(fake.requests_to("/api/public/pair/claim").back().body.find("\"code\":\"" + code + "\"") != std::string::npos,
            true);

  // Renaming differs from pairing: an empty name is taken as it is and not replaced by TEST-PC.
  auto renamed = ok("rename_device", {{"name", ""}});
  EXPECT_EQ(renamed["deviceName"], "");
  auto devices = ok("get_devices");
  EXPECT_EQ(devices["devices"], Json::array());
  EXPECT_EQ(devices["sync"]["deviceName"], "");
}

TEST_F(CloudCommandsTest, StatusAndHeartbeatFollowTheSite) {
  // Without a pairing both commands answer not_paired instead of failing.
  EXPECT_EQ(ok("refresh_device_status")["error"], "not_paired");
  EXPECT_EQ(ordered("send_heartbeat"), R"({"error":"not_paired","ok":false})");
  auto user = fake.add_user("me@x.y", "pw", {{"plan", "team"}});
  auto s = sign_in("me@x.y", "pw");
  const std::string device = s["sync"]["deviceId"];
  auto status = ok("refresh_device_status");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["unbound"], false);
  EXPECT_FALSE(status.contains("error"));
  EXPECT_EQ(status["sync"]["plan"], "team");  // the profile row's plan after the device's
  // The plan in this answer is the heartbeat reply's own, free, although the status just before
  // showed team.
  EXPECT_EQ(ordered("send_heartbeat", {{"status", "busy"}}), R"({"ok":true,"plan":"free"})");
  EXPECT_NE(fake.requests_to("/api/public/pair/heartbeat").back().body.find(R"("status":"busy")"), std::string::npos);

  // A 500 with an empty body gives no error code to pass on, so the answer says unknown, and the
  // text for the user is kept as lastError, where get_devices shows it.
  fake.script("/api/public/pair/heartbeat", {500, ""});
  EXPECT_EQ(ordered("send_heartbeat"), R"({"error":"unknown","ok":false})");
  EXPECT_EQ(ok("get_devices")["sync"]["lastError"], "云端返回未知错误");
  // Drops the canned 500 so that it cannot meet a later request.
  fake.clear_scripts();

  // The device vanishes on the site's side. The next status call has to notice that, turn the
  // state to unpaired and remove the secrets, those of the account session included.
  fake.remove_device(device);
  auto gone = ok("refresh_device_status");
  EXPECT_EQ(gone["unbound"], true);
  EXPECT_EQ(gone["error"], "device_not_found");
  EXPECT_EQ(gone["sync"]["paired"], false);
  EXPECT_TRUE(secrets->entries.empty());
}

TEST_F(CloudCommandsTest, APairedStateAsksForItsStatusOnceAtStartUp) {
  // Without a pairing this must not send a request; the count is read after the restart, once
  // background work has finished.
  commands::cloud::refresh_on_startup(h->state());
  start();  // the program's end drains its background work
  EXPECT_EQ(fake.count("/api/public/devices/status"), 0);
  fake.add_user("me@x.y", "pw");
  sign_in("me@x.y", "pw");
  // Starts again so that the pairing comes from what was saved, as at a real start, and not from
  // the sign-in that has just run.
  start();
  commands::cloud::refresh_on_startup(h->state());
  // Ends the program before counting, because the request runs in the background and might
  // otherwise not have arrived yet. The expected 1 comes from this start alone.
  h.reset();
  EXPECT_EQ(fake.count("/api/public/devices/status"), 1);
}

// Sign-out has three effects to check: the session is ended at the service, the device is unbound
// at the site and the local secrets are gone.
TEST_F(CloudCommandsTest, SignOutTellsTheServiceUnpairsAndRemovesEverySecret) {
  fake.add_user("me@x.y", "pw");
  auto s = sign_in("me@x.y", "pw");
  const std::string device = s["sync"]["deviceId"];
  EXPECT_EQ(ordered("auth_sign_out"), R"({"ok":true,"message":"已退出登录并解绑本设备"})");
  EXPECT_EQ(fake.count("/auth/v1/logout"), 1);
  EXPECT_FALSE(fake.device(device));  // the site was told
  EXPECT_TRUE(secrets->entries.empty());
  EXPECT_EQ(ok("get_devices")["sync"]["paired"], false);
  // A second sign-out gives the same answer but has no session left to end, so the logout count
  // stays at 1.
  EXPECT_EQ(ordered("auth_sign_out"), R"({"ok":true,"message":"已退出登录并解绑本设备"})");
  EXPECT_EQ(fake.count("/auth/v1/logout"), 1);

  // A credential store that keeps an entry is reported, not answered with "ok".
  sign_in("me@x.y", "pw");
  // From here on the fake store refuses to delete. The message must name the entry left behind,
  // and a plain unpairing reports the same cause as credential_store.
  secrets->fail_delete = "locked";
  auto failed = ok("auth_sign_out");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["message"].get<std::string>().find("auth:access_token"), std::string::npos);
  auto unpair = ok("unpair_device");
  EXPECT_EQ(unpair["error"], "credential_store");
}

TEST_F(CloudCommandsTest, WhatThePairingCouldNotKeepIsTheAnswer) {
  fake.add_user("me@x.y", "pw");
  // The first sign-in must succeed: the case below is about an account that is already paired,
  // where keeping the session is what goes wrong.
  ASSERT_EQ(sign_in("me@x.y", "pw")["ok"], true);
  // The same account again, with a credential store that takes nothing: the session is not kept.
  secrets->fail_set = "locked";
  auto again = sign_in("me@x.y", "pw");
  EXPECT_EQ(again["ok"], false) << again.dump();
  EXPECT_EQ(again["error"], "credential_store");
  EXPECT_NE(again["message"].get<std::string>().find("locked"), std::string::npos) << again.dump();
  // Lets the store accept values again, so that the next failure can come from the file alone.
  secrets->fail_set.reset();

  // An unpairing whose devices.json cannot be written says so: the next start would find it paired.
  Json unpaired;
  {
    // Writes of devices.json fail with ENOSPC while this object lives. The block ends it before
    // the restart below, and the answer is declared outside so that it can still be read.
    FailStoreWrites fail(ENOSPC, "devices.json");
    unpaired = ok("unpair_device");
  }
  EXPECT_EQ(unpaired["ok"], false) << unpaired.dump();
  EXPECT_EQ(unpaired["error"], "save_failed");
  EXPECT_NE(unpaired["message"].get<std::string>().find(std::strerror(ENOSPC)), std::string::npos) << unpaired.dump();
  // Reading the folder again finds the device still paired, which is what the save_failed answer
  // warned of.
  start();
  EXPECT_EQ(ok("get_devices")["sync"]["paired"], true);
}

// The access token is issued with 5 seconds to live, so it counts as expired at once. Two token
// requests are expected, the sign-in and the refresh, and then one logout.
TEST_F(CloudCommandsTest, SignOutWithAnExpiredTokenRefreshesFirst) {
  fake.add_user("me@x.y", "pw");
  fake.set_access_ttl(5);  // within the margin
  sign_in("me@x.y", "pw");
  // Set back before the sign-out, so the refreshed token gets a normal lifetime and one refresh is
  // enough.
  fake.set_access_ttl(3600);
  ok("auth_sign_out");
  EXPECT_EQ(fake.count("/auth/v1/token"), 2);
  auto logout = fake.requests_to("/auth/v1/logout");
  ASSERT_EQ(logout.size(), 1u);
}

TEST_F(CloudCommandsTest, TheGuestIdentityIsRecoveredAndNeverCountsAsTheAccount) {
  // An identity made elsewhere, kept by its recovery code.
  zephlin::cloud::Client c;
  // A client built by hand, apart from the program under test, makes the guest identity directly
  // at the fake. The host policy has to admit loopback addresses, since the fake listens there.
  c.http = platform::make_curl_http_client();
  c.policy = platform::HostPolicy::allow_loopback_for_tests();
  c.endpoints = fake_endpoints(fake);
  auto guest = zephlin::cloud::anon_create(c, "captcha");
  ASSERT_TRUE(guest.ok());
  EXPECT_EQ(ok("anon_recover", {{"code", "nope"}})["error"], "invalid_recovery");
  auto r = ok("anon_recover", {{"code", " " + guest->recovery_code + " "}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Recovering does not repeat the code in its answer; show_recovery_code, asked below, is what
  // gives it out.
  EXPECT_FALSE(r.contains("recoveryCode"));
  EXPECT_EQ(r["sync"]["identity"], "guest");
  EXPECT_EQ(ordered("show_recovery_code"), R"({"code":")" + guest->recovery_code + R"(","ok":true})");
  auto status = ok("refresh_device_status");
  EXPECT_EQ(status["sync"]["anon"]["valid"], true);

  // Signing in to an account pairs anew even though the guest pairing has no e-mail.
  fake.add_user("me@x.y", "pw");
  // Noted before the sign-in, because the account's own pairing replaces it in the state.
  const std::string guest_device = r["sync"]["deviceId"];
  auto account = sign_in("me@x.y", "pw");
  EXPECT_NE(account["sync"]["deviceId"], guest_device);
  EXPECT_EQ(account["sync"]["identity"], "user");
  ok("auth_sign_out");
  // After the sign-out the guest's code is gone too, so there is nothing to show.
  EXPECT_EQ(ordered("show_recovery_code"), R"({"ok":false})");
}

TEST_F(CloudCommandsTest, TheBrowserSignInChecksItsStateAndKeepsTheCodeOutOfTheLog) {
  auto user = fake.add_user("g@x.y", "");
  std::string state;
  // Stands in for the browser: it receives the sign-in address and plays the requests a real
  // browser would send back to the local listener.
  browser->play = [&](const std::string& url) {
    auto parsed = util::text::parse_url(url);
    std::map<std::string, std::string> q;
    for (auto& [k, v] : util::text::parse_form_urlencoded(parsed->query.value_or(""))) q[k] = v;
    EXPECT_EQ(q["code_challenge_method"], "s256");
    EXPECT_EQ(q["provider"], "google");
    // The return address carries the listener's port and the state in its own query, so it is
    // parsed a second time below.
    const std::string redirect = q["redirect_to"];
    auto target = util::text::parse_url(redirect);
    for (auto& [k, v] : util::text::parse_form_urlencoded(target->query.value_or("")))
      if (k == "state") state = v;
    httplib::Client cb("127.0.0.1", *target->port);
    // The icon first, then a callback with a forged state, then the real one.
    EXPECT_EQ(cb.Get("/favicon.ico")->body.find("登录完成") != std::string::npos, true);
    // The forged callback brings a code that is valid for this challenge, so its wrong state is
    // the one reason to turn it down. The listener must go on waiting afterwards.
    auto forged = fake.pkce_code_for(user.id, q["code_challenge"]);
    (void)cb.Get(("/oauth?state=forged&code=" + forged).c_str());
    const std::string code = fake.pkce_code_for(user.id, q["code_challenge"]);
    // Reuses the query of the return address unchanged, which brings the genuine state along, and
    // appends the code.
    auto res = cb.Get((target->path + "?" + *target->query + "&code=" + code).c_str());
    EXPECT_EQ(res->status, 200);
  };
  auto r = ok("auth_google_login", {{"name", "Laptop"}});
  // The callback writes the local variable state, so it has to be finished before that is read.
  browser->join();
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sync"]["deviceName"], "Laptop");
  EXPECT_EQ(fake.count("/auth/v1/token"), 1);  // the forged callback was not exchanged
  // An empty text is found at position 0 of any string, so without a captured state the last check
  // would say nothing about the log.
  EXPECT_FALSE(state.empty());
  auto logs = ok("get_logs");
  const std::string all = logs.dump();
  // The request has to show up in the log by its path, while neither a code nor the state may
  // appear anywhere in it.
  EXPECT_NE(all.find("Google SSO: 收到回环请求 GET /oauth"), std::string::npos);
  EXPECT_EQ(all.find("pkce-"), std::string::npos);
  EXPECT_EQ(all.find(state), std::string::npos);
}

// Two ways to fail without a code: the provider sends an error back, whose description arrives
// percent-encoded and is shown decoded, or the browser cannot be opened at all.
TEST_F(CloudCommandsTest, TheBrowserSignInReportsARefusalAndAMissingBrowser) {
  browser->play = [&](const std::string& url) {
    auto parsed = util::text::parse_url(url);
    std::string redirect;
    for (auto& [k, v] : util::text::parse_form_urlencoded(parsed->query.value_or("")))
      if (k == "redirect_to") redirect = v;
    auto target = util::text::parse_url(redirect);
    httplib::Client cb("127.0.0.1", *target->port);
    (void)cb.Get((target->path + "?" + *target->query + "&error=access_denied&error_description=User%20denied").c_str());
  };
  EXPECT_EQ(ordered("auth_google_login"),
            R"({"ok":false,"error":"oauth","message":"Google 登录被拒绝: access_denied User denied"})");
  // Waits for the first played browser to finish before the fake is set up differently.
  browser->join();
  browser->fail_with = "no display";
  EXPECT_EQ(ordered("auth_google_login"), R"({"ok":false,"error":"browser","message":"无法打开浏览器: no display"})");
}

}  // namespace
}  // namespace zephlin::test

namespace zephlin::test {
namespace {

TEST_F(CloudCommandsTest, ThePairingCodeIsMeasuredInBytesAfterTrimming) {
  // The flag says whether the code should reach the site, not whether it is valid; the site does
  // not know these codes.
  struct Case {
    std::string code;
    bool sent;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"abc", false},
      {" \u3000abc\u3000 ", false},           // ideographic spaces are white space too
      {"abcd", true},
      {std::string(16, 'a'), true},
      {"  " + std::string(16, 'a') + "\t", true},
      {std::string(17, 'a'), false},
      {"配对码配对码", false},                  // six characters, 18 bytes
      {"配对码x", true},                        // four characters, 10 bytes
  };
  for (const auto& c : cases) {
    // Read anew for each case, so the difference is 1 or 0 whatever the earlier cases have sent.
    const int before = fake.count("/api/public/pair/claim");
    auto r = ok("pair_device", {{"input", {{"code", c.code}}}});
    EXPECT_EQ(fake.count("/api/public/pair/claim") - before, c.sent ? 1 : 0) << c.code;
    if (!c.sent) {
      EXPECT_EQ(r, Json::parse(R"({"ok":false,"error":"invalid_request","message":"配对码格式有误（应为 XXXX-XXXX）"})"))
          << c.code;
    }
  }
  // The trimmed code is what goes.
  (void)ok("pair_device", {{"input", {{"code", "  ABCD-EFGH "}}}});
  EXPECT_NE(fake.requests_to("/api/public/pair/claim").back().body.find(R"("code":"ABCD-EFGH")"), std::string::npos);
}

TEST_F(CloudCommandsTest, ThePairingNameIsUsedAsGivenUnlessItIsBlank) {
  auto user = fake.add_user("me@x.y", "pw");
  struct Case {
    // A Json rather than a string, so that null can stand for a name that is not sent.
    Json name;
    const char* expected;
  } cases[] = {{nullptr, "TEST-PC"}, {"   ", "TEST-PC"}, {" My PC ", " My PC "}};
  for (const auto& c : cases) {
    // A fresh code for each round, so that no round depends on a code already used.
    Json input{{"code", fake.pair_code_for_user(user.id)}};
    if (!c.name.is_null()) input["name"] = c.name;
    auto r = ok("pair_device", {{"input", input}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["sync"]["deviceName"], c.expected);
  }
}

TEST_F(CloudCommandsTest, AGuestDeviceTheSiteForgotLosesAllSixEntries) {
  zephlin::cloud::Client c;
  c.http = platform::make_curl_http_client();
  c.policy = platform::HostPolicy::allow_loopback_for_tests();
  c.endpoints = fake_endpoints(fake);
  auto guest = zephlin::cloud::anon_create(c, "captcha");
  ASSERT_TRUE(guest.ok());
  auto r = ok("anon_recover", {{"code", guest->recovery_code}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Entries of an account session as well, left from before.
  secrets->entries["auth:access_token"] = "a";
  secrets->entries["auth:refresh_token"] = "r";
  // Makes sure the guest entries were really stored; otherwise the empty map at the end would
  // prove nothing.
  for (const char* e : {"device:id", "device:token", "guest:token", "guest:recovery_code"})
    EXPECT_TRUE(secrets->entries.count(e)) << e;
  fake.remove_device(r["sync"]["deviceId"]);
  auto gone = ok("refresh_device_status");
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["unbound"], true);
  EXPECT_EQ(gone["error"], "device_not_found");
  EXPECT_EQ(gone["sync"]["paired"], false);
  // The id becomes null and is not left over from the old pairing.
  EXPECT_EQ(gone["sync"]["deviceId"], nullptr);
  EXPECT_TRUE(secrets->entries.empty());
  EXPECT_EQ(ok("get_devices")["sync"]["paired"], false);
}

}  // namespace
}  // namespace zephlin::test

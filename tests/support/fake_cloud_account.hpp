#pragma once
// The cloud account's services on one loopback server, state in memory: the authentication service
// (JWTs carrying "sub" and "exp"), the REST tables, the server functions in the tagged node format,
// the device API and the release feed. Every request is recorded; a path can be told to answer a
// scripted reply instead.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http_server.hpp"

namespace zephlin::test {

class FakeCloudAccount {
 public:
  using Json = nlohmann::json;

  struct Request {
    std::string method;
    std::string path;    // without the query
    std::string query;   // raw, without "?"
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };
  struct User {
    std::string id;
    std::string email;
    std::string password;
    Json profile = Json::object();  // the "profiles" row beside "id"
  };
  struct Device {
    std::string id;
    std::string token;
    std::string owner;     // a user id or a guest token
    std::string identity;  // "user" or "guest"
    std::string name;
    std::string plan = "free";
  };
  struct Snapshot {
    std::string id, owner, name, ciphertext, created_at;
  };

  // Server-function ids the fake answers; point the client's endpoints at them.
  static constexpr const char* kFnAnonOverview = "1111111111111111111111111111111111111111111111111111111111111111";
  static constexpr const char* kFnAnonCreate = "2222222222222222222222222222222222222222222222222222222222222222";
  static constexpr const char* kFnCreatePairCode = "3333333333333333333333333333333333333333333333333333333333333333";
  static constexpr const char* kFnAnonRecover = "4444444444444444444444444444444444444444444444444444444444444444";
  static constexpr const char* kFnCreateAccountPairCode =
      "5555555555555555555555555555555555555555555555555555555555555555";
  static constexpr const char* kAnonKey = "fake-anon-key";

  FakeCloudAccount();
  ~FakeCloudAccount();

  std::string base() const;  // "http://127.0.0.1:PORT"

  // ---- state (all under the fake's lock) ----
  User add_user(const std::string& email, const std::string& password, Json profile = Json::object());
  // The one-time code the next /otp for that address "mails".
  std::string otp_of(const std::string& email);
  // A fresh access token for the user; its "exp" is now + ttl (seconds, may be negative).
  std::string access_token_for(const std::string& user_id, std::int64_t ttl);
  std::string refresh_token_for(const std::string& user_id);
  void set_access_ttl(std::int64_t seconds);
  void set_issue_refresh_tokens(bool on);
  // A pairing code the account page would show for the user.
  std::string pair_code_for_user(const std::string& user_id);
  void set_release(Reply feed, Reply repo);
  std::optional<Device> device(const std::string& id);
  void remove_device(const std::string& id);
  std::vector<Snapshot> snapshots();
  void add_snapshot(Snapshot s);
  // Status and body for every request of path until cleared.
  void script(const std::string& path, Reply r);
  void clear_scripts();
  std::vector<Request> requests();
  std::vector<Request> requests_to(const std::string& path);
  int count(const std::string& path);
  // The captcha tokens anonymous creations were asked with, in order.
  std::vector<std::string> captcha_tokens();
  // Makes a refresh wait this long, so that concurrent callers meet at the refresh lock.
  void set_refresh_delay(std::chrono::milliseconds d);

  // What the browser does with the authorize address: the service's redirect to the loopback address
  // with an authorization code, or with an error.
  struct BrowserVisit {
    std::string redirect_to;  // decoded
    std::string challenge;
  };
  std::optional<BrowserVisit> last_authorize();
  // Issues a code for the user bound to the challenge of the last authorize visit.
  std::string pkce_code_for(const std::string& user_id, const std::string& challenge);

 private:
  Reply handle(const Request& r);
  Reply auth(const Request& r);
  Reply rest(const Request& r);
  Reply server_fn(const Request& r);
  Reply device_api(const Request& r);
  Json session_for(const User& u);
  const User* user_of_bearer(const Request& r);
  std::string new_id();

  mutable std::mutex m_;
  std::vector<Request> requests_;
  std::map<std::string, Reply> scripts_;
  std::map<std::string, User> users_;               // by id
  std::map<std::string, std::string> otps_;         // email -> code
  std::map<std::string, std::string> refresh_;      // refresh token -> user id
  std::map<std::string, std::string> pair_codes_;   // code -> owner ("user:<id>" or "guest:<token>")
  std::map<std::string, std::pair<std::string, std::string>> pkce_codes_;  // code -> (user id, challenge)
  std::map<std::string, std::string> guests_;       // guest token -> recovery code
  std::vector<std::string> captcha_tokens_;
  std::map<std::string, Device> devices_;
  std::vector<Snapshot> snapshots_;
  std::optional<BrowserVisit> authorize_;
  Reply release_feed_{404, "{}"};
  Reply release_repo_{404, "{}"};
  std::int64_t access_ttl_ = 3600;
  bool issue_refresh_ = true;
  std::chrono::milliseconds refresh_delay_{0};
  std::uint64_t counter_ = 0;
  std::unique_ptr<LoopbackHttpServer> server_;
};

// base64url without padding of a JSON claims object, between a fixed header and signature.
std::string fake_jwt(const nlohmann::json& claims);

}  // namespace zephlin::test

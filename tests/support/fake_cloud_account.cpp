/*
 * Turns each HTTP request into a plain Request, records it, and answers from a scripted reply or
 * from in-memory tables chosen by path prefix. Codes and tokens link the routes: one route or test
 * helper stores them in a map, and another looks them up, usually erasing them on success. Numbers
 * in ids, tokens and codes come from one shared counter, so they are unique but not consecutive
 * within a kind. Public methods that touch the state take the lock themselves, while the private
 * route handlers and their helpers expect handle() or another caller to hold it already.
 */
#include "support/fake_cloud_account.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <thread>

#include "util/text/base64.hpp"
#include "util/text/url.hpp"

namespace zephlin::test {

using Json = nlohmann::json;

namespace {

std::string b64url(std::string_view bytes) {
  return util::text::base64_encode(bytes, util::text::Base64Alphabet::url_safe, false);
}

// Gives the PKCE challenge for a verifier: the 32 digest bytes become 43 base64url characters
// without padding. The length comes from n, since the buffer is sized for the largest digest.
std::string s256(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  return b64url(std::string_view(reinterpret_cast<const char*>(d), n));
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

FakeCloudAccount::Reply json_reply(int status, const Json& j) { return {status, j.dump(), "application/json"}; }

// The query's pairs, decoded.
std::map<std::string, std::string> query_map(const std::string& q) {
  std::map<std::string, std::string> out;
  // emplace keeps the first value when a key is repeated in the query.
  for (auto& [k, v] : util::text::parse_form_urlencoded(q)) out.emplace(k, v);
  return out;
}

// "eq.<value>" filters of a REST query.
std::optional<std::string> eq(const std::map<std::string, std::string>& q, const std::string& key) {
  auto it = q.find(key);
  // rfind with position 0 is a prefix test. "eq.abc" yields "abc"; a missing key or another
  // operator yields nullopt, which the snapshot routes treat as no filter.
  if (it == q.end() || it->second.rfind("eq.", 0) != 0) return std::nullopt;
  return it->second.substr(3);
}

// The fake's own tagged-node codec: what the site's framework reads and writes.
Json node_of(const Json& v, std::uint32_t& c) {
  // The counter is shared by reference and raised before the children are visited, so numbers
  // follow a parent-first walk. Nulls and booleans use up a number without writing it:
  // {"a":true,"b":"x"} gives the object 1 and the string 3.
  ++c;
  if (v.is_null()) return {{"t", 2}, {"s", 0}};
  if (v.is_boolean()) return {{"t", 2}, {"s", v.get<bool>() ? 2 : 3}};
  if (v.is_number()) return {{"t", 0}, {"i", c}, {"s", v}};
  if (v.is_string()) return {{"t", 1}, {"i", c}, {"s", v}};
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& m : v) a.push_back(node_of(m, c));
    return {{"t", 9}, {"a", a}, {"i", c}, {"o", 0}};
  }
  // An object is stored as two parallel arrays, so the key and the value at one index belong
  // together and must be pushed in step.
  Json k = Json::array(), vs = Json::array();
  for (auto it = v.begin(); it != v.end(); ++it) {
    k.push_back(it.key());
    vs.push_back(node_of(it.value(), c));
  }
  return {{"t", 10}, {"i", c}, {"o", 0}, {"p", {{"k", k}, {"v", vs}}}};
}

// Reverses node_of for the tags written there and ignores the "i" numbers. A value that is not an
// object, has no "t" or carries another tag decodes to null.
Json value_of(const Json& n) {
  if (!n.is_object() || !n.contains("t")) return nullptr;
  int t = n["t"].get<int>();
  if (t == 0 || t == 1) return n.value("s", Json());
  if (t == 2) return n.value("s", 0) == 2 ? Json(true) : n.value("s", 0) == 3 ? Json(false) : Json();
  if (t == 9) {
    Json a = Json::array();
    for (const auto& m : n["a"]) a.push_back(value_of(m));
    return a;
  }
  if (t == 10) {
    Json o = Json::object();
    const auto& k = n["p"]["k"];
    const auto& v = n["p"]["v"];
    // Stops at the shorter of the two arrays, so a key without a value is dropped.
    for (std::size_t i = 0; i < k.size() && i < v.size(); ++i) o[k[i].get<std::string>()] = value_of(v[i]);
    return o;
  }
  return nullptr;
}

FakeCloudAccount::Reply fn_result(const Json& result) {
  // Numbering restarts for each reply, so the outer object always carries number 1.
  std::uint32_t c = 0;
  return json_reply(200, node_of(Json{{"result", result}, {"error", nullptr}}, c));
}

FakeCloudAccount::Reply fn_error(int status, const std::string& message) {
  // An error node as the framework writes it: its message inside a "t" 25 node.
  Json err = Json::parse(R"({"t":25,"s":{"message":{"t":1}}})");
  err["s"]["message"]["s"] = message;
  // "v" starts empty and receives the error node as its one entry, which pairs it with the "error"
  // key in "k".
  Json root = Json::parse(R"({"t":10,"i":3,"o":0,"p":{"k":["error"],"v":[]}})");
  root["p"]["v"].push_back(err);
  return json_reply(status, root);
}

}  // namespace

std::string fake_jwt(const Json& claims) {
  // The last part is the same for every token; user_of_bearer reads the middle part alone.
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims.dump()) + "." + b64url("fake-signature");
}

FakeCloudAccount::FakeCloudAccount() {
  server_ = std::make_unique<LoopbackHttpServer>([this](httplib::Server& s) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Request r;
      r.method = req.method;
      r.path = req.path;
      auto q = req.target.find('?');
      // The query is cut from the raw target and stays percent-encoded. query_map decodes it
      // later, while the grant_type checks compare the raw text.
      if (q != std::string::npos) r.query = req.target.substr(q + 1);
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        // Lower-casing lets the handlers look up "apikey" or "authorization" however the client
        // spelled them. The unsigned char cast matters because tolower is undefined for negative
        // values. If a header is repeated, the last one wins.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[lower] = v;
      }
      r.body = req.body;
      Reply reply = handle(r);
      res.status = reply.status;
      // For a 3xx status the reply's body holds the redirect target, so a scripted redirect puts
      // its address there and is sent without content.
      if (reply.status >= 300 && reply.status < 400) {
        res.set_header("Location", reply.body);
        return;
      }
      res.set_content(reply.body, reply.content_type.c_str());
    };
    s.Get(".*", h);
    s.Post(".*", h);
    s.Put(".*", h);
    s.Delete(".*", h);
  });
}

FakeCloudAccount::~FakeCloudAccount() = default;

std::string FakeCloudAccount::base() const { return server_->url(""); }

// Needs the lock held, because it raises the shared counter without taking it. The number is
// padded to 12 digits, so 7 ends in 000000000007 and the 36 characters fit the buffer.
std::string FakeCloudAccount::new_id() {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llu", static_cast<unsigned long long>(++counter_));
  return buf;
}

// Returns a copy, so changing the result does not alter the stored user. A user added with an
// empty password cannot use the password grant.
FakeCloudAccount::User FakeCloudAccount::add_user(const std::string& email, const std::string& password, Json profile) {
  std::lock_guard l(m_);
  User u{new_id(), email, password, std::move(profile)};
  users_[u.id] = u;
  return u;
}

std::string FakeCloudAccount::otp_of(const std::string& email) {
  std::lock_guard l(m_);
  auto it = otps_.find(email);
  // Empty when no code is pending, which is also the case once /verify has accepted it.
  return it != otps_.end() ? it->second : std::string();
}

std::string FakeCloudAccount::access_token_for(const std::string& user_id, std::int64_t ttl) {
  // No lock is needed, as no shared state is read. The id is not checked here; a token for an
  // unknown user simply fails the later bearer lookup.
  return fake_jwt(Json{{"sub", user_id}, {"exp", now_s() + ttl}, {"role", "authenticated"}});
}

std::string FakeCloudAccount::refresh_token_for(const std::string& user_id) {
  std::lock_guard l(m_);
  std::string t = "rt-" + std::to_string(++counter_);
  // Storing the token is what makes the refresh grant accept it. That grant fetches the user with
  // at(), so user_id must belong to an existing user.
  refresh_[t] = user_id;
  return t;
}

void FakeCloudAccount::set_access_ttl(std::int64_t s) {
  std::lock_guard l(m_);
  access_ttl_ = s;
}
void FakeCloudAccount::set_issue_refresh_tokens(bool on) {
  std::lock_guard l(m_);
  issue_refresh_ = on;
}
std::string FakeCloudAccount::pair_code_for_user(const std::string& user_id) {
  std::lock_guard l(m_);
  std::string code = "PAIR-" + std::to_string(1000 + ++counter_);
  // The prefix tells the claim route which identity the device gets, and the rest becomes its
  // owner.
  pair_codes_[code] = "user:" + user_id;
  return code;
}
void FakeCloudAccount::set_release(Reply feed, Reply repo) {
  std::lock_guard l(m_);
  release_feed_ = std::move(feed);
  release_repo_ = std::move(repo);
}
std::optional<FakeCloudAccount::Device> FakeCloudAccount::device(const std::string& id) {
  std::lock_guard l(m_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}
void FakeCloudAccount::remove_device(const std::string& id) {
  std::lock_guard l(m_);
  devices_.erase(id);
}
std::vector<FakeCloudAccount::Snapshot> FakeCloudAccount::snapshots() {
  std::lock_guard l(m_);
  return snapshots_;
}
void FakeCloudAccount::add_snapshot(Snapshot s) {
  std::lock_guard l(m_);
  // new_id() may be called here because it does not lock; m_ is not recursive. An id chosen by the
  // test is kept.
  if (s.id.empty()) s.id = new_id();
  snapshots_.push_back(std::move(s));
}
void FakeCloudAccount::script(const std::string& path, Reply r) {
  std::lock_guard l(m_);
  // Keyed by the path without its query, so one script answers every method and query on it.
  // Scripting the same path again replaces the reply.
  scripts_[path] = std::move(r);
}
void FakeCloudAccount::clear_scripts() {
  std::lock_guard l(m_);
  scripts_.clear();
}
std::vector<FakeCloudAccount::Request> FakeCloudAccount::requests() {
  std::lock_guard l(m_);
  return requests_;
}
std::vector<FakeCloudAccount::Request> FakeCloudAccount::requests_to(const std::string& path) {
  std::lock_guard l(m_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}
// Takes no lock of its own, since requests_to() locks the same non-recursive mutex.
int FakeCloudAccount::count(const std::string& path) { return static_cast<int>(requests_to(path).size()); }
std::vector<std::string> FakeCloudAccount::captcha_tokens() {
  std::lock_guard l(m_);
  return captcha_tokens_;
}
void FakeCloudAccount::set_refresh_delay(std::chrono::milliseconds d) {
  std::lock_guard l(m_);
  refresh_delay_ = d;
}
std::optional<FakeCloudAccount::BrowserVisit> FakeCloudAccount::last_authorize() {
  std::lock_guard l(m_);
  return authorize_;
}
std::string FakeCloudAccount::pkce_code_for(const std::string& user_id, const std::string& challenge) {
  std::lock_guard l(m_);
  std::string code = "pkce-" + std::to_string(++counter_);
  // The code can be redeemed with a verifier whose s256() equals this challenge.
  pkce_codes_[code] = {user_id, challenge};
  return code;
}

// Works in two locked steps with an optional wait between them. Recording comes first, so scripted
// and unrouted requests are listed as well, and a scripted reply skips both the wait and the
// normal checks.
FakeCloudAccount::Reply FakeCloudAccount::handle(const Request& r) {
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard l(m_);
    requests_.push_back(r);
    if (auto it = scripts_.find(r.path); it != scripts_.end()) return it->second;
    if (r.path == "/auth/v1/token" && r.query == "grant_type=refresh_token") delay = refresh_delay_;
  }
  // The wait happens without the lock, so other requests can be recorded and answered meanwhile.
  // Holding it would make concurrent callers queue at the fake itself.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  // Held until the reply is built, so each route sees and changes the tables as one step.
  std::lock_guard l(m_);
  if (r.path.rfind("/auth/v1/", 0) == 0) return auth(r);
  if (r.path.rfind("/rest/v1/", 0) == 0) return rest(r);
  if (r.path.rfind("/_serverFn/", 0) == 0) return server_fn(r);
  if (r.path.rfind("/api/public/", 0) == 0) return device_api(r);
  // This exact match must precede the next test, because the path also contains "/releases/latest"
  // and would otherwise get the repo reply.
  if (r.path == "/api/releases/latest") return release_feed_;
  if (r.path.find("/releases/latest") != std::string::npos) return release_repo_;
  return json_reply(404, {{"message", "no such route"}});
}

Json FakeCloudAccount::session_for(const User& u) {
  Json s{{"access_token", fake_jwt(Json{{"sub", u.id}, {"exp", now_s() + access_ttl_}, {"role", "authenticated"}})},
         {"token_type", "bearer"},
         {"user", {{"id", u.id}, {"email", u.email}}}};
  // The new refresh token is stored as it is handed out, so a client can go on refreshing: each
  // grant consumes one token and this adds the next. When switched off, the key is absent from the
  // session.
  if (issue_refresh_) {
    std::string t = "rt-" + std::to_string(++counter_);
    refresh_[t] = u.id;
    s["refresh_token"] = t;
  }
  return s;
}

// Finds the user named by the token's "sub", or null if the header is missing, the token is
// malformed or expired, or the user is unknown. The pointer refers into users_, so use it while
// the lock is held.
const FakeCloudAccount::User* FakeCloudAccount::user_of_bearer(const Request& r) {
  auto it = r.headers.find("authorization");
  if (it == r.headers.end() || it->second.rfind("Bearer ", 0) != 0) return nullptr;
  std::string token = it->second.substr(7);
  // If there is no first dot, first + 1 wraps to 0 and the second search fails too. For
  // "aaa.bbb.ccc" the dots are at 3 and 7, so the claims are the 3 characters from index 4.
  auto first = token.find('.'), second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return nullptr;
  util::text::Base64Options o;
  o.alphabet = util::text::Base64Alphabet::url_safe;
  o.padding = util::text::Base64Padding::optional;
  auto claims = util::text::base64_decode(token.substr(first + 1, second - first - 1), o);
  if (!claims.ok()) return nullptr;
  Json c = Json::parse(*claims, nullptr, false);
  // A token expires in the very second of its "exp", and one without "exp" counts as expired
  // because the default is 0.
  if (!c.is_object() || !c.contains("sub") || c.value("exp", std::int64_t{0}) <= now_s()) return nullptr;
  auto u = users_.find(c["sub"].get<std::string>());
  return u != users_.end() ? &u->second : nullptr;
}

FakeCloudAccount::Reply FakeCloudAccount::auth(const Request& r) {
  auto key = r.headers.find("apikey");
  if (key == r.headers.end() || key->second != kAnonKey) return json_reply(401, {{"message", "No API key found"}});
  // Handled before the body is parsed, since a GET without a body would be rejected as bad JSON.
  // It just remembers the redirect and challenge; the test plays the redirect that follows.
  if (r.method == "GET" && r.path == "/auth/v1/authorize") {
    auto q = query_map(r.query);
    authorize_ = BrowserVisit{q["redirect_to"], q["code_challenge"]};
    return json_reply(200, Json::object());
  }
  Json b = Json::parse(r.body, nullptr, false);
  // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
  // one test covers both broken JSON and other JSON types.
  if (!b.is_object()) return json_reply(400, {{"error_code", "bad_json"}, {"msg", "bad body"}});
  auto find_email = [&](const std::string& email) -> const User* {
    for (const auto& [id, u] : users_)
      if (u.email == email) return &u;
    return nullptr;
  };
  if (r.path == "/auth/v1/otp") {
    std::string email = b.value("email", "");
    if (!find_email(email)) {
      // An unknown address is refused unless the client asks for sign-up, in which case the new
      // user has an empty password.
      if (!b.value("create_user", false)) return json_reply(400, {{"error_code", "user_not_found"}});
      User u{new_id(), email, "", Json::object()};
      users_[u.id] = u;
    }
    // A second request replaces the pending code. The offset keeps codes at six digits: with the
    // counter at 12, the code is 100013.
    otps_[email] = std::to_string(100000 + ++counter_);
    return json_reply(200, Json::object());
  }
  if (r.path == "/auth/v1/verify") {
    std::string email = b.value("email", "");
    auto it = otps_.find(email);
    if (it == otps_.end() || it->second != b.value("token", ""))
      return json_reply(403, {{"code", 403}, {"error_code", "otp_expired"}, {"msg", "Token has expired or is invalid"}});
    otps_.erase(it);
    // The lookup cannot be null: a code is stored after its address has a user, and users are
    // never removed. A wrong code leaves the pending one usable, while a correct one is erased
    // first.
    return json_reply(200, session_for(*find_email(email)));
  }
  if (r.path == "/auth/v1/logout") {
    if (!user_of_bearer(r)) return json_reply(401, {{"code", 401}, {"msg", "invalid JWT"}});
    return {204, "", "application/json"};
  }
  if (r.path == "/auth/v1/token") {
    if (r.query == "grant_type=password") {
      const User* u = find_email(b.value("email", ""));
      // Unknown address, account without a password and wrong password share one answer, so the
      // client cannot tell them apart.
      if (!u || u->password.empty() || u->password != b.value("password", ""))
        return json_reply(400, {{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
      return json_reply(200, session_for(*u));
    }
    if (r.query == "grant_type=refresh_token") {
      auto it = refresh_.find(b.value("refresh_token", ""));
      if (it == refresh_.end())
        return json_reply(400, {{"error_code", "refresh_token_not_found"}, {"msg", "Invalid Refresh Token"}});
      // The id is copied before the erase, which invalidates the iterator.
      const std::string user = it->second;
      refresh_.erase(it);  // refresh tokens are used once
      return json_reply(200, session_for(users_.at(user)));
    }
    if (r.query == "grant_type=pkce") {
      auto it = pkce_codes_.find(b.value("auth_code", ""));
      // The verifier is hashed and compared with the stored challenge. A mismatch leaves the code
      // in place for another try, and success uses it up.
      if (it == pkce_codes_.end() || s256(b.value("code_verifier", "")) != it->second.second)
        return json_reply(400, {{"error_code", "bad_code_verifier"}, {"msg", "code challenge does not match"}});
      const std::string user = it->second.first;
      pkce_codes_.erase(it);
      return json_reply(200, session_for(users_.at(user)));
    }
  }
  return json_reply(404, {{"msg", "not found"}});
}

FakeCloudAccount::Reply FakeCloudAccount::rest(const Request& r) {
  auto key = r.headers.find("apikey");
  if (key == r.headers.end() || key->second != kAnonKey) return json_reply(401, {{"message", "No API key found"}});
  const User* u = user_of_bearer(r);
  if (!u) return json_reply(401, {{"message", "JWT expired"}});
  auto q = query_map(r.query);
  if (r.path == "/rest/v1/profiles" && r.method == "GET") {
    auto id = eq(q, "id");
    Json rows = Json::array();
    // Asking for another user's row, or leaving out the id filter, gives 200 with an empty list
    // instead of an error.
    if (id && *id == u->id) {
      Json row = u->profile;
      // An email in the profile wins over the account's address.
      row["email"] = row.value("email", u->email);
      rows.push_back(row);
    }
    return json_reply(200, rows);
  }
  if (r.path == "/rest/v1/cloud_snapshots") {
    // Rows of other owners are hidden, as the back end's row policy does.
    auto visible = [&](const Snapshot& s) {
      auto id = eq(q, "id");
      auto owner = eq(q, "owner_user_id");
      // Used for both listing and deletion. A filter that is absent matches, so without filters
      // this covers all of the caller's snapshots and none of anyone else's.
      return s.owner == u->id && (!id || *id == s.id) && (!owner || *owner == s.owner);
    };
    if (r.method == "GET") {
      std::vector<Snapshot> rows;
      for (const auto& s : snapshots_)
        if (visible(s)) rows.push_back(s);
      // Newest first by plain text comparison, which follows time order as long as the timestamps
      // share one format and offset. The loop below returns at most 50 rows.
      std::sort(rows.begin(), rows.end(), [](const Snapshot& a, const Snapshot& b) { return a.created_at > b.created_at; });
      Json out = Json::array();
      for (std::size_t i = 0; i < rows.size() && i < 50; ++i)
        out.push_back({{"id", rows[i].id}, {"name", rows[i].name}, {"created_at", rows[i].created_at},
                       {"ciphertext", rows[i].ciphertext}});
      return json_reply(200, out);
    }
    if (r.method == "POST") {
      Json b = Json::parse(r.body, nullptr, false);
      if (!b.is_object() || b.value("owner_user_id", "") != u->id)
        return json_reply(403, {{"message", "new row violates row-level security policy"}});
      // Every uploaded row gets the same timestamp, so the listing order among uploads is
      // unspecified. Use add_snapshot() where a test depends on order.
      Snapshot s{new_id(), u->id, b.value("name", ""), b.value("ciphertext", ""), "2026-12-18T08:00:00+00:00"};
      snapshots_.push_back(s);
      return json_reply(201, Json::array({{{"id", s.id}, {"name", s.name}, {"created_at", s.created_at}}}));
    }
    if (r.method == "DELETE") {
      // Answers 204 whether or not a row matched.
      std::erase_if(snapshots_, visible);
      return {204, "", "application/json"};
    }
  }
  return json_reply(404, {{"message", "relation does not exist"}});
}

FakeCloudAccount::Reply FakeCloudAccount::server_fn(const Request& r) {
  if (!r.headers.count("x-tsr-serverfn") || r.headers.at("x-tsr-serverfn") != "true") return json_reply(400, {{"message", "not a server function call"}});
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("t")) return {400, "<html>bad</html>", "text/html"};
  Json wrapper = value_of(body["t"]);
  // The call's arguments sit under "data" in the decoded object. Without it an empty object is
  // used, and the lookups below fall back to their defaults.
  Json data = wrapper.value("data", Json::object());
  const std::string id = r.path.substr(std::string("/_serverFn/").size());
  if (id == kFnAnonCreate) {
    // Recorded before the check, so captcha_tokens() also lists refused attempts, with an empty
    // string where no token came.
    captcha_tokens_.push_back(data.value("captchaToken", ""));
    if (data.value("captchaToken", "").empty()) return fn_error(400, "captcha required");
    std::string token = "guest-" + std::to_string(++counter_);
    std::string code = "RC-" + std::to_string(++counter_);
    guests_[token] = code;
    return fn_result({{"token", token}, {"recoveryCode", code}});
  }
  if (id == kFnAnonRecover) {
    // guests_ is keyed by token, so finding a recovery code means scanning the values. The code is
    // not consumed, and a miss is a normal result with "ok" false.
    for (const auto& [token, code] : guests_)
      if (code == data.value("recoveryCode", "")) return fn_result({{"ok", true}, {"token", token}});
    return fn_result({{"ok", false}});
  }
  if (id == kFnCreatePairCode) {
    std::string guest = data.value("guestToken", "");
    if (!guests_.count(guest)) return fn_error(403, "unknown guest");
    std::string code = "GPAIR-" + std::to_string(++counter_);
    pair_codes_[code] = "guest:" + guest;
    return fn_result({{"code", code}});
  }
  if (id == kFnAnonOverview) {
    std::string guest = data.value("token", "");
    if (!guests_.count(guest)) return fn_result({{"valid", false}});
    return fn_result({{"valid", true},
                      {"id", "anon-" + guest},
                      {"createdAt", "2026-12-01T00:00:00Z"},
                      {"usage", {{"devices", 1}}},
                      {"limits", {{"devices", 2}}}});
  }
  if (id == kFnCreateAccountPairCode) {
    // The account comes from the bearer token, not from the call's arguments.
    const User* u = user_of_bearer(r);
    if (!u) return fn_error(403, "请先登录");
    std::string code = "APAIR-" + std::to_string(++counter_);
    pair_codes_[code] = "user:" + u->id;
    return fn_result({{"code", code}});
  }
  return json_reply(404, Json::object());
}

FakeCloudAccount::Reply FakeCloudAccount::device_api(const Request& r) {
  Json b = Json::parse(r.body, nullptr, false);
  if (!b.is_object()) return json_reply(400, {{"error", "invalid_request"}});
  if (r.path == "/api/public/pair/claim") {
    auto it = pair_codes_.find(b.value("code", ""));
    if (it == pair_codes_.end()) return json_reply(404, {{"error", "code_not_found"}});
    const std::string owner = it->second;
    pair_codes_.erase(it);
    // Splits the stored owner at its first colon: "guest:guest-5" gives owner "guest-5" and
    // identity "guest". The code was erased above, so a second claim gets code_not_found.
    Device d{new_id(), "dt-" + std::to_string(++counter_), owner.substr(owner.find(':') + 1),
             owner.rfind("guest:", 0) == 0 ? "guest" : "user", b.value("name", ""), "free"};
    devices_[d.id] = d;
    return json_reply(200, {{"device_id", d.id},
                            {"device_token", d.token},
                            {"identity", d.identity},
                            {"plan", d.plan},
                            {"limits", {{"devices", 3}, {"cloudBackups", 5}}}});
  }
  // May be end(), so each route below tests it before reading the device.
  auto dev = devices_.find(b.value("device_id", ""));
  if (r.path == "/api/public/devices/status") {
    if (dev == devices_.end()) return json_reply(404, {{"error", "device_not_found"}});
    return json_reply(200, {{"identity", dev->second.identity}, {"plan", dev->second.plan}});
  }
  if (r.path == "/api/public/pair/heartbeat") {
    if (dev == devices_.end()) return json_reply(404, {{"error", "device_not_found"}});
    return json_reply(200, {{"plan", dev->second.plan}});
  }
  if (r.path == "/api/public/pair/release") {
    if (dev == devices_.end()) return json_reply(404, {{"error", "device_not_found"}});
    // Release compares the device's token as well as its id; on a mismatch the device stays
    // registered.
    if (b.value("device_token", "") != dev->second.token) return json_reply(403, {{"error", "invalid_request"}});
    devices_.erase(dev);
    return json_reply(200, {{"ok", true}});
  }
  return json_reply(404, {{"error", "invalid_request"}});
}

}  // namespace zephlin::test

// Raw requests against the exact bytes the daemon answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/request.hpp"
#include "core/kernel/daemon/server.hpp"
#include "core/kernel/daemon/daemon_fixture.hpp"

namespace zephlin::daemon {
namespace {

// Shared by the servers and the requests below, so a row that should be refused has to spell out a
// different token.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Builds the whole answer, with Content-Length taken from the body in bytes, not characters. Tests
// compare complete replies, so a changed header, header order or space in the daemon's output
// fails them.
std::string reply(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// "ok" stands before "error" here, while the bodies for /status and a failed start have their keys
// in byte order. Both forms are compared byte by byte, so neither can be reordered unnoticed.
const std::string kForbidden = reply("403 Forbidden", R"({"ok":false,"error":"forbidden"})");
const std::string kNotFound = reply("404 Not Found", R"({"ok":false,"error":"not found"})");
const std::string kMissingConfig = reply("400 Bad Request", R"({"ok":false,"error":"missing config"})");
const std::string kOk = reply("200 OK", R"({"ok":true})");

// A server on the fake host. The base is built first and destroyed last, so *host is valid for as
// long as the server exists.
struct ServerFixture : test::HostFixture {
  // Requests such as /start are refused when the runtime folder is not the daemon's own, so the
  // folders have to pass this check before the first one.
  ServerFixture() { EXPECT_TRUE(check_own_folders(dir / "data").ok()); }
  // Each call is a connection of its own, but server and host stay, so a kernel, log lines or the
  // shutdown count carry over from one call to the next within a test.
  std::string ask(const std::string& raw, std::size_t chunk = 8192) {
    test::MemoryStream s(raw, chunk);
    server.handle_request(s);
    return s.out;
  }
  int shutdowns = 0;
  Server server{*host, kToken, [this] { ++shutdowns; }};
};

// Ends the head with the blank line, so a body can simply be appended to the result. Each header
// in more has to bring its own \r\n, or it would run into that blank line.
std::string with_token(const std::string& line, const std::string& more = "") {
  return line + "\r\nx-zephlin-token: " + kToken + "\r\n" + more + "\r\n";
}

// The token is checked before the path: without it an unknown path gets 403 and not 404, so a
// caller cannot find out which routes exist. Requests the daemon cannot read as HTTP get no bytes
// back at all.
TEST(DaemonRequest, TableOfRawRequests) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  // Valid on its own, so "missing config" in the length rows can only mean that the body was not
  // read: 9000000 is above 8388608 (8 MiB), and a promise of 40 bytes followed by 12 counts as no
  // body.
  const std::string start_body = R"({"config":1})";  // 12 bytes
  const std::vector<Case> cases = {
      {"no token, a route", "GET /ping HTTP/1.1\r\n\r\n", kForbidden},
      {"no token, no route", "GET /nowhere HTTP/1.1\r\n\r\n", kForbidden},
      {"a token one character off", "GET /ping HTTP/1.1\r\nx-zephlin-token: 0123456789abcdef0123456789abcdee\r\n\r\n",
       kForbidden},
      {"a token of another length", "GET /ping HTTP/1.1\r\nx-zephlin-token: 0123\r\n\r\n", kForbidden},
      {"header name in capitals", "GET /ping HTTP/1.1\r\nX-ZEPHLIN-TOKEN: " + kToken + "\r\n\r\n", kOk},
      {"spaces around the value", "GET /ping HTTP/1.1\r\nx-Zephlin-Token:   " + kToken + "  \r\n\r\n", kOk},
      {"the last of two token headers counts",
       "GET /ping HTTP/1.1\r\nx-zephlin-token: " + kToken + "\r\nx-zephlin-token: nope\r\n\r\n", kForbidden},
      {"unknown path", with_token("GET /nowhere HTTP/1.1"), kNotFound},
      {"lower-case method", with_token("get /ping HTTP/1.1"), kNotFound},
      {"GET on a POST route", with_token("GET /start HTTP/1.1"), kNotFound},
      {"POST on a GET route", with_token("POST /ping HTTP/1.1"), kNotFound},
      {"path case matters", with_token("GET /PING HTTP/1.1"), kNotFound},
      {"content-length with trailing letters reads no body",
       with_token("POST /start HTTP/1.1", "Content-Length: 12abc\r\n") + start_body, kMissingConfig},
      {"content-length above 8 MiB reads no body",
       with_token("POST /start HTTP/1.1", "Content-Length: 9000000\r\n") + start_body, kMissingConfig},
      {"content-length beyond 64 bits",
       with_token("POST /start HTTP/1.1", "Content-Length: 99999999999999999999\r\n") + start_body, kMissingConfig},
      {"a short body is empty", with_token("POST /start HTTP/1.1", "Content-Length: 40\r\n") + start_body,
       kMissingConfig},
      {"body without config", with_token("POST /start HTTP/1.1", "Content-Length: 2\r\n") + "{}", kMissingConfig},
      {"array body", with_token("POST /start HTTP/1.1", "Content-Length: 2\r\n") + "[]", kMissingConfig},
      {"body not JSON", with_token("POST /start HTTP/1.1", "Content-Length: 3\r\n") + "abc", kMissingConfig},
      {"stop", with_token("POST /stop HTTP/1.1"), kOk},
      {"status without a kernel", with_token("GET /status HTTP/1.1"),
       reply("200 OK", R"({"error":null,"memMb":null,"ok":true,"pid":null,"running":false,"state":"stopped"})")},
      {"blank request line: no reply", "   \r\n", ""},
      {"silent client: no reply", "", ""},
      {"request line not UTF-8: no reply", "GET /ping\xff HTTP/1.1\r\n\r\n", ""},
      {"request line over 8 KiB: no reply", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", ""},
      {"a header line over 8 KiB: no reply", "GET /ping HTTP/1.1\r\nx: " + std::string(9000, 'a') + "\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, so that a stop or start in one cannot change the status another
    // one reports.
    ServerFixture f;
    EXPECT_EQ(f.ask(c.request), c.answer) << c.what;
  }
}

// "+12" is taken as 12, and "?x=1" is cut off before the route is looked up. The chunk of 5
// instead of 8192 makes the head and body arrive in pieces that match no line end.
TEST(DaemonRequest, StartReadsThePlusSignedLengthAndRoutesAQueryTarget) {
  ServerFixture f;
  auto answer = f.ask(with_token("POST /start?x=1 HTTP/1.1", "Content-Length: +12\r\n") + R"({"config":1})", 5);
  // The pid comes from the fake runner, no process is started. A config that is the number 1 gets
  // this far because the request only requires the member to be present.
  EXPECT_EQ(answer, reply("200 OK", R"({"ok":true,"pid":40000})"));
  ASSERT_EQ(f.runner->spawn_calls().size(), 1u);
  // The exact command line, including the order of -c and -D.
  EXPECT_EQ(f.runner->spawn_calls()[0].argv,
            (std::vector<std::string>{f.kernel.string(), "run", "-c", (f.runtime() / "config.json").string(), "-D",
                                      f.runtime().string()}));
}

// A null config counts as present: the answer is the start's own error with 409, not "missing
// config" with 400.
TEST(DaemonRequest, NullConfigReachesTheStartAndAFailedStartIsAConflict) {
  ServerFixture f;
  // Without the executable the start fails in a known way after the config has been accepted.
  std::filesystem::remove(f.kernel);
  auto answer = f.ask(with_token("POST /start HTTP/1.1", "Content-Length: 15\r\n") + R"({"config":null})");
  // The json type sorts object keys, so dump gives "error" before "ok", as the daemon does.
  nlohmann::json want = {{"error", "未找到内核: " + f.kernel.string()}, {"ok", false}};
  EXPECT_EQ(answer, reply("409 Conflict", want.dump()));
}

// The limit applies to the headers together, not just to a single line. Each filler line has 1010
// bytes: nine make 9090, past 8192, so the token behind them is not seen and the answer is 403
// instead of silence.
TEST(DaemonRequest, HeadersPastEightKibibytesAreNotRead) {
  ServerFixture f;
  std::string filler;
  for (int i = 0; i < 9; ++i) filler += "x-fill: " + std::string(1000, 'a') + "\r\n";
  EXPECT_EQ(f.ask("GET /ping HTTP/1.1\r\n" + filler + "x-zephlin-token: " + kToken + "\r\n\r\n"), kForbidden);
  // Just under the limit the token is still seen.
  std::string some;
  // Seven lines make 7070 bytes, which leaves room for the token.
  for (int i = 0; i < 7; ++i) some += "x-fill: " + std::string(1000, 'a') + "\r\n";
  EXPECT_EQ(f.ask("GET /ping HTTP/1.1\r\n" + some + "x-zephlin-token: " + kToken + "\r\n\r\n"), kOk);
}

// The log numbers its entries from 1, and a client passes the last number it has seen to receive
// only newer ones.
TEST(DaemonRequest, LogsAfterANumber) {
  ServerFixture f;
  for (int i = 1; i <= 12; ++i) f.host->log("info", "line " + std::to_string(i));
  // Returns the numbers of the lines in a reply. The top-level seq must be 12 for every query,
  // even one that returns no lines, because it tells the newest entry and not the last one sent.
  auto seqs = [&](const std::string& target) {
    std::string raw = f.ask(with_token("GET " + target + " HTTP/1.1"));
    // Skips the four bytes of the blank line that separates head and body.
    auto body = nlohmann::json::parse(raw.substr(raw.find("\r\n\r\n") + 4));
    std::vector<int> out;
    for (const auto& l : body["lines"]) out.push_back(l["seq"].get<int>());
    EXPECT_EQ(body["seq"], 12) << target;
    return out;
  };
  EXPECT_EQ(seqs("/logs").size(), 12u);
  // A number that cannot be read counts as none and gives the whole log, not an error.
  EXPECT_EQ(seqs("/logs?after=abc").size(), 12u);
  EXPECT_EQ(seqs("/logs?after=10"), (std::vector<int>{11, 12}));
  // The first of two after values wins, unlike the token header, where the last one does.
  EXPECT_EQ(seqs("/logs?after=5&after=9").front(), 6);
  // The plus is read as a sign and not decoded to a space; " 9" would not parse, and all 12 lines
  // would come back.
  EXPECT_EQ(seqs("/logs?x=1&after=+9"), (std::vector<int>{10, 11, 12}));
  EXPECT_TRUE(seqs("/logs?after=12").empty());
  // One entry whole: keys in byte order, the time as RFC 3339 in UTC.
  std::string raw = f.ask(with_token("GET /logs?after=11 HTTP/1.1"));
  // The time is the fixture's fixed clock, 1700000000000 ms.
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
            R"({"lines":[{"at":"2023-11-14T22:13:20+00:00","level":"info","message":"line 12","seq":12}],"ok":true,"seq":12})");
}

// The exit callback has to run once for /shutdown and not at all for /stop, which ends the kernel
// but leaves the daemon running.
TEST(DaemonRequest, ShutdownAnswersFirstAndThenAsksForTheExit) {
  ServerFixture f;
  EXPECT_EQ(f.ask(with_token("POST /shutdown HTTP/1.1")), kOk);
  EXPECT_EQ(f.shutdowns, 1);
  EXPECT_EQ(f.ask(with_token("POST /stop HTTP/1.1")), kOk);
  EXPECT_EQ(f.shutdowns, 1);
}

TEST(DaemonRequest, NoTokenRefusesEverything) {
  test::HostFixture h;
  Server server(*h.host, "", nullptr);
  test::MemoryStream s("GET /ping HTTP/1.1\r\nx-zephlin-token: \r\n\r\n");
  server.handle_request(s);
  EXPECT_EQ(s.out, kForbidden);
}

// The text has to be digits to its end, with at most one plus in front. The largest 64-bit value
// is accepted and the next one refused, so an oversized length cannot wrap round to a small
// number.
TEST(DaemonRequest, UnsignedNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"12", 12}, {"+12", 12}, {"0", 0}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"12abc", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {" 1", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_unsigned(text), want) << text;
}

}  // namespace
}  // namespace zephlin::daemon

namespace zephlin::daemon {
namespace {

// A connection still sending its head, from one address; it records being ended.
class Trickling final : public platform::ByteStream {
 public:
  explicit Trickling(std::string peer) : peer_(std::move(peer)) {}
  // Never delivers anything; the test only admits these connections and does not handle a request
  // on them.
  long read(char*, std::size_t) override { return -1; }
  bool write_all(std::string_view) override { return true; }
  std::string peer() const override { return peer_; }
  // Only records the call, so the test can see which connection the server chose to end.
  void abort() override { aborted = true; }
  bool aborted = false;

 private:
  std::string peer_;
};

// admit has two limits, one for each peer and one for all connections. When either is reached the
// oldest waiting connection gives way, so slow clients cannot keep a newcomer out.
TEST(DaemonServer, ANewcomerEndsTheOldestHeadOfItsPeerOrOfAll) {
  test::HostFixture h;
  Server server(*h.host, kToken, nullptr);
  auto from = [](const std::string& peer) { return std::make_shared<Trickling>(peer); };
  // One peer: its own oldest makes room once it has kMaxPerPeer waiting.
  std::vector<std::shared_ptr<Trickling>> one;
  for (std::size_t i = 0; i < Server::kMaxPerPeer; ++i) one.push_back(from("127.0.0.1"));
  // The order of admission decides who is oldest, so one[0] has to go first.
  for (auto& c : one) server.admit(c);
  auto newcomer = from("127.0.0.1");
  server.admit(newcomer);
  EXPECT_TRUE(one[0]->aborted);
  // Exactly one place was needed, so the others must be left alone.
  for (std::size_t i = 1; i < one.size(); ++i) EXPECT_FALSE(one[i]->aborted) << i;
  EXPECT_FALSE(newcomer->aborted);

  // Many peers: the oldest of all goes once kMaxConnections wait; a released place is free again.
  Server all(*h.host, kToken, nullptr);
  std::vector<std::shared_ptr<Trickling>> many;
  std::vector<std::uint64_t> tickets;
  for (std::size_t i = 0; i < Server::kMaxConnections; ++i) {
    many.push_back(from("127.0.0." + std::to_string(2 + i / Server::kMaxPerPeer)));
    // The ticket is what release later needs to give the place back.
    tickets.push_back(all.admit(many.back()));
  }
  // This address has nothing waiting, so the oldest of all peers has to make room.
  all.admit(from("127.0.1.1"));
  EXPECT_TRUE(many[0]->aborted);
  EXPECT_FALSE(many[1]->aborted);
  // One place becomes free, so the next newcomer fits without ending anyone. The one after that
  // finds the server full again and ends many[1], the oldest left since many[0] went.
  all.release(tickets[5]);
  all.admit(from("127.0.1.2"));
  EXPECT_FALSE(many[1]->aborted);
  all.admit(from("127.0.1.3"));
  EXPECT_TRUE(many[1]->aborted);
}

// A wrong token is answered as soon as its line has been read, so a stranger cannot hold a
// connection by sending the rest slowly. Only a right token extends the time for reading and fires
// the callback.
TEST(DaemonServer, AWrongTokenIsRefusedBeforeTheRestOfTheHead) {
  test::HostFixture h;
  ASSERT_TRUE(check_own_folders(h.dir / "data").ok());
  Server server(*h.host, kToken, nullptr);
  // The rest never comes: a read past the token header would fail and give no answer at all.
  struct Head final : platform::ByteStream {
    explicit Head(std::string t) : text(std::move(t)) {}
    long read(char* b, std::size_t n) override {
      // The text comes in one read and every further read fails, as if the client had gone.
      if (sent) return -1;
      sent = true;
      // Whatever does not fit into n is lost, since sent is already set; a head used here has to
      // fit into the server's first read.
      n = std::min(n, text.size());
      text.copy(b, n);
      return static_cast<long>(n);
    }
    bool write_all(std::string_view bytes) override {
      out.append(bytes);
      return true;
    }
    // Notes that the server changed the read limit, which it may do only after the token has
    // matched.
    void limit_reads(std::chrono::milliseconds) override { extended = true; }
    // The test's own user: a peer with another uid or none would be dropped before the token is
    // looked at.
    std::optional<std::uint32_t> peer_uid() const override { return ::geteuid(); }
    std::string text, out;
    bool sent = false, extended = false;
  };
  // Ends after the token line, without the blank line that closes a head.
  Head wrong("GET /ping HTTP/1.1\r\nx-zephlin-token: nope\r\n");
  server.handle_request(wrong);
  EXPECT_EQ(wrong.out, kForbidden);
  EXPECT_FALSE(wrong.extended);
  Head right("GET /ping HTTP/1.1\r\nx-zephlin-token: " + kToken + "\r\n\r\n");
  int authenticated = 0;
  server.handle_request(right, [&] { ++authenticated; });
  EXPECT_EQ(right.out, kOk);
  EXPECT_TRUE(right.extended);
  EXPECT_EQ(authenticated, 1);
}

// Another user's process, even one holding the token, is sent nothing; nor is ours when the runtime
// folder is no longer the daemon's own (swapped for a link, opened to others) since the start.
TEST(DaemonServer, RefusesOtherUsersAndARuntimeFolderThatChangedUnderIt) {
  // A stream with a chosen uid that counts its reads, to show whether the server touched the data
  // at all.
  struct Peer final : platform::ByteStream {
    Peer(std::string t, std::optional<std::uint32_t> u) : in(std::move(t)), uid(u) {}
    long read(char* b, std::size_t n) override {
      ++reads;
      return in.read(b, n);
    }
    bool write_all(std::string_view bytes) override { return in.write_all(bytes); }
    std::optional<std::uint32_t> peer_uid() const override { return uid; }
    test::MemoryStream in;
    std::optional<std::uint32_t> uid;
    int reads = 0;
  };
  const std::string ping = with_token("GET /ping HTTP/1.1");
  // A uid the system cannot tell is treated like a foreign one.
  for (std::optional<std::uint32_t> other : {std::optional<std::uint32_t>(::geteuid() + 1), std::optional<std::uint32_t>()}) {
    ServerFixture f;
    Peer p(ping, other);
    f.server.handle_request(p);
    EXPECT_TRUE(p.in.out.empty()) << (other ? "another uid" : "an unknown peer");
    // The user is checked before the first read, so the right token in the request makes no
    // difference.
    EXPECT_EQ(p.reads, 0) << "not a byte read";
  }

  const std::string refused = "运行目录是链接或不属于内核服务的用户，拒绝使用: ";
  struct Case {
    const char* what;
    // Receives the runtime folder and a folder outside the data folder, which a change may use as
    // a link's target.
    std::function<void(const std::filesystem::path& runtime, const std::filesystem::path& elsewhere)> change;
    std::string error;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"swapped for a link",
       [](const auto& runtime, const auto& elsewhere) {
         // The real folder is moved aside because a link cannot be created under a name that is
         // still taken.
         std::filesystem::rename(runtime, runtime.parent_path() / "old");
         std::filesystem::create_directory_symlink(elsewhere, runtime);
       },
       refused},
      {"opened to others", [](const auto& runtime, const auto&) { ::chmod(runtime.c_str(), 0755); },
       "运行目录可被其他用户进入，拒绝使用: "},
  };
  for (const auto& c : cases) {
    ServerFixture f;
    // Shows that the server worked before the change, so the later refusal comes from the change
    // itself. It also means the folder has to be checked again at the start request, not just once
    // when the daemon comes up.
    EXPECT_EQ(f.ask(ping), kOk) << c.what;
    std::filesystem::create_directories(f.dir / "elsewhere");
    c.change(f.runtime(), f.dir / "elsewhere");
    // The body is 13 bytes long and valid, so the request reaches the start and fails there with
    // 409.
    const std::string out = f.ask(with_token("POST /start HTTP/1.1", "content-length: 13\r\n") + R"({"config":{}})");
    EXPECT_EQ(out.rfind("HTTP/1.1 409 Conflict", 0), 0u) << c.what << ": " << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << c.what << ": " << out;
    EXPECT_TRUE(f.runner->spawn_calls().empty()) << c.what;
    // With the link in place, a config.json written to the runtime folder would have ended up
    // here.
    EXPECT_TRUE(std::filesystem::is_empty(f.dir / "elsewhere")) << c.what << ": nothing written through it";
  }
}

// The controller address comes from a configuration file, so the probe must not be led to another
// machine. An address outside loopback gives unknown, which is not the same as a kernel that
// hangs.
TEST(DaemonServer, TheApiProbeAsksOnlyLoopbackControllers) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:9090", true}, {":9090", true}, {"[::1]:9090", true}, {"localhost:9090", true},
      {"10.0.0.1:9090", false}, {"example.com:9090", false}, {"0.0.0.0:9090", false}};
  for (const auto& [controller, asked] : cases) {
    test::HostFixture h;
    // Queued for the refused rows as well, so a count of 0 means that the probe did not ask, not
    // that the fake had no answer.
    h.http->push_response(200, "{}");
    // No kernel runs here; the probe takes the address from this file alone.
    test::write_file(h.runtime() / "config.json",
                     nlohmann::json{{"experimental", {{"clash_api", {{"external_controller", controller}}}}}}.dump());
    auto alive = h.host->kernel_api_alive();
    EXPECT_EQ(h.http->request_count(), asked ? 1u : 0u) << controller;
    EXPECT_EQ(alive, asked ? ApiAlive::alive : ApiAlive::unknown) << controller;
    if (asked) {
      const auto& policy = h.http->requests()[0].policy;
      // The request's policy has to shut out public addresses too, so a name like localhost that
      // resolved to one would still not be contacted.
      EXPECT_FALSE(policy.allows_address_text("93.184.216.34")) << controller;
    }
  }
}

}  // namespace
}  // namespace zephlin::daemon

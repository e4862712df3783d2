// The desktop side's requests to the daemon and the texts it turns their failures into, and who may
// talk to whom over the daemon's socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "core/kernel/daemon/client.hpp"
#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_fixture.hpp"
#include "core/kernel/daemon/server.hpp"
#include "platform/http_client.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/tcp_loopback.hpp"
#include "support/daemon_socket.hpp"

namespace zephlin::daemon {
namespace {
using nlohmann::json;

// The daemon's server on its real socket, for as many connections as the test makes.
struct LiveServer : test::HostFixture {
  // The server keeps the token given here, while the client takes its own from the file written at
  // the end of the constructor. A test can therefore make the two disagree by rewriting the file
  // alone.
  explicit LiveServer(std::string server_token = "feedfacefeedfacefeedfacefeedface") : server(*host, server_token, nullptr) {
    EXPECT_TRUE(check_own_folders(data()).ok());
    auto l = platform::listen_unix(socket_path(data()));
    EXPECT_TRUE(l.ok()) << l.error();
    listener = std::move(l).value();
    // Connections are handled one after another on this thread. An accept that times out after
    // 2000 ms only goes round the loop again. The stop flag is looked at after accept returns, so
    // the connection that wakes it at shutdown is dropped unanswered.
    thread = std::thread([this] {
      for (;;) {
        auto conn = listener->accept(std::chrono::milliseconds(2000));
        if (stop.load()) return;
        if (conn) server.handle_request(*conn);
      }
    });
    write_token("feedfacefeedfacefeedfacefeedface");
  }
  void write_token(const std::string& t) {
    test::write_file(runtime() / "daemon.token", t);
    ::chmod((runtime() / "daemon.token").c_str(), 0600);
  }
  ~LiveServer() {
    // Set before the ping, so that the accept it wakes sees the flag. The token and modes are then
    // put back because a test may have changed them, and the client would refuse to connect at
    // all, leaving the thread to wait out its accept.
    stop.store(true);
    // Wakes the accept.
    write_token("feedfacefeedfacefeedfacefeedface");
    ::chmod(runtime().c_str(), 0700);
    ::chmod(socket_path(data()).c_str(), 0600);
    (void)get(*client, data(), "/ping", kPingTimeout);
    // The thread uses the server and the listener, so it has to end before the members are
    // destroyed; destroying a std::thread that is still joinable would also terminate the program.
    thread.join();
  }
  std::filesystem::path data() { return dir / "data"; }

  Server server;
  std::unique_ptr<platform::StreamListener> listener;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::unique_ptr<platform::HttpClient> client = platform::make_curl_http_client();
};

TEST(DaemonClient, SendsNothingUnlessTheSocketIsThisUsersOwn) {
  test::TempDir dir;
  // Counts requests instead of sending them. The zero checked at the end shows that the refusals
  // come from looking at the files, before anything is handed to the HTTP client.
  test::FakeHttpClient http;
  EXPECT_EQ(get(http, dir.path(), "/status", kStatusTimeout).error(), "内核服务未就绪");
  EXPECT_EQ(post(http, dir.path(), "/stop", json::object()).error(), "内核服务未就绪");
  EXPECT_FALSE(is_alive(http, dir.path()));
  EXPECT_FALSE(query_status(http, dir.path()).has_value());
  {
    test::PlantedDaemon planted(dir.path(), "   ");
    EXPECT_EQ(get(http, dir.path(), "/status", kStatusTimeout).error(), "内核服务未就绪") << "a blank token";
  }
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& runtime)> change;
    std::string error;  // the start of the refusal
  };
  const std::string not_own = "内核服务的套接字不是本用户独有的，拒绝连接: ";
  const std::vector<Case> cases = {
      {"a plain file in its place",
       [](const auto& runtime) {
         // The replacement also gets mode 0600, so it is refused for not being a socket and not
         // for its permissions.
         std::filesystem::remove(runtime / "daemon.sock");
         test::write_file(runtime / "daemon.sock", "");
         ::chmod((runtime / "daemon.sock").c_str(), 0600);
       },
       not_own},
      {"a socket others may open", [](const auto& runtime) { ::chmod((runtime / "daemon.sock").c_str(), 0666); }, not_own},
      {"a folder others may enter", [](const auto& runtime) { ::chmod(runtime.c_str(), 0711); },
       "运行目录可被其他用户进入，拒绝使用: "},
      {"a folder swapped for a link",
       [](const auto& runtime) {
         // The link leads to the very folder that was there before, with its socket and token
         // intact, so being a link is the one thing wrong with it.
         std::filesystem::rename(runtime, runtime.parent_path() / "moved");
         std::filesystem::create_directory_symlink(runtime.parent_path() / "moved", runtime);
       },
       "运行目录是链接或不属于内核服务的用户，拒绝使用: "},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::PlantedDaemon planted(d.path(), "feedfacefeedfacefeedfacefeedface");
    ASSERT_TRUE(planted.listener);
    c.change(d / "runtime");
    auto r = get(http, d.path(), "/status", kStatusTimeout);
    ASSERT_FALSE(r.ok()) << c.what;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the message may vary with the temporary folder.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.what << ": " << r.error();
    EXPECT_FALSE(is_alive(http, d.path())) << c.what;
  }
  EXPECT_EQ(http.request_count(), 0u);
}

TEST(DaemonClient, ASilentListenerTimesOut) {
  test::TempDir dir;
  // The system completes a connect to a listening socket even if nobody accepts it, so the request
  // is left waiting for a reply until kPingTimeout.
  test::PlantedDaemon silent(dir.path(), "abc");  // never accepts, never answers
  ASSERT_TRUE(silent.listener);
  auto http = platform::make_curl_http_client();
  auto r = get(*http, dir.path(), "/ping", kPingTimeout);
  ASSERT_FALSE(r.ok());
  // A different text from the not-ready one shows that the socket and token checks passed and the
  // failure came from the request itself.
  EXPECT_NE(r.error(), "内核服务未就绪") << "the client library's own text";
  EXPECT_FALSE(is_alive(*http, dir.path()));
}

TEST(DaemonClient, AgainstTheDaemonsServer) {
  LiveServer s;
  EXPECT_TRUE(is_alive(*s.client, s.data()));
  auto st = query_status(*s.client, s.data());
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->running);
  EXPECT_FALSE(st->pid.has_value());
  auto pid = request_start(*s.client, s.data(), json{{"log", {{"level", "info"}}}});
  ASSERT_TRUE(pid.ok()) << pid.error();
  EXPECT_EQ(*pid, 40000u);
  st = query_status(*s.client, s.data());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->pid, 40000u);
  // The level is taken from the line's own prefix, "WARN" becoming "warn", while the message keeps
  // the whole line, prefix included.
  s.runner->last_child()->emit_stdout("WARN[0001] careful");
  auto logs = fetch_logs(*s.client, s.data(), 0);
  ASSERT_TRUE(logs.ok()) << logs.error();
  ASSERT_FALSE(logs->entries.empty());
  EXPECT_EQ(logs->entries.back().message, "WARN[0001] careful");
  EXPECT_EQ(logs->entries.back().level, "warn");
  // Asking with the last number received gives no entries and the same number back, so a caller
  // can keep passing on what it got without seeing a line twice.
  auto later = fetch_logs(*s.client, s.data(), logs->seq);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->entries.empty());
  EXPECT_EQ(later->seq, logs->seq);
  EXPECT_TRUE(request_stop(*s.client, s.data()).ok());
  EXPECT_FALSE(query_status(*s.client, s.data())->running);

  // With the kernel file gone the start fails inside the daemon, and its own text, path included,
  // must reach the caller unchanged.
  std::filesystem::remove(s.kernel);
  EXPECT_EQ(request_start(*s.client, s.data(), json::object()).error(), "未找到内核: " + s.kernel.string());
}

TEST(DaemonClient, AWrongTokenReadsAsTheStatusLineToAGetAndTheDaemonsTextToAPost) {
  LiveServer s;
  // Only the client's side changes: it reads the file again for its next request, while the
  // running server still expects the token it was built with.
  s.write_token("0000facefeedfacefeedfacefeedface");
  EXPECT_EQ(get(*s.client, s.data(), "/status", kStatusTimeout).error(), "内核服务返回 403 Forbidden");
  EXPECT_EQ(post(*s.client, s.data(), "/stop", json::object()).error(), "forbidden");
  EXPECT_FALSE(is_alive(*s.client, s.data()));
  EXPECT_FALSE(query_status(*s.client, s.data()).has_value());
  s.write_token("feedfacefeedfacefeedfacefeedface");
  EXPECT_EQ(get(*s.client, s.data(), "/nowhere", kStatusTimeout).error(), "内核服务返回 404 Not Found");
}

int connect_unix(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct is zeroed and the copy stops one byte short, so the path always ends in a null.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// `count` connections made by a child process (the daemon tells peers apart by the process that
// connected), handed over to this one; -1 for those that failed.
std::vector<int> connections_of_another_process(const std::filesystem::path& socket, int count) {
  // The child sends one message per connection over this pair, and the parent reads exactly as
  // many, so the results keep the order of the attempts.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::vector<int>(count, -1);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_unix(socket);
      // Passing a descriptor over a stream socket needs at least one byte of ordinary data. That
      // byte also carries the outcome: 1 means a descriptor comes with it, 0 means the connect
      // failed and no control data is attached.
      char byte = fd >= 0 ? 1 : 0;
      iovec io{&byte, 1};
      // The buffer is read and written through cmsghdr pointers, so it needs that type's
      // alignment; CMSG_SPACE includes the padding around the one int.
      alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      if (fd >= 0) {
        m.msg_control = space;
        m.msg_controllen = sizeof space;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        // The message holds its own reference to the open connection, so it outlives the child's
        // exit. The peer identity was fixed at connect time and stays the child's after the parent
        // takes over.
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      }
      (void)::sendmsg(pair[1], &m, 0);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<int> out;
  // The parent's copy of the sending end is closed by now, so if the child dies early, recvmsg
  // reports the end of the stream instead of blocking. The remaining entries then become -1, as
  // they do when the fork fails.
  for (int i = 0; i < count; ++i) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
    int fd = -1;
    if (::recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC) == 1 && byte == 1)
      if (cmsghdr* c = CMSG_FIRSTHDR(&m); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    out.push_back(fd);
  }
  ::close(pair[0]);
  // After a failed fork pid is -1, which waitpid would take as any child of this process.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// Whether the server has ended the connection (an end of stream waits to be read).
bool ended_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Nothing to read right now means the connection is still open and the server has sent nothing.
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // Zero is an orderly close and a negative result an error such as a reset; both count as ended.
  // A byte that was really received does not.
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

TEST(DaemonServer, APingIsAnsweredWhileSlowClientsTrickle) {
  struct Case {
    const char* what;
    int own, others;  // slow clients of the ping's own process; of five other processes (each)
    std::size_t ended_at_least;
  };
  // Each case opens forty slow connections: 40 from this process, or 5 processes times 8. The
  // server may keep no more than its limit, so at least 40 minus that limit must have been closed
  // by the time they are counted.
  const std::vector<Case> cases = {
      {"forty from the ping's own process", 40, 0, 40 - Server::kMaxPerPeer},
      {"forty from five other processes", 0, 8, 40 - Server::kMaxConnections},
  };
  for (const auto& c : cases) {
    test::HostFixture h;
    const std::string token = "feedfacefeedfacefeedfacefeedface";
    Server server(*h.host, token, nullptr);
    ASSERT_TRUE(check_own_folders(h.dir / "data").ok());
    const auto socket = socket_path(h.dir / "data");
    auto listener = std::move(platform::listen_unix(socket)).value();
    std::atomic<bool> stop{false};
    // The flag is looked at only between accepts, each of which may wait 30 seconds, so shutdown
    // needs a connection to wake it.
    std::thread acceptor([&] {
      while (!stop.load()) server.accept_one(*listener, std::chrono::milliseconds(30000));
    });
    test::write_file(h.runtime() / "daemon.token", token);
    ::chmod((h.runtime() / "daemon.token").c_str(), 0600);
    auto http = platform::make_curl_http_client();

    std::vector<int> slow;
    for (int i = 0; i < c.own; ++i) slow.push_back(connect_unix(socket));
    for (int p = 0; c.others > 0 && p < 5; ++p)
      for (int fd : connections_of_another_process(socket, c.others)) slow.push_back(fd);
    ASSERT_EQ(std::count(slow.begin(), slow.end(), -1), 0) << c.what;
    for (int round = 0; round < 3; ++round) {
      // One more byte per round keeps the unfinished requests moving without completing them. Some
      // of these sockets were already closed by the server, and without MSG_NOSIGNAL writing to
      // them would raise SIGPIPE and kill the test.
      for (int fd : slow) (void)::send(fd, "G", 1, MSG_NOSIGNAL);
      const auto asked = std::chrono::steady_clock::now();
      auto pong = get(*http, h.dir / "data", "/ping", kPingTimeout);
      ASSERT_TRUE(pong.ok()) << c.what << ", round " << round << ": " << pong.error();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, kPingTimeout) << c.what;
    }
    // Counted while this side still holds every slow socket open, so an end of stream can only
    // come from the server.
    const auto ended = static_cast<std::size_t>(std::count_if(slow.begin(), slow.end(), ended_by_server));
    EXPECT_GE(ended, c.ended_at_least) << c.what;

    stop.store(true);
    (void)get(*http, h.dir / "data", "/ping", kPingTimeout);  // wakes the accept
    // Once the acceptor is gone no new connection can start, so after the slow sockets are closed
    // the active count can only fall. The loop below gives it about five seconds, 5000 waits of 1
    // ms, because the server must not be destroyed under its connection threads.
    acceptor.join();
    for (int fd : slow) ::close(fd);
    for (int i = 0; i < 5000 && server.active() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(server.active(), 0u) << "connection threads outlive the server";
  }
}

// Other users' processes are forked children that take a throw-away uid; the tests run as root.
constexpr uid_t kOtherUid = 65534;

// The order matters: changing the groups needs root, which setuid gives up for good, so the user
// id goes last.
bool become_other_user() { return ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0; }

// In a child as another user: connects to the socket, sends a request with the right token, and
// exits with the number of bytes answered (capped), 200 when it could not connect, 201 when it could
// not change user.
int bytes_another_user_gets(const std::filesystem::path& socket, const std::string& request) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_other_user()) ::_exit(201);
    int fd = connect_unix(socket);
    if (fd < 0) ::_exit(200);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[256];
    long total = 0;
    // Reads until the server closes the connection or an error occurs. The cap keeps the count
    // clear of the two special codes and within the eight bits of an exit status: 5000 bytes exit
    // as 199, none as 0.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += n;
    ::_exit(static_cast<int>(std::min<long>(total, 199)));
  }
  int status = 0;
  // A failed fork or a child ended by a signal gives -1, which no exit code can equal.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether a process of another user could reach `path` through its folders.
bool others_can_traverse(std::filesystem::path path) {
  // Every folder above the path needs the execute bit for others; for /tmp/a/b these are /tmp/a,
  // /tmp and /. The root is its own parent, so without the break below an absolute path would
  // never end the loop.
  for (path = path.parent_path(); !path.empty(); path = path.parent_path()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (path == path.root_path()) break;
  }
  return true;
}

TEST(DaemonSocket, AnotherUserCannotOpenItAndGetsNothingWhereItCould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to fork a child of a throw-away uid";
  LiveServer s;
  const auto socket = socket_path(s.data());
  // Written out by hand with the right token, so only the sender's uid can be the reason for a
  // refusal.
  const std::string request = "GET /status HTTP/1.1\r\nx-zephlin-token: feedfacefeedfacefeedfacefeedface\r\n\r\n";
  EXPECT_EQ(bytes_another_user_gets(socket, request), 200) << "the owner-only folder and socket keep it out";

  // Even with the modes opened (a folder others may enter, a socket anyone may open) and the token
  // known, the daemon reads nothing from another user and answers nothing.
  for (const auto& p : {s.dir.path(), s.data()}) ::chmod(p.c_str(), 0711);
  ::chmod(s.runtime().c_str(), 0711);
  ::chmod(socket.c_str(), 0666);
  // The modes opened above do not help if a folder further up is closed. The child would then exit
  // with 200 for a failed connect, and the uid check would not be reached.
  if (!others_can_traverse(s.dir.path()))
    GTEST_SKIP() << "the folders above " << s.dir.path() << " are closed to other users here";
  // Zero, unlike the 200 above, means that the connect succeeded and the stream ended without a
  // single byte.
  EXPECT_EQ(bytes_another_user_gets(socket, request), 0);
  bool logged = false;
  for (const auto& l : s.host->logs_after(0).first)
    logged = logged || l.message == "拒绝了来自 uid=" + std::to_string(kOtherUid) + " 的连接";
  EXPECT_TRUE(logged);
}

// Where the daemon's socket was, a process of another user answers (the socket file itself passes
// every look the client takes): it is sent not a byte, neither the token nor a configuration.
TEST(DaemonSocket, AServerOfAnotherUserIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to fork a child of a throw-away uid";
  test::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(check_own_folders(data).ok());
  test::write_file(runtime_dir(data) / "daemon.token", "feedfacefeedfacefeedfacefeedface");
  ::chmod((runtime_dir(data) / "daemon.token").c_str(), 0600);
  const auto socket = socket_path(data);
  // Three one-way signals: ready tells the parent that the child is listening, done tells the
  // child that the client has finished, and result brings back the number of bytes received.
  int ready[2], done[2], result[2];
  // The single bar runs all three calls, and one that returns -1 makes the whole value non-zero.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC) | ::pipe2(done, O_CLOEXEC) | ::pipe2(result, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Bound while still root, so the file is as the client expects; then served as the other user.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    // Binding and chmod come first, so the file belongs to root with mode 0600 and passes the
    // client's look at it. Listening comes after the change of user because a connecting client is
    // shown the credentials the listener had when it called listen.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(socket.c_str(), 0600) != 0 ||
        !become_other_user() || ::listen(fd, 4) != 0)
      ::_exit(1);
    (void)::write(ready[1], "r", 1);
    pollfd p{fd, POLLIN, 0};
    long got = -1;
    // If no connection comes within ten seconds, got stays -1, which the parent's check for 0 also
    // rejects. A pass therefore needs a client that connected and sent nothing.
    if (::poll(&p, 1, 10000) == 1) {
      int c = ::accept(fd, nullptr, nullptr);
      char byte;
      (void)::read(done[0], &byte, 1);
      char buf[4096];
      got = 0;
      // Runs only after the done signal, when the client's request is over, so a non-blocking read
      // finds whatever was sent and stops once the buffer is empty.
      for (ssize_t n; c >= 0 && (n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got += n;
    }
    (void)::write(result[1], &got, sizeof got);
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's server did not come up";
  auto http = platform::make_curl_http_client();
  // The post carries a configuration as well as the token, so that a leak of either would show up
  // in the child's count.
  auto r = post(*http, data, "/start", json{{"config", {{"secret", "the node's password"}}}});
  ASSERT_FALSE(r.ok());
  // The refusal names the uid the client expected, which shows that it came from the check on the
  // peer and not from a failed connect or a timeout.
  EXPECT_NE(r.error().find("not uid " + std::to_string(::geteuid())), std::string::npos) << r.error();
  (void)::write(done[1], "d", 1);
  long got = -1;
  ASSERT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  EXPECT_EQ(got, 0) << "bytes reached the other user's process";
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1], result[0], result[1]}) ::close(fd);
}

platform::HttpResult answer(int status, std::string body) {
  platform::HttpResult r;
  r.response.status = status;
  r.response.body = std::move(body);
  return r;
}

TEST(DaemonClient, RepliesReadByTheirRules) {
  test::TempDir dir;
  // The token file ends in a newline, yet the header checked below carries just "t": the client
  // trims what it reads.
  test::PlantedDaemon planted(dir.path(), "t\n");
  test::FakeHttpClient http;
  http.push(answer(200, R"({"running":true,"pid":7})"));
  auto st = query_status(http, dir.path());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->pid, 7u);
  EXPECT_FALSE(st->memMb.has_value());
  auto req = http.requests().back();
  EXPECT_EQ(req.url, "http://localhost/status");
  ASSERT_TRUE(req.unix_socket.has_value());
  EXPECT_EQ(req.unix_socket->path, (dir / "runtime" / "daemon.sock").string());
  EXPECT_EQ(req.unix_socket->peer_uid, ::geteuid()) << "answered only by this user's process";
  EXPECT_EQ(req.headers.front(), (std::pair<std::string, std::string>{"x-zephlin-token", "t"}));
  EXPECT_EQ(req.timeout, kStatusTimeout);
  http.push(answer(200, R"({"pid":7})"));
  EXPECT_FALSE(query_status(http, dir.path()).has_value()) << "running is required";
  // A status may also come as an array read by position: running, pid, memory.
  http.push(answer(200, R"([true,7,12])"));
  EXPECT_EQ(query_status(http, dir.path())->memMb, 12.0);
  // An error that is not text is replaced by the general message, while the empty text in the next
  // reply is passed on as it is.
  http.push(answer(500, R"({"error":5})"));
  EXPECT_EQ(post(http, dir.path(), "/stop", json::object()).error(), "内核服务请求失败");
  http.push(answer(409, R"({"error":"","ok":false})"));
  EXPECT_EQ(post(http, dir.path(), "/start", json::object()).error(), "");
  http.push(answer(200, R"({"ok":true})"));
  EXPECT_EQ(request_start(http, dir.path(), json::object()).error(), "内核服务未返回 pid");
  // A pid sent as text is not converted; it counts as missing, just as in the reply before.
  http.push(answer(200, R"({"ok":true,"pid":"9"})"));
  EXPECT_EQ(request_start(http, dir.path(), json::object()).error(), "内核服务未返回 pid");
  EXPECT_EQ(http.requests().back().timeout, kPostTimeout);
  // The argument of a start request is wrapped under "config", so even an empty configuration is
  // sent as an object inside an object.
  EXPECT_EQ(json::parse(http.requests().back().body), (json{{"config", json::object()}}));
  http.push(answer(200, R"({"lines":[{"level":"info","message":"a","at":"t"},{"level":"info","at":"t"}]})"));
  auto logs = fetch_logs(http, dir.path(), 5);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(logs->seq, 5u) << "no seq keeps the given number";
  ASSERT_EQ(logs->entries.size(), 1u) << "an element without a message is skipped";
  EXPECT_EQ(http.requests().back().url, "http://localhost/logs?after=5");
  // Status 200 alone is not success: a body that does not parse as JSON is a failure too.
  http.push(answer(200, "not json"));
  EXPECT_FALSE(get(http, dir.path(), "/ping", kPingTimeout).ok());
}

}  // namespace
}  // namespace zephlin::daemon

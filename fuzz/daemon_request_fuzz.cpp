// The kernel daemon's request reader and routes: whatever arrives on a connection, the daemon either
// closes it unanswered or writes one whole, well-formed reply.
#include <unistd.h>

#include "core/kernel/daemon/daemon.hpp"
#include "core/kernel/daemon/daemon_state.hpp"
#include "core/kernel/daemon/request.hpp"
#include "core/kernel/daemon/server.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/http_client.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/process_runner.hpp"
#include "platform/process_table.hpp"
#include "util/sleeper.hpp"
#include "util/time_util.hpp"

using namespace zephlin;

namespace {

// Input in pieces whose sizes the first byte chooses, so line and body boundaries fall anywhere.
class Stream final : public platform::ByteStream {
 public:
  // Keeps only a view of the input, which must outlive the stream. The piece must be at least 1,
  // or read() would report the end with input still left.
  Stream(std::string_view in, std::size_t piece) : in_(in), piece_(piece) {}
  // Hands out at most piece_ bytes a call. Once the input is used up the smallest of the three
  // sizes is 0, which marks the end of the stream.
  long read(char* buffer, std::size_t size) override {
    std::size_t n = std::min({size, piece_, in_.size() - pos_});
    in_.copy(buffer, n, pos_);
    pos_ += n;
    return static_cast<long>(n);
  }
  // Calls are counted as well as collected, so the target can tell one whole reply from one sent
  // in parts.
  bool write_all(std::string_view bytes) override {
    out.append(bytes);
    ++writes;
    return true;
  }
  // The daemon's own user, as every connection it reads.
  std::optional<std::uint32_t> peer_uid() const override { return ::geteuid(); }
  std::string out;
  int writes = 0;

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t piece_;
};

class NoRunner final : public platform::ProcessRunner {
 public:
  util::Result<platform::ProcessOutput> run(const std::vector<std::string>&, const platform::RunOptions&) override {
    return util::err("not here");
  }
  util::Result<std::unique_ptr<platform::ChildProcess>> spawn(const std::vector<std::string>&,
                                                              const platform::SpawnOptions&) override {
    return util::err("not here");
  }
};
class NoProcesses final : public platform::ProcessTable {
 public:
  std::vector<platform::ProcessEntry> list() override { return {}; }
  uid_t own_uid() override { return 1000; }
  util::Status signal(int, int) override { return util::err("not here"); }
  bool alive(int) override { return false; }
};
class NoHttp final : public platform::HttpClient {
 public:
  platform::HttpResult send(const platform::HttpRequest&) override {
    platform::HttpResult r;
    r.error = platform::HttpError{platform::HttpErrorKind::connect, "not here", ""};
    return r;
  }
  platform::HttpResult stream(const platform::HttpRequest& r, const platform::HttpChunkFn&) override { return send(r); }
};
class NoWait final : public util::Sleeper {
 public:
  void sleep(std::chrono::milliseconds) override {}
};
class Fixed final : public util::Clock {
 public:
  // Wall time stands at the epoch on every call, while the steady clock is the real one, so
  // durations measured with it still pass.
  std::chrono::system_clock::time_point now() const override { return {}; }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
};

// The sleeper and clock are handed over by address, so they are statics made before the state that
// points to them. The state lives for the whole process, and what one input leaves in it is there
// for the next.
daemon::DaemonState& host() {
  static NoWait sleeper;
  static Fixed clock;
  static daemon::DaemonState h(
      [] {
        daemon::HostServices s;
        s.runner = std::make_shared<NoRunner>();
        s.processes = std::make_shared<NoProcesses>();
        s.http = std::make_shared<NoHttp>();
        s.clock = &clock;
        s.sleeper = &sleeper;
        s.kernel = fuzz::scratch_dir() / "no-kernel";
        return s;
      }(),
      fuzz::scratch_dir() / "data");
  // The runtime folder the daemon makes at its start, so requests reach the routes.
  [[maybe_unused]] static const bool made = daemon::check_own_folders(h.data_dir()).ok();
  return h;
}

const std::string kToken = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  // A first byte of 0 gives reads of 1 byte, 1 gives 132 and 63 gives 8254; 64 starts over at 1.
  // The leading 1 keeps a read from returning 0 too early.
  const std::size_t piece = 1 + data[0] % 64 * 131;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  {
    // The reader is tried alone on a stream of its own, since reading uses a stream up and the
    // server below needs the whole input.
    Stream s(text, piece);
    daemon::RequestReader reader(s);
    if (auto r = reader.read_head()) {
      fuzz::expect(!r->method.empty(), "a request has a method");
      // A bare '?' must be accounted for: the target "/a?" has path "/a" and an empty query, and
      // joins back to "/a?".
      fuzz::expect(r->path + (r->target.find('?') != std::string::npos ? "?" + r->query : "") == r->target,
                   "path and query make the target", r->target);
      fuzz::expect(r->target.size() <= daemon::kMaxLine && r->token.size() <= daemon::kMaxLine, "lines are capped");
      reader.read_body(*r);
      fuzz::expect(r->body.empty() || (r->content_length >= 1 && r->content_length <= daemon::kMaxBody),
                   "a body only for a length in range");
    }
  }

  static daemon::Server server(host(), kToken, [] {});
  Stream s(text, piece);
  server.handle_request(s);
  fuzz::expect(s.writes <= 1, "one reply at most");
  if (s.writes == 1) {
    const std::string& out = s.out;
    fuzz::expect(out.rfind("HTTP/1.1 ", 0) == 0, "a status line", out);
    auto head_end = out.find("\r\n\r\n");
    fuzz::expect(head_end != std::string::npos, "a whole head", out);
    auto len_at = out.find("Content-Length: ");
    fuzz::expect(len_at != std::string::npos && len_at < head_end, "a length", out);
    // The 16 skips "Content-Length: ", and the 4 below takes off the "\r\n\r\n" that head_end
    // points at.
    std::size_t declared = std::stoul(out.substr(len_at + 16));
    fuzz::expect(declared == out.size() - head_end - 4, "the length is the body's", out);
    // Input that lacks the token cannot have presented it, so a reply must be the refusal. Input
    // that has it somewhere is not checked, as it may stand in the wrong place.
    if (text.find(kToken) == std::string_view::npos)
      fuzz::expect(out.substr(head_end + 4) == R"({"ok":false,"error":"forbidden"})", "no token, no access", out);
  }
  return 0;
}

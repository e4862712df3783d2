#include "core/kernel/daemon/daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/kernel/daemon/request.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/os_calls.hpp"
#include "util/ids.hpp"

namespace zephlin::daemon {
namespace {

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

enum class TokenFile { missing, blank, ok };

struct TokenRead {
  TokenFile state;
  std::string token;
};

// Opened without following a link; it must be a regular file of ours that nobody else can read
// (an error otherwise).
util::Result<TokenRead> read_token_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return TokenRead{TokenFile::missing, {}};
    return util::err(path.string() + ": " + platform::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return util::err(path.string() + " 不是本用户独有的文件，已拒绝使用");
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::string token = trimmed(std::move(text));
  const TokenFile state = token.empty() ? TokenFile::blank : TokenFile::ok;
  return TokenRead{state, std::move(token)};
}

std::string new_token() {
  std::string u = util::new_uuid_v4();
  std::string out;
  for (char c : u)
    if (c != '-') out.push_back(c);
  return out;
}

}  // namespace

std::filesystem::path data_dir(const platform::EnvLookup& env) {
  auto d = platform::app_data_dir(env);
  return d.ok() ? *d : std::filesystem::path(".");
}

std::filesystem::path runtime_dir(const std::filesystem::path& data_dir) { return data_dir / "runtime"; }

util::Result<std::string> ensure_token(const std::filesystem::path& data_dir) {
  auto dir = runtime_dir(data_dir);
  if (auto st = platform::make_dirs(dir, 0700); !st.ok()) return std::move(st).take_error();
  auto path = dir / "daemon.token";
  auto read = read_token_file(path);
  if (!read.ok()) return std::move(read).take_error();
  const TokenFile state = read->state;
  if (state == TokenFile::ok) return std::move(read->token);
  // Written whole under a name of its own, then linked in place: link() never replaces a file, so
  // a token another process made at the same moment wins and is the one read back.
  std::string made = new_token();
  std::string tmpl = (dir / "daemon.token.tmp-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return util::err(platform::os_error_text(errno));
  bool wrote = ::fchmod(fd, 0600) == 0 && ::write(fd, made.data(), made.size()) == static_cast<ssize_t>(made.size()) &&
               ::fsync(fd) == 0;
  int werr = errno;
  ::close(fd);
  if (!wrote) {
    ::unlink(tmpl.c_str());
    return util::err(platform::os_error_text(werr));
  }
  int r = state == TokenFile::blank ? ::rename(tmpl.c_str(), path.c_str()) : ::link(tmpl.c_str(), path.c_str());
  int lerr = errno;
  ::unlink(tmpl.c_str());
  if (r != 0) {
    if (lerr == EEXIST)
      if (auto won = read_token_file(path); won.ok() && won->state == TokenFile::ok) return std::move(won->token);
    return util::err(platform::os_error_text(lerr));
  }
  return made;
}

std::optional<std::string> read_token(const std::filesystem::path& data_dir) {
  auto read = read_token_file(runtime_dir(data_dir) / "daemon.token");
  if (!read.ok() || read->state != TokenFile::ok) return std::nullopt;
  return std::move(read->token);
}

util::Status check_own_folders(const std::filesystem::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return util::err("数据目录不属于内核服务的用户，拒绝使用: " + data_dir.string());
  } else if (errno != ENOENT) {
    return util::err(data_dir.string() + ": " + platform::os_error_text(errno));
  }
  const auto runtime = runtime_dir(data_dir);
  if (auto made = platform::make_dirs(runtime, 0700); !made.ok()) return made;
  if (::lstat(runtime.c_str(), &st) != 0) return util::err(runtime.string() + ": " + platform::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return util::err("运行目录是链接或不属于内核服务的用户，拒绝使用: " + runtime.string());
  return {};
}

std::optional<std::uint16_t> read_port(const std::filesystem::path& data_dir) {
  bool missing = false;
  auto text = platform::read_file(runtime_dir(data_dir) / "daemon.port", &missing);
  if (!text.ok()) return std::nullopt;
  auto v = parse_unsigned(trimmed(*text));
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace zephlin::daemon

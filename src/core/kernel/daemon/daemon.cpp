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

enum class TokenFile { missing, blank, refused, ok };

// Opened without following a link; it must be a regular file of ours that nobody else can read.
TokenFile read_token_file(const std::filesystem::path& path, std::string& token, std::string& why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return TokenFile::missing;
    why = path.string() + ": " + platform::os_error_text(errno);
    return TokenFile::refused;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    why = path.string() + " 不是本用户独有的文件，已拒绝使用";
    return TokenFile::refused;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  token = trimmed(std::move(text));
  return token.empty() ? TokenFile::blank : TokenFile::ok;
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
  std::string token, why;
  TokenFile state = read_token_file(path, token, why);
  if (state == TokenFile::ok) return token;
  if (state == TokenFile::refused) return util::err(why);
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
    if (lerr == EEXIST && read_token_file(path, token, why) == TokenFile::ok) return token;
    return util::err(platform::os_error_text(lerr));
  }
  return made;
}

std::optional<std::string> read_token(const std::filesystem::path& data_dir) {
  std::string token, why;
  if (read_token_file(runtime_dir(data_dir) / "daemon.token", token, why) != TokenFile::ok) return std::nullopt;
  return token;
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

/*
 * Keeps the files by which the desktop program and the daemon find each other: a socket and a
 * token in a private "runtime" folder under the data folder. check_own_folders creates that folder
 * or tightens its mode, and new_token then writes the secret there. A client uses
 * daemon_socket_present and read_token, which change nothing and refuse whatever another user owns
 * or could open. The ownership checks compare with the effective user id, so both sides must run
 * as the same user.
 */
#include "core/kernel/daemon/daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/os_calls.hpp"
#include "util/ids.hpp"
#include "util/store_file.hpp"

namespace zephlin::daemon {
namespace {

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Tells an absent file from one holding only white space; anything refused is an error instead.
enum class TokenFile { missing, blank, ok };

struct TokenRead {
  TokenFile state;
  std::string token;
};

// Opened without following a link; it must be a regular file of ours that nobody else can read
// (an error otherwise).
util::Result<TokenRead> read_token_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a named pipe
  // put there in place of the file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return TokenRead{TokenFile::missing, {}};
    return util::err(path.string() + ": " + platform::os_error_text(errno));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one read. Mode 0600
  // passes; 0640 fails, because 0640 & 077 leaves 040.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return util::err(path.string() + " 不是本用户独有的文件，已拒绝使用");
  }
  std::string text;
  char buf[256];
  // Stops once 4096 bytes or more are held, so an oversized file cannot fill the memory.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  std::string token = trimmed(std::move(text));
  const TokenFile state = token.empty() ? TokenFile::blank : TokenFile::ok;
  return TokenRead{state, std::move(token)};
}

// A UUID's 36 characters without the four hyphens leave 32 hexadecimal digits.
std::string fresh_token_text() {
  std::string u = util::new_uuid_v4();
  std::string out;
  for (char c : u)
    if (c != '-') out.push_back(c);
  return out;
}

void remove_quietly(const std::filesystem::path& p) { (void)::unlink(p.c_str()); }

}  // namespace

// Falls back to the current folder when the platform gives none, so callers always get a usable
// path.
std::filesystem::path data_dir(const platform::EnvLookup& env) {
  auto d = platform::app_data_dir(env);
  return d.ok() ? *d : std::filesystem::path(".");
}

std::filesystem::path runtime_dir(const std::filesystem::path& data_dir) { return data_dir / "runtime"; }

std::filesystem::path socket_path(const std::filesystem::path& data_dir) {
  return runtime_dir(data_dir) / "daemon.sock";
}

// Each call replaces the token, so a client holding the old text must read the file again. Mode
// 0600 is what read_token_file demands.
util::Result<std::string> new_token(const std::filesystem::path& data_dir) {
  auto dir = runtime_dir(data_dir);
  if (auto st = platform::make_dirs(dir, 0700); !st.ok()) return std::move(st).take_error();
  std::string made = fresh_token_text();
  // Renamed into place: a link or a file of anyone's by that name is replaced, never written through.
  if (auto st = util::store_file::write_bytes(dir / "daemon.token", made, 0600); !st.ok())
    return std::move(st).take_error();
  return made;
}

// Missing, blank and refused files all look the same to the caller: no token.
std::optional<std::string> read_token(const std::filesystem::path& data_dir) {
  auto read = read_token_file(runtime_dir(data_dir) / "daemon.token");
  if (!read.ok() || read->state != TokenFile::ok) return std::nullopt;
  return std::move(read->token);
}

namespace {

// Uses stat, so the data folder may be a link to a folder of this user's. One that does not exist
// yet is accepted, because check_own_folders creates it afterwards.
util::Status data_folder_is_ours(const std::filesystem::path& data_dir) {
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return util::err("数据目录不属于内核服务的用户，拒绝使用: " + data_dir.string());
  } else if (errno != ENOENT) {
    return util::err(data_dir.string() + ": " + platform::os_error_text(errno));
  }
  return {};
}

// Uses lstat, unlike the check above: a link here is seen as a link, is no directory, and is
// refused.
util::Result<struct stat> runtime_stat(const std::filesystem::path& runtime) {
  struct stat st {};
  if (::lstat(runtime.c_str(), &st) != 0) return util::err(runtime.string() + ": " + platform::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return util::err("运行目录是链接或不属于内核服务的用户，拒绝使用: " + runtime.string());
  return st;
}

}  // namespace

// Run this before the daemon puts its files in place. The owner is checked before the mode is
// changed, so chmod is never tried on a folder found to be someone else's.
util::Status check_own_folders(const std::filesystem::path& data_dir) {
  if (auto st = data_folder_is_ours(data_dir); !st.ok()) return st;
  const auto runtime = runtime_dir(data_dir);
  if (auto made = platform::make_dirs(runtime, 0700); !made.ok()) return made;
  auto st = runtime_stat(runtime);
  if (!st.ok()) return std::move(st).take_error();
  // Folders made by older versions could be entered by others.
  if ((st->st_mode & 07777) != 0700 && ::chmod(runtime.c_str(), 0700) != 0)
    return util::err(runtime.string() + ": " + platform::os_error_text(errno));
  return {};
}

// The read-only counterpart of check_own_folders: a missing folder or one open to others is an
// error here, not something to mend.
util::Status check_runtime_folder(const std::filesystem::path& data_dir) {
  if (auto st = data_folder_is_ours(data_dir); !st.ok()) return st;
  const auto runtime = runtime_dir(data_dir);
  auto st = runtime_stat(runtime);
  if (!st.ok()) return std::move(st).take_error();
  if ((st->st_mode & 077) != 0) return util::err("运行目录可被其他用户进入，拒绝使用: " + runtime.string());
  return {};
}

// False means no daemon is there; an error means something is there that must not be used.
util::Result<bool> daemon_socket_present(const std::filesystem::path& data_dir) {
  const auto sock = socket_path(data_dir);
  struct stat st {};
  if (::lstat(sock.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a folder, so no socket can exist there.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return util::err(sock.string() + ": " + platform::os_error_text(errno));
  }
  // The folder is checked only once something by the socket's name exists, so a machine where the
  // daemon never ran gives false and not an error.
  if (auto folder = check_runtime_folder(data_dir); !folder.ok()) return std::move(folder).take_error();
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return util::err("内核服务的套接字不是本用户独有的，拒绝连接: " + sock.string());
  return true;
}

// Files already gone are no problem, as unlink's result is ignored. The folder itself stays.
void remove_runtime_files(const std::filesystem::path& data_dir) {
  const auto dir = runtime_dir(data_dir);
  remove_quietly(dir / "daemon.sock");
  remove_quietly(dir / "daemon.token");
  remove_quietly(dir / "daemon.port");
}

}  // namespace zephlin::daemon

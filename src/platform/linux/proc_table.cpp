/*
 * Answers questions about running processes from the text files and links under /proc, and sends
 * signals. The lists walk the numeric folders with each_pid and build entries through read_entry,
 * which takes the executable link from its caller so that list_images can filter on the link
 * first. A process can end between two reads, so a missing file means "gone" and gives an empty
 * field or no entry. No state is kept between calls.
 */
#include "platform/linux/proc_table.hpp"

#include <cstdlib>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <optional>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <map>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "platform/os_calls.hpp"

namespace zephlin::platform {
namespace {

// The empty string is refused, so a true answer means there is at least one digit to convert.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The first values of "Key:\tvalue ..." lines of /proc/<pid>/status, read in one pass (the kernel
// builds the whole text on each open); empty for a key not found.
std::vector<std::string> status_fields(const std::string& pid, std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out(keys.size());
  std::vector<bool> found(keys.size());
  // Counts the keys still to find, so reading stops at the line that holds the last of them.
  std::size_t left = keys.size();
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; left && std::getline(in, line);) {
    std::size_t k = 0;
    for (std::string_view key : keys) {
      // The ':' right after the key keeps a key from matching a longer name that begins with it.
      // For "Uid:\t1000\t1000\t1000\t1000" the result is "1000", the first of the four ids, which
      // is the real one.
      if (!found[k] && line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
          line[key.size()] == ':') {
        auto start = line.find_first_not_of(" \t", key.size() + 1);
        if (start != std::string::npos) {
          auto end = line.find_first_of(" \t", start);
          out[k] = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        }
        found[k] = true;
        --left;
        break;
      }
      ++k;
    }
  }
  return out;
}

std::string status_field(const std::string& pid, std::string_view key) { return status_fields(pid, {key})[0]; }

// The kernel ends each argument with a zero byte, so splitting there keeps spaces and empty
// arguments intact. The result is empty for kernel threads, which have no command line.
std::vector<std::string> command_line(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(std::move(arg));
  return out;
}

// One process, or nothing when it is gone or a zombie. `exe`: its executable link, read already.
std::optional<ProcessEntry> read_entry(const std::string& pid, std::string exe, bool with_args) {
  auto fields = status_fields(pid, {"Uid", "State", "PPid"});
  const std::string& uid = fields[0];
  const std::string& state = fields[1];
  // Past this check `uid` holds text, which std::stoul needs: it throws on an empty string.
  if (uid.empty() || state == "Z") return std::nullopt;  // gone, or a zombie
  ProcessEntry e;
  e.pid = std::stoi(pid);
  e.uid = static_cast<uid_t>(std::stoul(uid));
  if (!fields[2].empty()) e.ppid = std::atoi(fields[2].c_str());
  e.exe = std::move(exe);
  std::ifstream comm("/proc/" + pid + "/comm");
  std::getline(comm, e.name);
  if (with_args) e.args = command_line(pid);
  return e;
}

std::string exe_link(const std::string& pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + pid + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts a long target without an error, so a full buffer counts
  // as cut and gives an empty string. The same goes for a link that cannot be read.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Calls `f` with each numeric folder name of /proc, as text. A pid may be gone by the time `f`
// opens its files.
template <class F>
void each_pid(F&& f) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* ent = ::readdir(d)) {
    std::string pid = ent->d_name;
    if (all_digits(pid)) f(pid);
  }
  ::closedir(d);
}

}  // namespace

// Leaves `args` unread; list_images, tree and entry do fill it.
std::vector<ProcessEntry> ProcTable::list() {
  std::vector<ProcessEntry> out;
  each_pid([&](const std::string& pid) {
    if (auto e = read_entry(pid, exe_link(pid), false)) out.push_back(std::move(*e));
  });
  return out;
}

std::vector<ProcessEntry> ProcTable::list_images(const std::function<bool(const std::string& exe)>& image_wanted) {
  std::vector<ProcessEntry> out;
  // The link alone rules out nearly every process; its status is read only for the rest.
  each_pid([&](const std::string& pid) {
    // Empty when the link cannot be read, so `image_wanted` must cope with an empty path.
    std::string exe = exe_link(pid);
    if (!image_wanted(exe)) return;
    if (auto e = read_entry(pid, std::move(exe), true)) out.push_back(std::move(*e));
  });
  return out;
}

std::vector<ProcessEntry> ProcTable::tree(int root) {
  // The parent of each process from its stat line ("pid (name) state ppid ..."; the name may hold
  // spaces and parentheses, so it is skipped to its last ')'): much less than its status text.
  std::multimap<int, int> children;
  each_pid([&](const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return;
    // For "42 (a) b) S 7 ..." the last ')' leaves " S 7 ...", which gives state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid) children.emplace(ppid, std::atoi(pid.c_str()));
  });
  std::vector<ProcessEntry> out;
  std::set<int> seen;
  // Walks down from the root with a stack, so a parent is handled before its children. A process
  // that has ended gives no entry, but the children recorded for it are still followed.
  std::vector<int> todo = {root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    // The parent links were read at different moments, and pids can be reused in between; visiting
    // a pid once keeps a loop in them from running forever.
    if (!seen.insert(pid).second) continue;
    if (auto e = entry(pid)) out.push_back(std::move(*e));
    auto [lo, hi] = children.equal_range(pid);
    for (auto it = lo; it != hi; ++it) todo.push_back(it->second);
  }
  return out;
}

std::optional<ProcessEntry> ProcTable::entry(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string id = std::to_string(pid);
  return read_entry(id, exe_link(id), true);
}

std::optional<std::uint64_t> ProcTable::private_bytes(int pid) {
  if (pid <= 0) return std::nullopt;
  std::string kb = status_field(std::to_string(pid), "RssAnon");
  // Also covers an absent field, which arrives as an empty string.
  if (!all_digits(kb)) return std::nullopt;
  // The kernel reports kB in units of 1024 bytes: "1234" gives 1263616.
  return std::stoull(kb) * 1024;
}

uid_t ProcTable::own_uid() { return getuid(); }

util::Status ProcTable::signal(int pid, int sig) {
  // kill gives 0 and negative numbers a wider meaning, such as the caller's whole process group,
  // so only a single process may be addressed.
  if (pid <= 0) return util::err("无效的进程号");
  if (::kill(pid, sig) != 0) return util::err(os_error_text(errno));
  return {};
}

// A zombie counts as not alive, although its pid still exists until the parent collects it.
bool ProcTable::alive(int pid) {
  if (pid <= 0) return false;
  std::string state = status_field(std::to_string(pid), "State");
  return !state.empty() && state != "Z";
}

// Root counts by its effective uid; otherwise the effective capability mask decides. A mask of
// 0x1000 has just bit 12 set, so shifting right by 12 leaves 1 and the answer is true.
bool process_is_elevated() {
  if (geteuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("CapEff:", 0) == 0) {
      unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> 12) & 1ULL;  // CAP_NET_ADMIN
    }
  return false;
}

}  // namespace zephlin::platform

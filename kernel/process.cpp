/*
 * Finds who holds a local TCP socket by two searches through /proc. The first goes through the TCP
 * tables for a row with the given address and port and takes its inode and owner uid. The second
 * walks the descriptor links of the numbered directories until one names that inode, then reads
 * that process's executable link. Since the uid comes from the table, a result can carry uid and
 * user while path stays empty, for example when the owner's fd directory cannot be opened.
 */
#include "kernel/process.hpp"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace zephlin::kernel {

namespace {

// /proc/net/tcp writes each 32-bit word of the address in host order as hex.
std::optional<IpAddr> parse_proc_addr(const std::string& hex) {
  IpAddr a;
  if (hex.size() == 8) {
    a.v4 = true;
    uint32_t w = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    std::memcpy(a.b.data(), &w, 4);
    return a;
  }
  if (hex.size() == 32) {
    a.v4 = false;
    for (int i = 0; i < 4; ++i) {
      uint32_t w = static_cast<uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
      std::memcpy(a.b.data() + i * 4, &w, 4);
    }
    // An IPv4 peer on an IPv6 socket is listed as ::ffff:a.b.c.d; folding it to plain IPv4 lets it
    // compare equal to an IPv4 address from the caller.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.b.data(), mapped, 12) == 0) {
      IpAddr v4;
      v4.v4 = true;
      std::memcpy(v4.b.data(), a.b.data() + 12, 4);
      return v4;
    }
    return a;
  }
  return std::nullopt;
}

std::optional<std::pair<unsigned long, uint32_t>> socket_inode(const IpAddr& ip, uint16_t port) {
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    // The first line holds the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, timer, retr;
      uint32_t uid = 0;
      std::string timeout;
      unsigned long inode = 0;
      ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      size_t colon = local.find(':');
      if (colon == std::string::npos) continue;
      uint16_t p = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      if (p != port) continue;
      auto a = parse_proc_addr(local.substr(0, colon));
      if (!a || !(*a == ip)) continue;
      // Inode 0 leaves nothing to look for among the descriptors, so such a row is passed over.
      if (inode != 0) return std::make_pair(inode, uid);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessInfo> find_process(const IpAddr& local, uint16_t local_port) {
  auto found = socket_inode(local, local_port);
  if (!found) return std::nullopt;
  ProcessInfo info;
  info.uid = found->second;
  passwd pw{}, *res = nullptr;
  char buf[1024];
  if (getpwuid_r(info.uid, &pw, buf, sizeof buf, &res) == 0 && res) info.user = pw.pw_name;
  std::string want = "socket:[" + std::to_string(found->first) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return info;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    bool hit = false;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // readlink does not end the text with a null; the size passed above leaves room for it.
      target[n] = 0;
      if (want == target) {
        hit = true;
        break;
      }
    }
    ::closedir(fds);
    if (hit) {
      char exe[4096];
      std::string exe_link = std::string("/proc/") + e->d_name + "/exe";
      ssize_t n = ::readlink(exe_link.c_str(), exe, sizeof exe - 1);
      if (n > 0) info.path.assign(exe, static_cast<size_t>(n));
      break;
    }
  }
  ::closedir(proc);
  return info;
}

}  // namespace zephlin::kernel

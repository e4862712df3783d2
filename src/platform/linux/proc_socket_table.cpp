/*
 * Finds which process listens on a TCP port and lists the addresses of the machine's interfaces.
 * The port is matched in the text of /proc/net/tcp, then /proc/net/tcp6, which yields a socket
 * inode; that inode is then sought among the descriptor links under /proc/<pid>/fd. Addresses come
 * from getifaddrs. Nothing is cached, and a failed read shows as an empty or absent answer, not as
 * an error.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <filesystem>
#include <sstream>

#include "platform/socket_table.hpp"
#include "platform/os_calls.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::platform {

// State 0A is TCP's LISTEN. The local column ends in the port in hexadecimal: "0100007F:1F90"
// matches port 8080, since 0x1F90 is 8080.
std::optional<std::uint64_t> listening_inode(const std::string& text, std::uint16_t port) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::vector<std::string> cols;
    for (std::string c; row >> c;) cols.push_back(c);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (cols.size() < 10 || cols[3] != "0A") continue;
    const auto colon = cols[1].rfind(':');
    if (colon == std::string::npos) continue;
    const auto p = util::text::parse_hex<unsigned>(std::string_view(cols[1]).substr(colon + 1));
    if (!p || *p != port) continue;
    const auto inode = util::text::parse_digits<std::uint64_t>(cols[9]);
    // Inode 0 could not lead to a descriptor link, so a later row may still answer.
    if (!inode || *inode == 0) continue;
    return inode;
  }
  return std::nullopt;
}

namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  auto text = read_file(p, nullptr);
  return text.ok() ? std::move(*text) : std::string();
}

// Compares the descriptor links with "socket:[N]". When several processes share the socket, the
// first one met is returned. A process whose fd folder cannot be opened is passed over, so a
// listener of another user may give no pid.
std::optional<std::uint32_t> owner_of(std::uint64_t inode) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename();
    const auto pid = util::text::parse_digits<std::uint32_t>(name);
    if (!pid) continue;
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      if (fs::read_symlink(fd.path(), lec).string() == target) return pid;
    }
  }
  return std::nullopt;
}

class ProcSocketTable final : public SocketTable {
 public:
  std::optional<std::uint32_t> listening_pid(std::uint16_t port) override {
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"})
      if (auto inode = listening_inode(slurp(file), port)) return owner_of(*inode);
    return std::nullopt;
  }
  std::vector<std::string> local_addresses() override {
    std::vector<std::string> out;
    for (auto& a : interface_addresses()) out.push_back(std::move(a.address));
    return out;
  }
  std::vector<InterfaceAddress> interface_addresses() override {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs gives a null address for an interface that has none.
      if (!a->ifa_addr) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      else if (a->ifa_addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
      else
        continue;
      out.push_back(InterfaceAddress{a->ifa_name ? a->ifa_name : "", buf});
    }
    // Names and addresses are copied into `out` by now, so the list can be freed.
    freeifaddrs(list);
    return out;
  }
  // No firewall tool is asked yet: the answer is "not applicable".
  std::optional<bool> firewall_allows(std::uint16_t) override { return std::nullopt; }
};
}  // namespace

std::unique_ptr<SocketTable> make_proc_socket_table() { return std::make_unique<ProcSocketTable>(); }

}  // namespace zephlin::platform

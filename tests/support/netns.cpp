/*
 * Creates network namespaces through the ip program, runs code or processes inside them and
 * records where their outgoing packets go. A thread or forked child enters a namespace by opening
 * its entry under /var/run/netns and calling setns, so the test's own thread stays where it was. A
 * capture opens its socket inside the namespace but reads it from an ordinary thread, sharing the
 * results under a mutex.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace zephlin::test {

// argv must hold at least the program, which is looked up in PATH. Output and error output arrive
// mixed in one text, and an end by signal also gives -1.
int run_command(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must be closed, or the read loop would never see end of file. Reading
  // to the end before waitpid keeps a child with much output from blocking on a full pipe.
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> netns_unavailable() {
  if (geteuid() != 0) return "network namespaces need root";
  if (!std::filesystem::exists("/dev/net/tun")) return "/dev/net/tun is missing";
  std::string out;
  if (run_command({"ip", "-V"}, &out) != 0) return "the ip program (iproute2) is missing";
  if (run_command({"setpriv", "--version"}, &out) != 0) return "the setpriv program (util-linux) is missing";
  return std::nullopt;
}

NetNs::NetNs(std::string name) : name_(std::move(name)) {
  std::string out;
  (void)run_command({"ip", "netns", "del", name_}, &out);  // a leftover of a killed run
  if (run_command({"ip", "netns", "add", name_}, &out) != 0) {
    error_ = "ip netns add " + name_ + ": " + out;
    return;
  }
  // Set only after the add succeeded, so the destructor deletes the namespace even if bringing lo
  // up fails next.
  made_ = true;
  if (!ip({"link", "set", "lo", "up"})) return;
}

NetNs::~NetNs() {
  if (made_) (void)run_command({"ip", "netns", "del", name_});
}

bool NetNs::ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  // Success leaves error_ untouched, so after one failed command ok() stays false whatever
  // follows.
  if (run_command(argv, &out) == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  error_ = cmd + ": " + out;
  return false;
}

// setns moves only the calling thread, hence the thread of its own. If entering fails, fn is not
// run and nothing is reported; callers must judge by what fn leaves behind. An exception leaving
// fn would terminate the program.
void NetNs::run_inside(const std::function<void()>& fn) const {
  std::thread t([&] {
    const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

std::vector<std::string> NetNs::exec(std::vector<std::string> argv) const {
  // An absolute path, because spawn() uses execve, which does not search PATH.
  std::vector<std::string> out{"/usr/sbin/ip", "netns", "exec", name_};
  if (!std::filesystem::exists(out[0])) out[0] = "/sbin/ip";
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int NetNs::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& tun_node) const {
  std::vector<std::pair<std::string, std::string>> binds;
  if (!tun_node.empty()) binds.emplace_back(tun_node, "/dev/net/tun");
  return spawn(argv, env, binds);
}

int NetNs::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::vector<std::pair<std::string, std::string>>& binds) const {
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited variables that env also sets are dropped, so an env entry for PATH replaces the
    // old one and does not stand beside it.
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Pointers are taken only once envs is complete, since growing the vector can move its strings.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit skips the exit handlers and stream buffers copied from the parent. Status 126 means
    // the setup failed, 127 that the program could not be executed.
    if (::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    // Private propagation keeps the mounts below from spreading to the machine's own mount tree.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(126);
    // The namespace's own interfaces under /sys, as "ip netns exec" shows them.
    (void)::umount2("/sys", MNT_DETACH);
    (void)::mount("sysfs", "/sys", "sysfs", 0, nullptr);
    for (const auto& [from, to] : binds)
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

namespace {
std::string address_text(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  return inet_ntop(family, bytes, text, sizeof text) ? std::string(text) : std::string();
}
}  // namespace

Capture::Capture(const NetNs& ns, const std::string& interface) {
  // A socket keeps the namespace it was created in, so the reader thread need not enter it.
  ns.run_inside([&] {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    if (at.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  });
  if (fd_ < 0) return;
  reader_ = std::thread([this] {
    unsigned char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The sizes are a 14-byte Ethernet header and the smallest IPv4 header; incoming packets are
      // skipped.
      if (n < 14 + 20 || from.sll_pkttype != PACKET_OUTGOING) continue;
      const unsigned type = (buf[12] << 8) | buf[13];
      const unsigned char* ip = buf + 14;
      std::string dst;
      unsigned proto = 0;
      const unsigned char* l4 = nullptr;
      if (type == ETH_P_IP) {
        dst = address_text(AF_INET, ip + 16);
        proto = ip[9];
        // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes,
        // so options are stepped over.
        l4 = ip + (ip[0] & 0x0f) * 4;
      } else if (type == ETH_P_IPV6 && n >= 14 + 40) {
        dst = address_text(AF_INET6, ip + 24);
        proto = ip[6];
        l4 = ip + 40;
      } else {
        continue;
      }
      std::lock_guard<std::mutex> g(m_);
      dst_.insert(dst);
      // 6 is TCP and 17 UDP. Both keep the destination port in bytes 2 and 3, so four bytes must
      // be present; 0x01 0xBB gives 443. Other protocols leave only their address.
      if ((proto == 6 || proto == 17) && l4 + 4 <= buf + n) {
        const unsigned port = (l4[2] << 8) | l4[3];
        endpoints_.insert((type == ETH_P_IP ? dst : "[" + dst + "]") + ":" + std::to_string(port));
      }
    }
  });
}

Capture::~Capture() {
  // The reader must have ended before its descriptor is closed.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::set<std::string> Capture::destinations() {
  std::lock_guard<std::mutex> g(m_);
  return dst_;
}

std::set<std::string> Capture::endpoints() {
  std::lock_guard<std::mutex> g(m_);
  return endpoints_;
}

}  // namespace zephlin::test

/*
 * Reads, sets and reverts the DNS servers of one network interface by running resolvectl, and
 * finds the interface of the IPv4 default route in /proc/net/route. The commands are argument
 * lists handed to the process runner, each with a limit of ten seconds. Interface names are
 * checked before they enter a command or a path. A run that fails is an error result, while set()
 * and revert() pass a nonzero exit code on as a value.
 */
#include "platform/linux/resolvectl_dns.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process_runner.hpp"

namespace zephlin::platform {

// The kernel's limit is 15 characters plus the terminator. A leading '-' is refused because
// resolvectl would take the name for an option.
bool valid_interface_name(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

// Returns the interface of the default route with the lowest metric, or nothing when no usable row
// exists. With metrics 600 and 100 the row with 100 wins; on a tie the earlier row stays.
std::optional<std::string> default_route_interface(std::string_view text) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; numbers in hexadecimal.
  constexpr unsigned long kRouteUp = 0x1;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the header
  std::optional<std::string> best;
  unsigned long best_metric = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // A default route has destination and mask both zero; the zero mask is what makes it match any
    // address.
    if (dest != "00000000" || mask != "00000000" || !valid_interface_name(iface)) continue;
    unsigned long fl = 0, m = 0;
    try {
      fl = std::stoul(flags, nullptr, 16);
      m = std::stoul(metric, nullptr, 10);
    } catch (...) {
      // A row whose numbers do not parse is skipped, so it cannot spoil the search.
      continue;
    }
    if (!(fl & kRouteUp)) continue;
    if (!best || m < best_metric) {
      best = iface;
      best_metric = m;
    }
  }
  return best;
}

ResolvectlDns::ResolvectlDns(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

// Unlike set() and revert(), a nonzero exit code becomes an error here, since there is no list to
// return.
util::Result<std::vector<std::string>> ResolvectlDns::read(const std::string& iface) {
  if (!valid_interface_name(iface)) return util::err("无效的网络接口名: " + iface);
  RunOptions o;
  o.timeout = std::chrono::seconds(10);
  auto out = runner_->run({"resolvectl", "dns", iface}, o);
  if (!out.ok()) return std::move(out).take_error();
  if (out->exit_code != 0) return util::err("resolvectl dns " + iface + ": " + out->stderr);
  // "Link 2 (eth0): 10.0.0.1 10.0.0.2"
  std::vector<std::string> servers;
  auto colon = out->stdout.find("): ");
  // Without the "): " mark the answer is an empty list, not an error.
  if (colon == std::string::npos) return servers;
  std::istringstream words(out->stdout.substr(colon + 3));
  for (std::string w; words >> w;) servers.push_back(w);
  return servers;
}

// The result holds resolvectl's exit code, so the caller must check for 0 as well as for ok().
util::Result<int> ResolvectlDns::set(const std::string& iface, const std::vector<std::string>& servers) {
  if (!valid_interface_name(iface)) return util::err("无效的网络接口名: " + iface);
  std::vector<std::string> argv = {"resolvectl", "dns", iface};
  for (const auto& s : servers) {
    // A server that starts with '-' would be read as an option.
    if (s.empty() || s[0] == '-') return util::err("无效的 DNS 服务器: " + s);
    argv.push_back(s);
  }
  RunOptions o;
  o.timeout = std::chrono::seconds(10);
  auto out = runner_->run(argv, o);
  if (!out.ok()) return std::move(out).take_error();
  return out->exit_code;
}

util::Result<int> ResolvectlDns::revert(const std::string& iface) {
  if (!valid_interface_name(iface)) return util::err("无效的网络接口名: " + iface);
  RunOptions o;
  o.timeout = std::chrono::seconds(10);
  auto out = runner_->run({"resolvectl", "revert", iface}, o);
  if (!out.ok()) return std::move(out).take_error();
  return out->exit_code;
}

// An unreadable route table gives the same answer as one without a default route.
std::optional<std::string> ResolvectlDns::default_interface() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return default_route_interface(text.str());
}

bool ResolvectlDns::interface_exists(const std::string& iface) {
  if (!valid_interface_name(iface)) return false;
  std::error_code ec;
  // The kernel keeps an entry here for each interface; with `ec`, a failed lookup gives false
  // instead of throwing.
  return std::filesystem::exists(std::filesystem::path("/sys/class/net") / iface, ec);
}

}  // namespace zephlin::platform

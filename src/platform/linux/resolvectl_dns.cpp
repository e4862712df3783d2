#include "platform/linux/resolvectl_dns.hpp"

#include <sstream>

#include "platform/process_runner.hpp"

namespace zephlin::platform {

bool valid_interface_name(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-'))
      return false;
  return true;
}

ResolvectlDns::ResolvectlDns(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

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
  if (colon == std::string::npos) return servers;
  std::istringstream words(out->stdout.substr(colon + 3));
  for (std::string w; words >> w;) servers.push_back(w);
  return servers;
}

util::Result<int> ResolvectlDns::set(const std::string& iface, const std::vector<std::string>& servers) {
  if (!valid_interface_name(iface)) return util::err("无效的网络接口名: " + iface);
  std::vector<std::string> argv = {"resolvectl", "dns", iface};
  for (const auto& s : servers) {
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

}  // namespace zephlin::platform

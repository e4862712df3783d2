/*
 * Keeps the proxy settings, DNS servers, process list and requested waits in memory, each fake
 * behind its own mutex. Calls that change something are logged first, then checked against the
 * failure the test set, and only then applied, so a failed call shows up in the log but leaves the
 * state as it was. Tests seed the state through setters and read back copies of state and log.
 */
#include "support/fake_system.hpp"

#include <algorithm>
#include <csignal>

namespace zephlin::test {

util::Result<util::Json> FakeSystemProxy::read() {
  std::lock_guard<std::mutex> g(m_);
  calls_.push_back("read");
  if (fail_read) return util::err(*fail_read);
  return current_;
}

// Shares fail_read with read() but adds nothing to the call log, so polling the state doesn't
// disturb a test's expected calls.
util::Result<platform::SystemProxyState> FakeSystemProxy::state() {
  std::lock_guard<std::mutex> g(m_);
  if (fail_read) return util::err(*fail_read);
  platform::SystemProxyState s;
  s.enabled = current_.value("mode", "") == "'manual'";
  if (current_.contains("host") && current_.contains("port"))
    s.server = current_["host"].get<std::string>() + ":" + current_["port"].dump();
  return s;
}

util::Status FakeSystemProxy::apply(const std::string& host, std::uint16_t port) {
  std::lock_guard<std::mutex> g(m_);
  calls_.push_back("apply " + host + ":" + std::to_string(port));
  if (fail_apply) return util::err(*fail_apply);
  // Replaces the whole object, so keys such as ignore-hosts are gone until restore() puts back
  // what read() returned earlier.
  current_ = util::Json{{"mode", "'manual'"}, {"host", host}, {"port", port}};
  return {};
}

util::Status FakeSystemProxy::restore(const util::Json& saved) {
  std::lock_guard<std::mutex> g(m_);
  calls_.push_back("restore");
  if (fail_restore) return util::err(*fail_restore);
  current_ = saved;
  return {};
}

util::Json FakeSystemProxy::current() {
  std::lock_guard<std::mutex> g(m_);
  return current_;
}
void FakeSystemProxy::set_current(util::Json values) {
  std::lock_guard<std::mutex> g(m_);
  current_ = std::move(values);
}
std::vector<std::string> FakeSystemProxy::calls() {
  std::lock_guard<std::mutex> g(m_);
  return calls_;
}

util::Result<std::vector<std::string>> FakeDnsSwitch::read(const std::string& iface) {
  std::lock_guard<std::mutex> g(m_);
  calls_.push_back("read " + iface);
  if (fail) return util::err(*fail);
  auto it = servers_.find(iface);
  return it == servers_.end() ? std::vector<std::string>{} : it->second;
}

util::Result<int> FakeDnsSwitch::set(const std::string& iface, const std::vector<std::string>& servers) {
  std::lock_guard<std::mutex> g(m_);
  std::string c = "set " + iface;
  for (const auto& s : servers) c += " " + s;
  calls_.push_back(c);
  if (fail) return util::err(*fail);
  // A nonzero exit_code is still a successful Result, carrying the code, but the servers stay
  // unchanged. An error Result comes only from fail.
  if (exit_code == 0) servers_[iface] = servers;
  return exit_code;
}

util::Result<int> FakeDnsSwitch::revert(const std::string& iface) {
  std::lock_guard<std::mutex> g(m_);
  calls_.push_back("revert " + iface);
  if (fail) return util::err(*fail);
  // Erasing the entry, rather than storing an empty list, makes the interface unlisted again, so
  // servers() no longer shows it.
  if (exit_code == 0) servers_.erase(iface);
  return exit_code;
}

std::map<std::string, std::vector<std::string>> FakeDnsSwitch::servers() {
  std::lock_guard<std::mutex> g(m_);
  return servers_;
}
void FakeDnsSwitch::set_servers(const std::string& iface, std::vector<std::string> servers) {
  std::lock_guard<std::mutex> g(m_);
  servers_[iface] = std::move(servers);
}
std::vector<std::string> FakeDnsSwitch::calls() {
  std::lock_guard<std::mutex> g(m_);
  return calls_;
}

std::vector<platform::ProcessEntry> FakeProcessTable::list() {
  std::lock_guard<std::mutex> g(m_);
  return procs_;
}

util::Status FakeProcessTable::signal(int pid, int sig) {
  std::lock_guard<std::mutex> g(m_);
  // Recorded before the lookup, so a signal sent to a pid that is already gone is visible too.
  signals_.emplace_back(pid, sig);
  auto it = std::find_if(procs_.begin(), procs_.end(), [&](const auto& p) { return p.pid == pid; });
  if (it == procs_.end()) return util::err("No such process (os error 3)");
  // Other signals, 0 included, succeed and leave the process in the list, so alive() keeps
  // answering true.
  if (sig == SIGKILL || sig == SIGTERM) procs_.erase(it);
  return {};
}

bool FakeProcessTable::alive(int pid) {
  std::lock_guard<std::mutex> g(m_);
  return std::any_of(procs_.begin(), procs_.end(), [&](const auto& p) { return p.pid == pid; });
}

void FakeProcessTable::add(platform::ProcessEntry e) {
  std::lock_guard<std::mutex> g(m_);
  procs_.push_back(std::move(e));
}
std::vector<std::pair<int, int>> FakeProcessTable::signals() {
  std::lock_guard<std::mutex> g(m_);
  return signals_;
}

void FakeSleeper::sleep(std::chrono::milliseconds d) {
  {
    std::lock_guard<std::mutex> g(m_);
    waits_.push_back(d.count());
  }
  // The mutex isn't recursive: with the lock still held, a callback that calls waits() would
  // deadlock.
  if (on_sleep) on_sleep(d.count());
}
std::vector<long long> FakeSleeper::waits() {
  std::lock_guard<std::mutex> g(m_);
  return waits_;
}

}  // namespace zephlin::test

#pragma once
// Stand-ins for the system proxy, per-interface DNS, the process table and the sleeper: each keeps
// the "system" in memory, records every call and can be told to fail.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dns_switch.hpp"
#include "platform/process_table.hpp"
#include "platform/system_proxy.hpp"
#include "util/sleeper.hpp"

namespace zephlin::test {

class FakeSystemProxy final : public platform::SystemProxy {
 public:
  util::Result<util::Json> read() override;
  // "mode" 'manual' is enabled; the server is "host:port".
  util::Result<platform::SystemProxyState> state() override;
  util::Status apply(const std::string& host, std::uint16_t port) override;
  util::Status restore(const util::Json& saved) override;

  util::Json current();
  void set_current(util::Json values);
  std::vector<std::string> calls();
  std::optional<std::string> fail_read, fail_apply, fail_restore;

 private:
  std::mutex m_;
  util::Json current_ = util::Json{{"mode", "'none'"}, {"ignore-hosts", "['localhost']"}};
  std::vector<std::string> calls_;
};

class FakeDnsSwitch final : public platform::DnsSwitch {
 public:
  util::Result<std::vector<std::string>> read(const std::string& iface) override;
  util::Result<int> set(const std::string& iface, const std::vector<std::string>& servers) override;
  util::Result<int> revert(const std::string& iface) override;
  std::optional<std::string> default_interface() override { return default_iface; }
  // Every name exists unless `interfaces` lists them.
  bool interface_exists(const std::string& iface) override {
    return !interfaces || std::find(interfaces->begin(), interfaces->end(), iface) != interfaces->end();
  }
  std::optional<std::string> default_iface = std::string("eth0");
  std::optional<std::vector<std::string>> interfaces;

  // Servers per interface; an interface that is not listed follows its network (empty).
  std::map<std::string, std::vector<std::string>> servers();
  void set_servers(const std::string& iface, std::vector<std::string> servers);
  std::vector<std::string> calls();
  int exit_code = 0;
  std::optional<std::string> fail;

 private:
  std::mutex m_;
  std::map<std::string, std::vector<std::string>> servers_;
  std::vector<std::string> calls_;
};

class FakeProcessTable final : public platform::ProcessTable {
 public:
  std::vector<platform::ProcessEntry> list() override;
  uid_t own_uid() override { return own; }
  int own_pid() override { return self_pid; }
  std::optional<std::uint64_t> private_bytes(int pid) override {
    std::lock_guard<std::mutex> g(m_);
    auto it = memory.find(pid);
    if (it == memory.end()) return std::nullopt;
    return it->second;
  }
  util::Status signal(int pid, int sig) override;
  bool alive(int pid) override;

  void add(platform::ProcessEntry e);
  std::vector<std::pair<int, int>> signals();  // (pid, signal)
  uid_t own = 1000;
  int self_pid = 1;
  std::map<int, std::uint64_t> memory;  // private bytes by pid

 private:
  std::mutex m_;
  std::vector<platform::ProcessEntry> procs_;
  std::vector<std::pair<int, int>> signals_;
};

// Waits nothing; keeps each requested wait.
class FakeSleeper final : public util::Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override;
  std::vector<long long> waits();  // milliseconds, in order
  // Runs at each wait (outside the lock), so a test can end a child "during" a fixed wait.
  std::function<void(long long ms)> on_sleep;

 private:
  std::mutex m_;
  std::vector<long long> waits_;
};

}  // namespace zephlin::test

/*
 * Changes the system proxy and DNS and puts back what was there, using one JSON record in the
 * runtime folder. A change first saves the value found, under "proxy" or under "dns" and the
 * interface name; clearing restores from that entry and then drops it. The public methods that use
 * the record hold `m_` across load, system call and save, while load and save rely on the caller
 * holding it. restore_all runs both kinds of clearing for whatever the record names.
 */
#include "core/kernel/connection/system_switch.hpp"

#include "platform/dns_switch.hpp"
#include "platform/http_client.hpp"
#include "platform/os_calls.hpp"
#include "platform/system_proxy.hpp"
#include "util/store_file.hpp"

namespace zephlin::connection {

// Measures labels with a running counter that each dot resets. "a.b-c" passes; "a..b", "-a",
// "a-.b" and "a." fail.
bool valid_proxy_host(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  // Address text skips the label rules, which would refuse the colons of IPv6; a bracketed form is
  // turned down.
  if (platform::classify_address_text(host) != platform::AddressClass::not_an_address) return host.front() != '[';
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      // An empty label is caught first, so `i` is at least 1 when the character before the dot is
      // read.
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !(c == '-' && label > 0)) return false;
    if (++label > 63) return false;
  }
  // The last label has no dot after it, so its checks are repeated here.
  return label > 0 && host.back() != '-';
}

SystemSwitch::SystemSwitch(std::shared_ptr<platform::SystemProxy> proxy, std::shared_ptr<platform::DnsSwitch> dns,
                           std::filesystem::path runtime_dir)
    : proxy_(std::move(proxy)), dns_(std::move(dns)), runtime_dir_(std::move(runtime_dir)) {}

// A missing, unreadable or malformed record comes back as an empty object, so callers can test for
// keys without handling an error.
util::Json SystemSwitch::load() {
  if (runtime_dir_.empty()) return util::Json::object();
  bool missing = false;
  auto text = platform::read_file(record_path(), &missing);
  if (!text.ok() || missing) return util::Json::object();
  auto j = util::parse_json(*text);
  if (!j.ok() || !j->is_object()) return util::Json::object();
  return *j;
}

util::Status SystemSwitch::save(const util::Json& record) {
  if (runtime_dir_.empty()) return util::err("运行目录未知，无法记录系统设置");
  std::error_code ec;
  // An empty record means nothing is left to restore; the file goes, because has_record and the
  // next load judge by its content.
  if (record.empty()) {
    std::filesystem::remove(record_path(), ec);
    return {};
  }
  if (auto made = util::store_file::make_private_folder(runtime_dir_); !made.ok()) return made;
  return util::store_file::write(record_path(), util::dump_pretty(record));
}

// Only the first change records the old value. If the desktop had proxy A and this is called with
// port 7000 and then 7001, the record still holds A, and clearing returns to A.
util::Result<std::string> SystemSwitch::apply_system_proxy(const std::string& host, std::uint16_t port) {
  if (!valid_proxy_host(host)) return util::err("无效的代理主机: " + host);
  std::lock_guard<std::mutex> g(m_);
  util::Json rec = load();
  if (!rec.contains("proxy")) {
    // Record what was there before the first change, so a crash cannot lose it.
    auto found = proxy_->read();
    if (!found.ok()) return std::move(found).take_error();
    rec["proxy"] = *found;
    // Saved before the setting is touched: if the save fails, the proxy stays as it was.
    if (auto st = save(rec); !st.ok()) return std::move(st).take_error();
  }
  if (auto st = proxy_->apply(host, port); !st.ok()) return std::move(st).take_error();
  return std::string(kProxyApplied);
}

util::Result<std::string> SystemSwitch::clear_system_proxy() {
  std::lock_guard<std::mutex> g(m_);
  util::Json rec = load();
  if (!rec.contains("proxy")) return std::string(kProxyCleared);  // nothing of ours to undo
  if (auto st = proxy_->restore(rec["proxy"]); !st.ok()) return std::move(st).take_error();
  // Dropped only after the restore worked, so a failed restore keeps the old value for another
  // try.
  rec.erase("proxy");
  if (auto st = save(rec); !st.ok()) return std::move(st).take_error();
  return std::string(kProxyCleared);
}

// The name's form is checked before the interface is looked up. Without a DNS switch only the form
// is judged.
std::optional<std::string> SystemSwitch::dns_interface_problem(const std::string& service) {
  if (!platform::valid_interface_name(service)) return "无效的网络接口名: " + service;
  if (dns_ && !dns_->interface_exists(service))
    return "网络接口 " + service + " 不存在：请把「DNS 切换的网络接口」设为本机的网络接口名，或留空以使用默认路由的接口";
  return std::nullopt;
}

// Works as apply_system_proxy does, but keeps one old value per interface, so switching a second
// interface leaves the first one's record alone.
util::Result<std::string> SystemSwitch::configure_dns(const std::string& server, const std::string& service) {
  if (platform::classify_address_text(server) == platform::AddressClass::not_an_address || server.front() == '[')
    return util::err("无效的 DNS 服务器: " + server);
  if (auto why = dns_interface_problem(service)) return util::err(*why);
  std::lock_guard<std::mutex> g(m_);
  util::Json rec = load();
  // Replaces a "dns" entry of the wrong type, since the lines below index it by interface name.
  if (!rec.contains("dns") || !rec["dns"].is_object()) rec["dns"] = util::Json::object();
  if (!rec["dns"].contains(service)) {
    auto found = dns_->read(service);
    if (!found.ok()) return std::move(found).take_error();
    rec["dns"][service] = *found;
    if (auto st = save(rec); !st.ok()) return std::move(st).take_error();
  }
  auto code = dns_->set(service, {server});
  if (!code.ok()) return std::move(code).take_error();
  // Two failures are told apart: the call itself failing, above, and a call that ran but returned
  // a non-zero code.
  if (*code != 0) return util::err("设置 Linux DNS 失败");
  return std::string(kDnsApplied);
}

util::Result<std::string> SystemSwitch::clear_dns(const std::string& service) {
  std::lock_guard<std::mutex> g(m_);
  util::Json rec = load();
  if (!rec.contains("dns") || !rec["dns"].is_object() || !rec["dns"].contains(service))
    return std::string(kDnsCleared);  // this interface was never changed by us
  std::vector<std::string> servers;
  for (const auto& s : rec["dns"][service])
    if (s.is_string()) servers.push_back(s);
  // An empty recorded list means the interface had no servers of its own, so its setting is
  // reverted instead of being set to an empty list.
  auto code = servers.empty() ? dns_->revert(service) : dns_->set(service, servers);
  if (!code.ok()) return std::move(code).take_error();
  if (*code != 0) return util::err("恢复 Linux DNS 失败");
  rec["dns"].erase(service);
  // Removing the emptied "dns" object lets save see an empty record and delete the file.
  if (rec["dns"].empty()) rec.erase("dns");
  if (auto st = save(rec); !st.ok()) return std::move(st).take_error();
  return std::string(kDnsCleared);
}

std::optional<std::string> SystemSwitch::default_dns_interface() {
  return dns_ ? dns_->default_interface() : std::nullopt;
}

bool SystemSwitch::has_record() {
  std::lock_guard<std::mutex> g(m_);
  return !load().empty();
}

// Tries every restore even after one fails, and reports the first error. Entries that failed stay
// in the record.
util::Status SystemSwitch::restore_all() {
  std::vector<std::string> services;
  {
    // The names are copied and the lock released before the clearing calls, which take `m_`
    // themselves; std::mutex is not recursive, so holding it would deadlock.
    std::lock_guard<std::mutex> g(m_);
    util::Json rec = load();
    if (rec.contains("dns") && rec["dns"].is_object())
      for (auto it = rec["dns"].begin(); it != rec["dns"].end(); ++it) services.push_back(it.key());
  }
  std::string first;
  if (auto r = clear_system_proxy(); !r.ok()) first = r.error();
  for (const auto& s : services)
    if (auto r = clear_dns(s); !r.ok() && first.empty()) first = r.error();
  if (!first.empty()) return util::err(first);
  return {};
}

util::Result<platform::SystemProxyState> SystemSwitch::proxy_state() {
  if (!proxy_) return util::err(platform::kNoSystemProxy);
  return proxy_->state();
}

}  // namespace zephlin::connection

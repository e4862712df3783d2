/*
 * Serves single and batch operations from the same `entries` map under one mutex, so a value
 * written by apply() is visible to get() and the reverse. Call counters go up before the failure
 * check, so failed calls count as well, except that apply() counts its individual entries only
 * once it carries them out.
 */
#include "support/fake_secret_backend.hpp"

namespace zephlin::test {

util::Result<std::optional<std::string>> FakeSecretBackend::get(const std::string& account) {
  ++get_calls;
  std::lock_guard<std::mutex> g(m_);
  if (fail_get) return util::err(*fail_get);
  auto it = entries.find(account);
  // An unknown account is a success holding an empty optional, which keeps it distinct from a
  // failed read.
  if (it == entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

util::Status FakeSecretBackend::set(const std::string& account, const std::string& value) {
  ++set_calls;
  std::lock_guard<std::mutex> g(m_);
  if (fail_set) return util::err(*fail_set);
  entries[account] = value;
  return util::Status::success();
}

util::Status FakeSecretBackend::remove(const std::string& account) {
  ++remove_calls;
  std::lock_guard<std::mutex> g(m_);
  if (fail_delete) return util::err(*fail_delete);
  entries.erase(account);
  return util::Status::success();
}

util::Result<platform::SecretMap> FakeSecretBackend::get_many(const std::vector<std::string>& accounts) {
  ++batch_reads;
  std::lock_guard<std::mutex> g(m_);
  if (fail_get) return util::err(*fail_get);
  platform::SecretMap out;
  for (const auto& a : accounts)
    if (auto it = entries.find(a); it != entries.end()) out.emplace(a, it->second);
  return out;
}

util::Result<platform::SecretMap> FakeSecretBackend::load_all() {
  ++batch_reads;
  ++listings;
  std::lock_guard<std::mutex> g(m_);
  if (fail_get) return util::err(*fail_get);
  return platform::SecretMap(entries);
}

util::Status FakeSecretBackend::apply(const platform::SecretChanges& changes) {
  ++batch_writes;
  std::lock_guard<std::mutex> g(m_);
  // Both failures are checked before the first change, so a batch applies whole or not at all. A
  // batch with only removals ignores fail_set.
  if (!changes.set.empty() && fail_set) return util::err(*fail_set);
  if (!changes.remove.empty() && fail_delete) return util::err(*fail_delete);
  for (const auto& [k, v] : changes.set) {
    ++set_calls;
    entries[k] = v;
  }
  // Removals come after sets, so an account named in both ends up absent.
  for (const auto& a : changes.remove) {
    ++remove_calls;
    entries.erase(a);
  }
  return util::Status::success();
}

}  // namespace zephlin::test

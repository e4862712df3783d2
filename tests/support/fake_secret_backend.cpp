#include "support/fake_secret_backend.hpp"

namespace zephlin::test {

util::Result<std::optional<std::string>> FakeSecretBackend::get(const std::string& account) {
  ++get_calls;
  std::lock_guard<std::mutex> g(m_);
  if (fail_get) return util::err(*fail_get);
  auto it = entries.find(account);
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

}  // namespace zephlin::test

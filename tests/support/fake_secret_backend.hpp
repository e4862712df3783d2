#pragma once
// An in-memory credential store that counts its calls and fails on request.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_backend.hpp"

namespace zephlin::test {

class FakeSecretBackend final : public platform::SecretBackend {
 public:
  util::Result<std::optional<std::string>> get(const std::string& account) override;
  util::Status set(const std::string& account, const std::string& value) override;
  util::Status remove(const std::string& account) override;
  // Batch forms: one call each, counted apart; a failing get, set or delete fails them too.
  util::Result<platform::SecretMap> get_many(const std::vector<std::string>& accounts) override;
  util::Result<platform::SecretMap> load_all() override;
  util::Status apply(const platform::SecretChanges& changes) override;

  // Set before use: the operation then fails with this text and changes nothing.
  std::optional<std::string> fail_get;
  std::optional<std::string> fail_set;
  std::optional<std::string> fail_delete;

  std::atomic<int> get_calls{0};
  std::atomic<int> set_calls{0};
  std::atomic<int> remove_calls{0};
  std::atomic<int> batch_reads{0};   // get_many and load_all
  std::atomic<int> listings{0};      // load_all alone
  std::atomic<int> batch_writes{0};  // apply (its entries count in set_calls and remove_calls too)

  // The stored entries; read or seed them while no other thread is using the fake.
  std::map<std::string, std::string> entries;

 private:
  std::mutex m_;
};

}  // namespace zephlin::test

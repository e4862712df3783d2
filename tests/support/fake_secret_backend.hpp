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

  // Set before use: the operation then fails with this text and changes nothing.
  std::optional<std::string> fail_get;
  std::optional<std::string> fail_set;
  std::optional<std::string> fail_delete;

  std::atomic<int> get_calls{0};
  std::atomic<int> set_calls{0};
  std::atomic<int> remove_calls{0};

  // The stored entries; read or seed them while no other thread is using the fake.
  std::map<std::string, std::string> entries;

 private:
  std::mutex m_;
};

}  // namespace zephlin::test

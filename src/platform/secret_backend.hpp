#pragma once
// Where secrets live: the desktop's Secret Service, or an owner-only file when none answers.
// Error texts are the store's own descriptions; callers add their prefixes and limits.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zephlin::platform {

// Every entry of the program is filed under this service name.
inline constexpr const char* kSecretServiceName = "cloud.zephlin.desktop";

inline constexpr const char* kSecureStorageFailure = "Platform secure storage failure: ";
inline constexpr const char* kSecureStorageNoAccess = "Couldn't access platform secure storage: ";
inline constexpr const char* kSecretNotUtf8 = "Data is not UTF-8 encoded";
// What load_all of a store that cannot list its entries says.
inline constexpr const char* kCannotList = "Platform secure storage failure: this store cannot list its entries";

// Account -> value.
using SecretMap = std::map<std::string, std::string>;

// A set of changes written at once: entries to store, then accounts to remove.
struct SecretChanges {
  SecretMap set;
  std::vector<std::string> remove;
  bool empty() const { return set.empty() && remove.empty(); }
};

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // nullopt: no entry.
  virtual util::Result<std::optional<std::string>> get(const std::string& account) = 0;
  virtual util::Status set(const std::string& account, const std::string& value) = 0;
  // Removing a missing entry succeeds.
  virtual util::Status remove(const std::string& account) = 0;

  // The entries of these accounts that exist, read at once (fails as a whole). The default asks
  // one by one.
  virtual util::Result<SecretMap> get_many(const std::vector<std::string>& accounts);
  // Every entry of the program, for sweeping entries no store refers to any more. The default
  // cannot list and fails.
  virtual util::Result<SecretMap> load_all();
  // Writes the changes at once where the store can; the default writes one by one and stops at the
  // first failure.
  virtual util::Status apply(const SecretChanges& changes);
};

}  // namespace zephlin::platform

/*
 * Gives callers one lasting secret, taken from the backend or made and stored on first use.
 */
#include "core/state/secret_store/clash_secret.hpp"

#include <algorithm>
#include <mutex>

#include "core/state/secret_store/secret_store.hpp"
#include "util/ids.hpp"

namespace zephlin::secret_store {

util::Result<std::string> clash_api_secret(platform::SecretBackend& backend, util::IdSource& ids) {
  // Two first users at once must not store two different values.
  static std::mutex making;
  std::lock_guard lock(making);
  auto found = get_entry(backend, kClashApiSecretAccount);
  // A failed lookup must not pass for a missing entry, or a fresh value could replace the stored
  // one.
  if (!found.ok()) return util::err(found.error());
  if (found.value() && !found.value()->empty()) return *found.value();
  std::string fresh = ids.uuid();
  // A 36-character UUID leaves 32 characters once its four hyphens are gone.
  fresh.erase(std::remove(fresh.begin(), fresh.end(), '-'), fresh.end());
  auto stored = set_entry(backend, kClashApiSecretAccount, fresh);
  if (!stored.ok()) return util::err(stored.error());
  return fresh;
}

}  // namespace zephlin::secret_store

/*
 * Fallbacks for a store that offers only single-entry calls: get_many and apply loop over get, set
 * and remove, while load_all reports an error.
 */
#include "platform/secret_backend.hpp"

namespace zephlin::platform {

// ---- Defaults ---------------------------------------------------------------------------------

util::Result<SecretMap> SecretBackend::get_many(const std::vector<std::string>& accounts) {
  SecretMap out;
  for (const auto& a : accounts) {
    if (out.count(a)) continue;
    auto r = get(a);
    if (!r) return std::move(r).take_error();
    if (*r) out.emplace(a, std::move(**r));
  }
  return out;
}

util::Result<SecretMap> SecretBackend::load_all() {
  return util::err(kCannotList);
}

util::Status SecretBackend::apply(const SecretChanges& changes) {
  for (const auto& [k, v] : changes.set)
    if (auto s = set(k, v); !s) return s;
  // Removals follow all the sets, so an account named in both ends up removed.
  for (const auto& a : changes.remove)
    if (auto s = remove(a); !s) return s;
  return util::Status::success();
}

}  // namespace zephlin::platform

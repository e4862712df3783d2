#pragma once
// The kernel's Clash API secret: one random value made once and kept in the credential store, written
// into every generated configuration and sent as a Bearer token by every API client. It never changes
// between generations, so an unchanged configuration still compares equal.
#include <string>

#include "util/result.hpp"

namespace zephlin::platform {
class SecretBackend;
}
namespace zephlin::util {
class IdSource;
}

namespace zephlin::secret_store {

inline constexpr const char* kClashApiSecretAccount = "settings:clashApiSecret";

// The stored secret, made from `ids` and stored on first use. Fails when the credential store cannot
// be read or written: a secret that is not kept would change on every generation.
util::Result<std::string> clash_api_secret(platform::SecretBackend& backend, util::IdSource& ids);

}  // namespace zephlin::secret_store

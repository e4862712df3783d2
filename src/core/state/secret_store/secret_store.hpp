#pragma once
// Secret references: a store file holds "secret:<account>" where the value lives in the credential store.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin::platform {
class SecretBackend;
}
namespace zephlin::util {
class Logger;
}

namespace zephlin::secret_store {

inline constexpr std::string_view kRefPrefix = "secret:";

bool is_ref(std::string_view value);
// "secret:" followed by the account.
std::string make_ref(std::string_view account);

// Why an entry with this account and value cannot be stored (the credential store's limits, the same
// on every platform), or nothing. Texts as set_entry gives them.
std::optional<std::string> entry_problem(const std::string& account, const std::string& value);
// The longest account the credential store takes.
inline constexpr std::size_t kMaxAccount = 513;

// Entry operations with the credential store's limits and the program's error prefixes.
util::Result<std::optional<std::string>> get_entry(platform::SecretBackend& backend, const std::string& account);
util::Status set_entry(platform::SecretBackend& backend, const std::string& account, const std::string& value);
util::Status delete_entry(platform::SecretBackend& backend, const std::string& account);
// For entries no store file names any more, where no answer waits on them: each removed, or a
// warning naming the account that stays and why.
void delete_unnamed(platform::SecretBackend& backend, const std::vector<std::string>& accounts, util::Logger& log);

// The plain value behind a reference (none when the entry is missing or the store fails), or the
// value itself when it is not a reference.
std::optional<std::string> resolve_ref(platform::SecretBackend& backend, const std::optional<std::string>& value);
// What to write into a store file in place of value: the reference when storing worked, else the
// plain value; empty texts and the account's own reference pass unchanged.
std::optional<std::string> store_ref(platform::SecretBackend& backend, const std::string& account,
                                     const std::optional<std::string>& value);

// The accounts that copies of a store file set aside ("<name>.corrupt-...") refer to, found in their
// raw text, so that a copy no reader takes still keeps its entries from the sweeps.
std::set<std::string, std::less<>> accounts_named_aside(const std::filesystem::path& file);

// A factory reset takes every credential entry of the program: the accounts it knows of are written
// to kForgetFile with the reset's files (inside its store-file batch), and forget_pending() removes
// them (and, where the store can list them, every other entry of the program), then the file. A kill
// before that is done leaves the file, and the next start finishes it before any store reads.
// Handed a change, the file lands with it.
inline constexpr const char* kForgetFile = "forget-credentials.json";
util::Status plan_forgetting(const std::filesystem::path& data_dir, platform::SecretBackend& backend,
                             const std::vector<std::string>& known, util::store_file::Batch* change = nullptr);
// The outcome: the accounts that could not be removed, with why; the file stays until all went.
std::vector<std::string> forget_pending(const std::filesystem::path& data_dir, platform::SecretBackend& backend);

// secrets_available: true when the credential store accepts a write.
bool secrets_available(platform::SecretBackend& backend);

}  // namespace zephlin::secret_store

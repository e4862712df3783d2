#pragma once
// The Linux credential stores: the Secret Service through libsecret, and the owner-only file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/secret_backend.hpp"

namespace zephlin::util {
class Logger;
}

namespace zephlin::platform {

// Secret Service through libsecret: attributes service=<service> and account, items written to the
// default collection. Never raises an unlock prompt: a locked store is reported as an error. Uses
// the process's session bus.
//
// The entries of the node store and of snapshot bodies ("node:", "node-source:", "snapshot:"
// accounts; tens of thousands of them) are kept in a fixed number of bundle items (account
// "bundle:NN", a JSON object from account to value), since the service's cost grows with the items
// it holds. Items of their own for such accounts, as earlier versions stored them, are read too (a
// bundle's copy wins) and moved into their bundle by the next load_all or write. A bundle that
// does not read fails every read and write that needs it, naming it, and is never replaced. Every
// other account is an item of its own; accounts "bundle:..." are refused. Writers of bundles are
// kept apart by `lock_file` (an flock, by default "zephlin-secrets.lock" in the user's runtime
// folder) and a mutex of the process.
class LibsecretBackend final : public SecretBackend {
 public:
  explicit LibsecretBackend(std::string service = kSecretServiceName,
                            std::optional<std::filesystem::path> lock_file = std::nullopt);

  util::Result<std::optional<std::string>> get(const std::string& account) override;
  util::Status set(const std::string& account, const std::string& value) override;
  util::Status remove(const std::string& account) override;
  // One search for the items of the service, the account of each, then their secrets in a few
  // GetSecrets calls; the calls per item go out many at once, without an object per item.
  util::Result<SecretMap> get_many(const std::vector<std::string>& accounts) override;
  util::Result<SecretMap> load_all() override;
  // Rewrites only the bundles whose content changes (one CreateItem call each, many under way at
  // once); stores and removes other accounts one item each.
  util::Status apply(const SecretChanges& changes) override;

  // Items this object created, replaced or deleted.
  std::size_t item_writes() const;

 private:
  std::string service_;
  std::filesystem::path lock_file_;
  std::atomic<std::size_t> item_writes_{0};
};

// The file "secrets.json" (mode 0600) in `folder`, a JSON object from account to value. The folder
// is made 0700 when it does not exist. Safe between threads and processes (a lock file beside it).
// The file is parsed once and kept in memory until it changes on disk. A damaged file is moved
// aside as "secrets.json.corrupt-<UTC stamp>" when it is first read (with a warning to `log`, the
// standard error stream when none is given), and that read fails. A file that other users may read,
// that another user owns, or that is a symbolic link is never read nor replaced: every operation
// fails with a warning saying why.
class FileSecretBackend final : public SecretBackend {
 public:
  explicit FileSecretBackend(std::filesystem::path folder, util::Logger* log = nullptr);

  const std::filesystem::path& file() const { return file_; }

  util::Result<std::optional<std::string>> get(const std::string& account) override;
  util::Status set(const std::string& account, const std::string& value) override;
  util::Status remove(const std::string& account) override;
  util::Result<SecretMap> get_many(const std::vector<std::string>& accounts) override;
  util::Result<SecretMap> load_all() override;
  // Every change in one write of the file.
  util::Status apply(const SecretChanges& changes) override;

  // How often the file was parsed, and written, by this object.
  std::size_t parses() const;
  std::size_t writes() const;

 private:
  struct Snapshot;
  util::Result<std::shared_ptr<const SecretMap>> current();
  template <class F>
  util::Status update(F&& change);

  std::filesystem::path folder_;
  std::filesystem::path file_;
  util::Logger* log_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> cache_;
  std::size_t parses_ = 0;
  std::size_t writes_ = 0;
};

// True when a Secret Service with a default keyring answers on the session bus named by `env`
// (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus) within `timeout`. A locked keyring counts
// (it is the user's store; operations report it locked). No bus at all answers false at once.
bool secret_service_answers(const EnvLookup& env,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The Secret Service when it answers, else the file backend in `data_dir`.
std::shared_ptr<SecretBackend> make_secret_backend(const std::filesystem::path& data_dir,
                                                   util::Logger* log = nullptr);

}  // namespace zephlin::platform

#include "platform/secret_backend.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/sys_util.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin::platform {
namespace fs = std::filesystem;

namespace {

// ---- Secret Service ---------------------------------------------------------------------------

const SecretSchema* zephlin_schema() {
  // Matching on attributes only, so entries written by other tools with the same attributes count.
  static const SecretSchema schema = {
      kSecretServiceName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      }};
  return &schema;
}

struct GErrorPtr {
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

template <class T>
struct GObj {
  T* p = nullptr;
  explicit GObj(T* v = nullptr) : p(v) {}
  ~GObj() {
    if (p) g_object_unref(p);
  }
  GObj(const GObj&) = delete;
  GObj& operator=(const GObj&) = delete;
};

struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& account)
      : table(secret_attributes_build(zephlin_schema(), "service", kSecretServiceName, "account",
                                      account.c_str(), nullptr)) {}
  ~Attributes() { g_hash_table_unref(table); }
};

bool is_access_error(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_IO_ERROR:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        return true;
      default:
        return false;
    }
  }
  return false;
}

util::Error from_gerror(GError* e) {
  if (!e) return util::err(std::string(kSecureStorageFailure) + "unknown error");
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  return util::err(std::string(is_access_error(e) ? kSecureStorageNoAccess : kSecureStorageFailure) +
                   (e->message ? e->message : "unknown error"));
}

util::Result<SecretService*> open_service() {
  GErrorPtr e;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, e.out());
  if (!svc) return from_gerror(e.e);
  return svc;
}

}  // namespace

util::Result<std::optional<std::string>> LibsecretBackend::get(const std::string& account) {
  auto svc = open_service();
  if (!svc) return std::move(svc).take_error();
  GObj<SecretService> service(*svc);
  Attributes attrs(account);
  GErrorPtr e;
  // No SECRET_SEARCH_UNLOCK: locked items come back without their secret instead of prompting.
  GList* items = secret_service_search_sync(
      service.p, zephlin_schema(), attrs.table,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, e.out());
  if (e.e) return from_gerror(e.e);

  // Duplicates can exist across collections; the most recently changed readable one wins.
  SecretValue* best = nullptr;
  guint64 best_modified = 0;
  bool saw_locked = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) {
      saw_locked = true;
      continue;
    }
    SecretValue* v = secret_item_get_secret(item);
    if (!v) continue;
    guint64 modified = secret_item_get_modified(item);
    if (!best || modified > best_modified) {
      if (best) secret_value_unref(best);
      best = v;
      best_modified = modified;
    } else {
      secret_value_unref(v);
    }
  }
  g_list_free_full(items, g_object_unref);

  if (!best) {
    if (saw_locked) return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");
    return std::optional<std::string>();
  }
  gsize len = 0;
  const gchar* data = secret_value_get(best, &len);
  std::string value(data ? data : "", data ? len : 0);
  secret_value_unref(best);
  if (!is_valid_utf8(value)) return util::err(kSecretNotUtf8);
  return std::optional<std::string>(std::move(value));
}

util::Status LibsecretBackend::set(const std::string& account, const std::string& value) {
  if (!is_valid_utf8(account) || !is_valid_utf8(value)) return util::err(kSecretNotUtf8);
  auto svc = open_service();
  if (!svc) return std::move(svc).take_error();
  GObj<SecretService> service(*svc);
  GErrorPtr e;
  GObj<SecretCollection> collection(secret_collection_for_alias_sync(
      service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, e.out()));
  if (e.e) return from_gerror(e.e);
  if (!collection.p) return util::err(std::string(kSecureStorageFailure) + "no default keyring");
  if (secret_collection_get_locked(collection.p))
    return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");

  Attributes attrs(account);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string label = std::string("Zephlin: ") + account;
  GObj<SecretItem> item(secret_item_create_sync(collection.p, zephlin_schema(), attrs.table, label.c_str(),
                                                secret, SECRET_ITEM_CREATE_REPLACE, nullptr, e.out()));
  secret_value_unref(secret);
  if (!item.p) return from_gerror(e.e);
  return util::Status::success();
}

util::Status LibsecretBackend::remove(const std::string& account) {
  auto svc = open_service();
  if (!svc) return std::move(svc).take_error();
  GObj<SecretService> service(*svc);
  Attributes attrs(account);
  GErrorPtr e;
  // False without an error means nothing matched, which is success.
  if (!secret_service_clear_sync(service.p, zephlin_schema(), attrs.table, nullptr, e.out()) && e.e)
    return from_gerror(e.e);
  return util::Status::success();
}

// ---- Probe ------------------------------------------------------------------------------------

namespace {

std::optional<std::string> session_bus_address(const EnvLookup& env) {
  if (auto a = env_non_empty(env, "DBUS_SESSION_BUS_ADDRESS")) {
    // An autolaunch address would start a bus of its own; that is not "a service answers".
    if (a->rfind("autolaunch:", 0) == 0) return std::nullopt;
    return a;
  }
  if (auto rt = env_non_empty(env, "XDG_RUNTIME_DIR")) {
    fs::path bus = fs::path(*rt) / "bus";
    struct stat st;
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(bus.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

bool probe_bus(const std::string& address, int timeout_ms) {
  GErrorPtr e;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, e.out());
  if (!conn) return false;
  // A Secret Service that has no default keyring could only store after a creation prompt, which
  // we never raise; it counts as not answering. (Bus activation may start the service first, as a
  // desktop session does.)
  GErrorPtr e2;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
      g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, e2.out());
  bool ok = false;
  if (reply) {
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    ok = path && std::string_view(path) != "/";
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  return ok;
}

}  // namespace

bool secret_service_answers(const EnvLookup& env, std::chrono::milliseconds timeout) {
  auto address = session_bus_address(env);
  if (!address) return false;
  // Connecting has no timeout of its own; a hung bus must not hang the caller, so the probe runs
  // on a thread of its own that is left behind when it overruns.
  auto result = std::make_shared<std::promise<bool>>();
  auto answer = result->get_future();
  int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
  std::thread([address = *address, ms, result] { result->set_value(probe_bus(address, ms)); }).detach();
  if (answer.wait_for(timeout) != std::future_status::ready) return false;
  return answer.get();
}

std::shared_ptr<SecretBackend> make_secret_backend(const fs::path& data_dir, util::Logger* log) {
  if (secret_service_answers(process_env())) return std::make_shared<LibsecretBackend>();
  return std::make_shared<FileSecretBackend>(data_dir, log);
}

// ---- File -------------------------------------------------------------------------------------

namespace {

constexpr const char* kSecretsFile = "secrets.json";

struct Loaded {
  std::map<std::string, std::string> entries;
  std::optional<std::string> damage;  // why the file could not be used
};

util::Result<Loaded> load_secrets(const fs::path& file) {
  bool missing = false;
  auto text = read_file(file, &missing);
  if (!text) return util::err(std::string(kSecureStorageNoAccess) + text.error());
  Loaded out;
  if (missing) return out;
  auto parsed = util::parse_json(*text);
  if (!parsed) {
    out.damage = parsed.error();
    return out;
  }
  if (!parsed->is_object()) {
    out.damage = "not a JSON object";
    return out;
  }
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it.value().is_string()) {
      out.damage = "the entry \"" + it.key() + "\" is not a text";
      out.entries.clear();
      return out;
    }
    out.entries.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Holds an exclusive flock on the lock file beside the secrets for one read-change-write.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = os_error_text(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = os_error_text(errno);
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace

FileSecretBackend::FileSecretBackend(fs::path folder, util::Logger* log)
    : folder_(std::move(folder)), file_(folder_ / kSecretsFile), log_(log) {}

util::Result<std::optional<std::string>> FileSecretBackend::get(const std::string& account) {
  // Writers rename a complete file into place, so reading needs no lock.
  auto loaded = load_secrets(file_);
  if (!loaded) return std::move(loaded).take_error();
  if (loaded->damage)
    return util::err(std::string(kSecureStorageFailure) + file_.string() + " is damaged: " + *loaded->damage);
  auto it = loaded->entries.find(account);
  if (it == loaded->entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

template <class F>
util::Status FileSecretBackend::update(F&& change) {
  if (auto st = make_dirs(folder_, 0700); !st) return util::err(std::string(kSecureStorageNoAccess) + st.error());
  FileLock lock(folder_ / (std::string(kSecretsFile) + ".lock"));
  if (lock.error()) return util::err(std::string(kSecureStorageNoAccess) + *lock.error());
  auto loaded = load_secrets(file_);
  if (!loaded) return std::move(loaded).take_error();
  if (loaded->damage) {
    // Kept aside rather than overwritten, so a damaged file can still be recovered by hand.
    if (!util::store_file::set_aside(file_, *loaded->damage, log_ ? *log_ : util::stderr_logger()))
      return util::err(std::string(kSecureStorageFailure) + file_.string() + " is damaged and cannot be moved aside");
  }
  if (!change(loaded->entries)) return util::Status::success();
  util::Json doc = util::Json::object();
  for (const auto& [k, v] : loaded->entries) doc[k] = v;
  if (auto st = replace_file(file_, util::dump_pretty(doc) + "\n", 0600); !st)
    return util::err(std::string(kSecureStorageFailure) + st.error());
  return util::Status::success();
}

util::Status FileSecretBackend::set(const std::string& account, const std::string& value) {
  if (!is_valid_utf8(account) || !is_valid_utf8(value)) return util::err(kSecretNotUtf8);
  return update([&](std::map<std::string, std::string>& entries) {
    entries[account] = value;
    return true;
  });
}

util::Status FileSecretBackend::remove(const std::string& account) {
  // Nothing stored yet: nothing to remove, and no folder to create for it.
  std::error_code ec;
  if (!fs::exists(folder_, ec) && !ec) return util::Status::success();
  return update([&](std::map<std::string, std::string>& entries) { return entries.erase(account) > 0; });
}

}  // namespace zephlin::platform

#include "platform/linux/secret_backends.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <set>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/file_lock.hpp"
#include "platform/linux/secret_service_calls.hpp"
#include "platform/os_calls.hpp"
#include "util/json.hpp"
#include "util/json_parts.hpp"
#include "util/log.hpp"
#include "util/record_text.hpp"
#include "util/store_file.hpp"
#include "util/text/utf8.hpp"
#include "util/threads.hpp"

namespace zephlin::platform {
namespace fs = std::filesystem;
using util::text::is_valid_utf8;

namespace {

using namespace secret_service;

// ---- Bundles ----------------------------------------------------------------------------------

// The node store and the snapshot bodies hold tens of thousands of entries, and the service's cost
// grows with the number of items it holds. Their entries live in a fixed number of bundle items
// instead, each a JSON object from account to value under the account attribute "bundle:NN".
// The keyring daemon rewrites its whole file for every item stored, so an import that touches every
// bundle costs one rewrite per bundle: a few bundles, not more.
// Earlier versions stored entries one item per account, and later in 32 bundles: both are still
// read, the current bundles' copy winning, and moved into the current bundles by the next start-up
// read or write. 32 being a multiple of the current count, an entry of earlier bundle i belongs in
// bundle i % kBundles, so a write knows which bundles a move touches before it reads them.
constexpr std::size_t kBundles = 4;
constexpr std::size_t kEarlierBundles = 32;
static_assert(kEarlierBundles % kBundles == 0);
constexpr std::string_view kBundlePrefix = "bundle:";

bool bundled(std::string_view account) {
  return account.starts_with("node:") || account.starts_with("node-source:") || account.starts_with("snapshot:");
}

bool reserved(std::string_view account) { return account.starts_with(kBundlePrefix); }

std::optional<std::size_t> bundle_index(std::string_view account) {
  if (!account.starts_with(kBundlePrefix)) return std::nullopt;
  std::string_view n = account.substr(kBundlePrefix.size());
  if (n.size() != 2 || n[0] < '0' || n[0] > '9' || n[1] < '0' || n[1] > '9') return std::nullopt;
  const std::size_t i = static_cast<std::size_t>((n[0] - '0') * 10 + (n[1] - '0'));
  if (i >= kEarlierBundles) return std::nullopt;
  return i;
}

// A bundle of the earlier layout that is not also a current one: moved, never written.
bool earlier_only(std::size_t bundle) { return bundle >= kBundles; }

// FNV-1a: fixed for good, since it decides where an entry is looked for.
std::uint32_t account_hash(std::string_view account) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : account) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::size_t bundle_of(std::string_view account) { return account_hash(account) % kBundles; }
std::size_t earlier_bundle_of(std::string_view account) { return account_hash(account) % kEarlierBundles; }

std::string bundle_account(std::size_t i) {
  std::string out(kBundlePrefix);
  out += static_cast<char>('0' + i / 10);
  out += static_cast<char>('0' + i % 10);
  return out;
}

util::Result<SecretMap> open_bundle(const std::string& account, const std::string& text) {
  auto parsed = util::parse_json(text);
  if (parsed && parsed->is_object()) {
    SecretMap out;
    bool texts = true;
    for (auto it = parsed->begin(); it != parsed->end() && texts; ++it) {
      texts = it.value().is_string();
      if (texts) out.emplace_hint(out.end(), it.key(), it.value().get<std::string>());
    }
    if (texts) return out;
  }
  // Never taken for an empty bundle: a write would replace what may still be recovered by hand.
  return util::err(std::string(kSecureStorageFailure) + "the keyring item \"" + account +
                   "\" is damaged (not a JSON object of texts); remove it to go on");
}

std::string bundle_text(const SecretMap& entries) {
  util::Json doc = util::Json::object();
  for (const auto& [k, v] : entries) doc.emplace(k, v);
  return doc.dump();
}

// Accounts and bundles opened: items of their own, then the earlier layout's bundles over them,
// then the current bundles over both.
util::Result<SecretMap> merge_bundles(SecretMap values) {
  SecretMap out, current, earlier;
  for (auto& [account, value] : values) {
    if (auto b = bundle_index(account)) {
      auto entries = open_bundle(account, value);
      if (!entries) return std::move(entries).take_error();
      (earlier_only(*b) ? earlier : current).merge(*entries);
    } else if (!reserved(account)) {
      out.emplace_hint(out.end(), account, std::move(value));
    }
  }
  for (auto& [account, value] : earlier) out.insert_or_assign(account, std::move(value));
  for (auto& [account, value] : current) out.insert_or_assign(account, std::move(value));
  return out;
}

util::Status reserved_error(const std::string& account) {
  return util::err(std::string(kSecureStorageFailure) + "the account \"" + account + "\" is kept for the program's own use");
}

// ---- Items of their own -----------------------------------------------------------------------

// The attributes and label an item of this account is stored with.
GHashTable* item_properties(const std::string& service, const std::string& account) {
  GHashTable* props = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&b, "{ss}", "service", service.c_str());
  g_variant_builder_add(&b, "{ss}", "account", account.c_str());
  // As libsecret files an item of a schema, so items from either path look alike.
  g_variant_builder_add(&b, "{ss}", "xdg:schema", kSecretServiceName);
  std::string label = std::string("Zephlin: ");
  if (auto i = bundle_index(account)) label += "node secrets (" + std::to_string(*i + 1) + " of " + std::to_string(kBundles) + ")";
  else label += account;
  g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  g_hash_table_insert(props, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(g_variant_builder_end(&b)));
  return props;
}

// Stores every entry in the collection, replacing an item of the same account: one CreateItem call
// per entry, many under way at once.
util::Status store_items(SecretCollection* collection, const std::string& service_name, const SecretMap& entries) {
  GObj<SecretService> service(secret_collection_get_service(collection));
  g_object_ref(service.p);
  const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  std::vector<const SecretMap::value_type*> list;
  for (const auto& e : entries) list.push_back(&e);
  return Pipeline::run(
      list.size(), kCallWindow,
      [&](std::size_t i, GAsyncReadyCallback done, gpointer tag) {
        GHashTable* props = item_properties(service_name, list[i]->first);
        const std::string& v = list[i]->second;
        SecretValue* secret = secret_value_new(v.data(), static_cast<gssize>(v.size()), "text/plain");
        secret_service_create_item_dbus_path(service.p, path, props, secret, SECRET_ITEM_CREATE_REPLACE, nullptr,
                                             done, tag);
        secret_value_unref(secret);
        g_hash_table_unref(props);
      },
      [&](std::size_t, GObject*, GAsyncResult* result) -> util::Status {
        GErrorPtr e;
        gchar* made = secret_service_create_item_dbus_path_finish(service.p, result, e.out());
        if (!made) return from_gerror(e.e);
        g_free(made);
        return util::Status::success();
      });
}

util::Status clear_item(SecretService* service, const std::string& name, const std::string& account) {
  Attributes attrs(name, account);
  GErrorPtr e;
  // False without an error means nothing matched, which is success.
  if (!secret_service_clear_sync(service, zephlin_schema(), attrs.table, nullptr, e.out()) && e.e)
    return from_gerror(e.e);
  return util::Status::success();
}

// Keeps writers of bundles apart: threads by the mutex, processes sharing the keyring by the lock
// file.
std::mutex& bundle_mutex() {
  static std::mutex m;
  return m;
}

// The listed items the wanted filter takes, bundles opened. `old`, when given, receives the entries
// that are still items of their own from before bundles.
util::Result<SecretMap> read_merged(SecretService* service, const Listing& listing,
                                    const std::function<bool(const std::string&)>& wanted, SecretMap* old = nullptr) {
  auto values = read_values(service, listing, wanted);
  if (!values) return std::move(values).take_error();
  if (old)
    for (const auto& [account, value] : *values)
      if (bundled(account)) old->emplace(account, value);
  return merge_bundles(std::move(*values));
}

// Reads the bundles the changes fall in, again under the lock (another process may have written
// them), and rewrites only those whose content changes. Items of their own from before bundles
// are moved into their bundle on the way: the bundle is written first and the old item deleted
// after, so a kill in between leaves both, and the bundle's copy wins. `known_old`: values of such
// items just read, not read again.
util::Status apply_bundled(SecretService* service, const std::string& name, const fs::path& lock_file,
                           std::atomic<std::size_t>& item_writes, const SecretMap& set,
                           const std::vector<std::string>& remove, const SecretMap* known_old = nullptr) {
  std::lock_guard<std::mutex> g(bundle_mutex());
  std::error_code ec;
  fs::create_directories(lock_file.parent_path(), ec);
  FileLock lock(lock_file);
  if (lock.error()) return util::err(std::string(kSecureStorageNoAccess) + lock_file.string() + ": " + *lock.error());

  auto listing = list_items(service, name);
  if (!listing) return std::move(listing).take_error();
  std::set<std::size_t> touched;
  for (const auto& [k, v] : set) touched.insert(bundle_of(k));
  for (const auto& a : remove) touched.insert(bundle_of(a));
  std::vector<std::string> moved;                                 // old items and earlier bundles, deleted last
  std::set<std::string> old_accounts;
  std::set<std::size_t> earlier;                                  // earlier bundles being moved
  std::map<std::size_t, std::vector<std::string>> bundle_paths;  // every copy of each bundle
  for (std::size_t i = 0; i < listing->paths.size(); ++i) {
    const auto& account = listing->accounts[i];
    if (!account) continue;
    if (auto b = bundle_index(*account)) {
      if (!earlier_only(*b)) {
        bundle_paths[*b].push_back(listing->paths[i]);
      } else if (i < listing->unlocked) {
        moved.push_back(listing->paths[i]);
        earlier.insert(*b);
        touched.insert(*b % kBundles);
      }
    } else if (bundled(*account) && i < listing->unlocked) {
      // An old item in a locked collection stays where it is; it must not stop every write.
      moved.push_back(listing->paths[i]);
      old_accounts.insert(*account);
      touched.insert(bundle_of(*account));
    }
  }
  auto values = read_values(service, *listing, [&](const std::string& a) {
    if (auto b = bundle_index(a)) return earlier_only(*b) ? earlier.count(*b) > 0 : touched.count(*b) > 0;
    return old_accounts.count(a) > 0 && !(known_old && known_old->count(a));
  });
  if (!values) return std::move(values).take_error();
  if (known_old)
    for (const auto& a : old_accounts)
      if (auto k = known_old->find(a); k != known_old->end()) values->try_emplace(a, k->second);

  std::map<std::size_t, SecretMap> before, moving;
  for (std::size_t b : touched) before[b];
  for (const auto& [account, value] : *values)
    if (auto b = bundle_index(account)) {
      auto entries = open_bundle(account, value);
      if (!entries) return std::move(entries).take_error();
      (earlier_only(*b) ? moving : before)[*b] = std::move(*entries);
    }
  // The current bundles' copies win over the earlier bundles', and those over items of their own.
  std::map<std::size_t, SecretMap> after = before;
  for (auto& [b, entries] : moving)
    for (auto& [account, value] : entries) after[bundle_of(account)].try_emplace(account, std::move(value));
  for (const auto& [account, value] : *values)
    if (!bundle_index(account)) after[bundle_of(account)].try_emplace(account, value);
  for (const auto& [k, v] : set) after[bundle_of(k)].insert_or_assign(k, v);
  for (const auto& a : remove) after[bundle_of(a)].erase(a);

  SecretMap writes;
  std::vector<std::string> deletes;
  for (std::size_t b : touched) {
    if (after[b] == before[b]) continue;
    if (!after[b].empty()) writes.emplace(bundle_account(b), bundle_text(after[b]));
    else deletes.insert(deletes.end(), bundle_paths[b].begin(), bundle_paths[b].end());
  }
  if (!writes.empty()) {
    auto st = with_collection(service, [&](SecretCollection* c) { return store_items(c, name, writes); });
    item_writes += writes.size();
    if (!st) return st;
  }
  deletes.insert(deletes.end(), moved.begin(), moved.end());
  item_writes += deletes.size();
  return delete_paths(service, deletes);
}

}  // namespace

LibsecretBackend::LibsecretBackend(std::string service, std::optional<fs::path> lock_file)
    : service_(std::move(service)),
      lock_file_(lock_file ? std::move(*lock_file) : fs::path(g_get_user_runtime_dir()) / "zephlin-secrets.lock") {}

std::size_t LibsecretBackend::item_writes() const { return item_writes_.load(); }

util::Result<std::optional<std::string>> LibsecretBackend::get(const std::string& account) {
  if (reserved(account)) return reserved_error(account).take_error();
  if (bundled(account)) {
    // The current bundle, else the earlier layout's, else perhaps still an item of its own.
    std::vector<std::size_t> places = {bundle_of(account)};
    if (earlier_only(earlier_bundle_of(account))) places.push_back(earlier_bundle_of(account));
    for (std::size_t place : places) {
      const std::string bundle = bundle_account(place);
      Attributes attrs(service_, bundle);
      auto found = search(attrs.table, [&](const std::string& a) { return a == bundle; });
      if (!found) return std::move(found).take_error();
      if (auto it = found->find(bundle); it != found->end()) {
        auto entries = open_bundle(bundle, it->second);
        if (!entries) return std::move(entries).take_error();
        if (auto e = entries->find(account); e != entries->end()) return std::optional<std::string>(std::move(e->second));
      }
    }
  }
  Attributes attrs(service_, account);
  auto found = search(attrs.table, [&](const std::string& a) { return a == account; });
  if (!found) return std::move(found).take_error();
  auto it = found->find(account);
  if (it == found->end()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(it->second));
}

util::Status LibsecretBackend::set(const std::string& account, const std::string& value) {
  SecretChanges c;
  c.set.emplace(account, value);
  return apply(c);
}

util::Status LibsecretBackend::remove(const std::string& account) {
  SecretChanges c;
  c.remove.push_back(account);
  return apply(c);
}

util::Result<SecretMap> LibsecretBackend::get_many(const std::vector<std::string>& accounts) {
  if (accounts.empty()) return SecretMap();
  std::set<std::string> wanted(accounts.begin(), accounts.end());
  std::set<std::size_t> bundles;
  for (const auto& a : wanted)
    if (bundled(a)) {
      bundles.insert(bundle_of(a));
      bundles.insert(earlier_bundle_of(a));
    }
  auto svc = open_service();
  if (!svc) return std::move(svc).take_error();
  GObj<SecretService> service(*svc);
  auto listing = list_items(service.p, service_);
  if (!listing) return std::move(listing).take_error();
  auto all = read_merged(service.p, *listing, [&](const std::string& a) {
    if (auto i = bundle_index(a)) return bundles.count(*i) > 0;
    return wanted.count(a) > 0;
  });
  if (!all) return std::move(all).take_error();
  SecretMap out;
  for (auto& [k, v] : *all)
    if (wanted.count(k)) out.emplace_hint(out.end(), k, std::move(v));
  return out;
}

util::Result<SecretMap> LibsecretBackend::load_all() {
  auto svc = open_service();
  if (!svc) return std::move(svc).take_error();
  GObj<SecretService> service(*svc);
  auto listing = list_items(service.p, service_);
  if (!listing) return std::move(listing).take_error();
  SecretMap old;
  auto all = read_merged(service.p, *listing, [](const std::string&) { return true; }, &old);
  if (!all) return all;
  // Items of their own and earlier bundles cost every start their time: moved now, not at the next
  // change. A failure leaves them for the next write.
  bool earlier = false;
  for (std::size_t i = 0; i < listing->unlocked && !earlier; ++i)
    if (const auto& a = listing->accounts[i])
      if (auto b = bundle_index(*a)) earlier = earlier_only(*b);
  if (!old.empty() || earlier) (void)apply_bundled(service.p, service_, lock_file_, item_writes_, {}, {}, &old);
  return all;
}

util::Status LibsecretBackend::apply(const SecretChanges& changes) {
  SecretMap single_set, bundle_set;
  std::vector<std::string> single_remove, bundle_remove;
  for (const auto& [k, v] : changes.set) {
    if (!is_valid_utf8(k) || !is_valid_utf8(v)) return util::err(kSecretNotUtf8);
    if (reserved(k)) return reserved_error(k);
    (bundled(k) ? bundle_set : single_set).emplace(k, v);
  }
  for (const auto& a : changes.remove) {
    if (reserved(a)) return reserved_error(a);
    (bundled(a) ? bundle_remove : single_remove).push_back(a);
  }
  if (changes.empty()) return util::Status::success();

  auto svc = open_service();
  if (!svc) return std::move(svc).take_error();
  GObj<SecretService> service(*svc);
  if (!bundle_set.empty() || !bundle_remove.empty())
    if (auto st = apply_bundled(service.p, service_, lock_file_, item_writes_, bundle_set, bundle_remove); !st)
      return st;
  if (!single_set.empty()) {
    auto st = with_collection(service.p, [&](SecretCollection* c) { return store_items(c, service_, single_set); });
    item_writes_ += single_set.size();
    if (!st) return st;
  }
  for (const auto& a : single_remove) {
    if (auto s = clear_item(service.p, service_, a); !s) return s;
    ++item_writes_;
  }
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
  // A probe that cannot start finds no answer: the file backend is used.
  if (!util::start_detached("secret service probe",
                            [address = *address, ms, result] { result->set_value(probe_bus(address, ms)); })
           .ok())
    return false;
  if (answer.wait_for(timeout) != std::future_status::ready) return false;
  return answer.get();
}

std::shared_ptr<SecretBackend> make_secret_backend(const fs::path& data_dir, util::Logger* log) {
  if (secret_service_answers(process_env())) return std::make_shared<LibsecretBackend>();
  return std::make_shared<FileSecretBackend>(data_dir, log);
}

}  // namespace zephlin::platform

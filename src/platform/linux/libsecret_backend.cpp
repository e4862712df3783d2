#include "platform/linux/secret_backends.hpp"

#include <fcntl.h>
// The item-path calls: one D-Bus call per item, without the object libsecret makes for each item it
// hands out (two more round trips each, which at thousands of items is most of the time).
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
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
  Attributes(const std::string& service, const std::string& account)
      : table(secret_attributes_build(zephlin_schema(), "service", service.c_str(), "account", account.c_str(),
                                      nullptr)) {}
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

namespace {

// Reads the items a search found: account -> value of the most recently changed readable item per
// account (duplicates can exist across collections). Fails when a wanted item is locked.
util::Result<SecretMap> read_items(GList* items, const std::function<bool(const std::string&)>& wanted) {
  struct Best {
    std::string value;
    guint64 modified = 0;
  };
  std::map<std::string, Best> best;
  std::set<std::string> locked;
  bool bad_text = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    GHashTable* attrs = secret_item_get_attributes(item);
    const char* account = attrs ? static_cast<const char*>(g_hash_table_lookup(attrs, "account")) : nullptr;
    std::string name = account ? account : "";
    if (attrs) g_hash_table_unref(attrs);
    if (!account || !wanted(name)) continue;
    if (secret_item_get_locked(item)) {
      locked.insert(name);
      continue;
    }
    SecretValue* v = secret_item_get_secret(item);
    if (!v) continue;
    guint64 modified = secret_item_get_modified(item);
    auto it = best.find(name);
    if (it == best.end() || modified > it->second.modified) {
      gsize len = 0;
      const gchar* data = secret_value_get(v, &len);
      std::string value(data ? data : "", data ? len : 0);
      if (!is_valid_utf8(value)) bad_text = true;
      best[name] = Best{std::move(value), modified};
    }
    secret_value_unref(v);
  }
  for (const auto& a : locked)
    if (!best.count(a)) return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");
  if (bad_text) return util::err(kSecretNotUtf8);
  SecretMap out;
  for (auto& [k, v] : best) out.emplace(k, std::move(v.value));
  return out;
}

util::Result<SecretMap> search(GHashTable* attrs, const std::function<bool(const std::string&)>& wanted) {
  auto svc = open_service();
  if (!svc) return std::move(svc).take_error();
  GObj<SecretService> service(*svc);
  GErrorPtr e;
  // No SECRET_SEARCH_UNLOCK: locked items come back without their secret instead of prompting.
  GList* items = secret_service_search_sync(
      service.p, zephlin_schema(), attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, e.out());
  if (e.e) return from_gerror(e.e);
  auto out = read_items(items, wanted);
  g_list_free_full(items, g_object_unref);
  return out;
}

// ---- Many items at once -----------------------------------------------------------------------

// Runs `count` asynchronous calls with at most `window` waiting at once, on a main context of its
// own, so a batch costs the service's time and not one round trip per item. The first failure stops
// further calls; the ones under way are waited for.
class Pipeline {
 public:
  using Start = std::function<void(std::size_t i, GAsyncReadyCallback done, gpointer tag)>;
  using Finish = std::function<util::Status(std::size_t i, GObject* source, GAsyncResult* result)>;

  static util::Status run(std::size_t count, std::size_t window, Start start, Finish finish) {
    Pipeline p(count, window, std::move(start), std::move(finish));
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    p.fill();
    while (p.pending_ > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (p.error_) return *p.error_;
    return util::Status::success();
  }

 private:
  struct Tag {
    Pipeline* p;
    std::size_t i;
  };
  Pipeline(std::size_t count, std::size_t window, Start start, Finish finish)
      : count_(count), window_(window), start_(std::move(start)), finish_(std::move(finish)) {}

  void fill() {
    while (!error_ && pending_ < window_ && next_ < count_) {
      ++pending_;
      const std::size_t i = next_++;
      start_(i, &Pipeline::done, new Tag{this, i});
    }
  }
  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* tag = static_cast<Tag*>(data);
    Pipeline* p = tag->p;
    const std::size_t i = tag->i;
    delete tag;
    --p->pending_;
    if (auto st = p->finish_(i, source, result); !st && !p->error_) p->error_ = st.take_error();
    p->fill();
  }

  std::size_t count_, window_;
  Start start_;
  Finish finish_;
  std::size_t next_ = 0, pending_ = 0;
  std::optional<util::Error> error_;
};

constexpr std::size_t kCallWindow = 128;
// Paths per GetSecrets call: each call stays far inside the bus's reply timeout however slow the
// service is per item.
constexpr std::size_t kSecretsPerCall = 256;
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";

bool lost_service(const GError* e) {
  if (e->domain == G_IO_ERROR) return true;
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_IO_ERROR:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_ACCESS_DENIED:
      return true;
    default:
      return false;
  }
}

// One property of each item, read with one call per item, many under way at once; none for an
// item that is gone.
util::Result<std::vector<GVariant*>> item_property(SecretService* service, const std::vector<const char*>& paths,
                                                   const char* property) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* conn = g_dbus_proxy_get_connection(proxy);
  const char* name = g_dbus_proxy_get_name(proxy);
  std::vector<GVariant*> out(paths.size(), nullptr);
  auto st = Pipeline::run(
      paths.size(), kCallWindow,
      [&](std::size_t i, GAsyncReadyCallback done, gpointer tag) {
        g_dbus_connection_call(conn, name, paths[i], "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kItemInterface, property), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, tag);
      },
      [&](std::size_t i, GObject* source, GAsyncResult* result) -> util::Status {
        GErrorPtr e;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, e.out());
        if (!reply) {
          // An item removed since the search is no fault of the store; a lost service is.
          if (lost_service(e.e)) return from_gerror(e.e);
          return util::Status::success();
        }
        g_variant_get(reply, "(v)", &out[i]);
        g_variant_unref(reply);
        return util::Status::success();
      });
  if (!st) {
    for (GVariant* v : out)
      if (v) g_variant_unref(v);
    return st.take_error();
  }
  return out;
}

struct Strv {
  gchar** v = nullptr;
  ~Strv() { g_strfreev(v); }
};

// The items of one service attribute as a search lists them, with the account attribute of each.
struct Listing {
  std::vector<std::string> paths;
  std::vector<std::optional<std::string>> accounts;
  std::size_t unlocked = 0;  // paths[0, unlocked) are unlocked
};

util::Result<Listing> list_items(SecretService* service, const std::string& name) {
  GHashTable* attrs = secret_attributes_build(zephlin_schema(), "service", name.c_str(), nullptr);
  Strv unlocked, locked;
  GErrorPtr e;
  secret_service_search_for_dbus_paths_sync(service, zephlin_schema(), attrs, nullptr, &unlocked.v, &locked.v,
                                            e.out());
  g_hash_table_unref(attrs);
  if (e.e) return from_gerror(e.e);
  Listing out;
  for (gchar** p = unlocked.v; p && *p; ++p) out.paths.emplace_back(*p);
  out.unlocked = out.paths.size();
  for (gchar** p = locked.v; p && *p; ++p) out.paths.emplace_back(*p);
  out.accounts.resize(out.paths.size());
  if (out.paths.empty()) return out;

  std::vector<const char*> paths;
  for (const auto& p : out.paths) paths.push_back(p.c_str());
  auto attributes = item_property(service, paths, "Attributes");
  if (!attributes) return std::move(attributes).take_error();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const char* account = nullptr;
    GVariant* a = (*attributes)[i];
    if (a && g_variant_is_of_type(a, G_VARIANT_TYPE("a{ss}")) && g_variant_lookup(a, "account", "&s", &account))
      out.accounts[i] = account;
    if (a) g_variant_unref(a);
  }
  return out;
}

// The secrets of the listed items whose account the wanted filter takes, read in a few GetSecrets
// calls. For an account stored more than once the most recently changed readable item counts.
// Fails when a wanted account has only locked items.
util::Result<SecretMap> read_values(SecretService* service, const Listing& listing,
                                    const std::function<bool(const std::string&)>& wanted) {
  std::vector<bool> take(listing.paths.size(), false);
  for (std::size_t i = 0; i < listing.paths.size(); ++i)
    take[i] = listing.accounts[i] && wanted(*listing.accounts[i]);

  std::vector<const char*> read;
  std::map<std::string, int> copies;
  std::map<std::string, std::string> account_at;  // path -> account
  for (std::size_t i = 0; i < listing.unlocked; ++i)
    if (take[i]) {
      read.push_back(listing.paths[i].c_str());
      ++copies[*listing.accounts[i]];
      account_at.emplace(listing.paths[i], *listing.accounts[i]);
    }

  std::map<std::string, std::string> secret_at;  // path -> value
  bool bad_text = false;
  const std::size_t calls = (read.size() + kSecretsPerCall - 1) / kSecretsPerCall;
  std::vector<std::vector<const char*>> chunks(calls);
  for (std::size_t i = 0; i < read.size(); ++i) chunks[i / kSecretsPerCall].push_back(read[i]);
  for (auto& c : chunks) c.push_back(nullptr);
  auto got = Pipeline::run(
      calls, 4,
      [&](std::size_t i, GAsyncReadyCallback done, gpointer tag) {
        secret_service_get_secrets_for_dbus_paths(service, chunks[i].data(), nullptr, done, tag);
      },
      [&](std::size_t, GObject*, GAsyncResult* result) -> util::Status {
        GErrorPtr err;
        GHashTable* values = secret_service_get_secrets_for_dbus_paths_finish(service, result, err.out());
        if (!values) return from_gerror(err.e);
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, values);
        while (g_hash_table_iter_next(&it, &key, &value)) {
          gsize len = 0;
          const gchar* data = secret_value_get(static_cast<SecretValue*>(value), &len);
          std::string text(data ? data : "", data ? len : 0);
          if (!is_valid_utf8(text)) bad_text = true;
          secret_at[static_cast<const char*>(key)] = std::move(text);
        }
        g_hash_table_unref(values);
        return util::Status::success();
      });
  if (!got) return got.take_error();

  // Duplicates are rare: only their change times are read.
  std::vector<const char*> repeated;
  for (const char* p : read)
    if (copies[account_at[p]] > 1 && secret_at.count(p)) repeated.push_back(p);
  std::map<std::string, guint64> modified;
  if (!repeated.empty()) {
    auto times = item_property(service, repeated, "Modified");
    if (!times) return std::move(times).take_error();
    for (std::size_t i = 0; i < repeated.size(); ++i) {
      GVariant* t = (*times)[i];
      modified[repeated[i]] = t && g_variant_is_of_type(t, G_VARIANT_TYPE_UINT64) ? g_variant_get_uint64(t) : 0;
      if (t) g_variant_unref(t);
    }
  }

  SecretMap out;
  std::map<std::string, guint64> best;
  for (const char* p : read) {
    auto v = secret_at.find(p);
    if (v == secret_at.end()) continue;
    const std::string& account = account_at[p];
    const guint64 m = modified.count(p) ? modified[p] : 0;
    auto b = best.find(account);
    if (b != best.end() && m <= b->second) continue;
    best[account] = m;
    out[account] = v->second;
  }
  for (std::size_t i = listing.unlocked; i < listing.paths.size(); ++i)
    if (take[i] && !out.count(*listing.accounts[i]))
      return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");
  if (bad_text) return util::err(kSecretNotUtf8);
  return out;
}

// Deletes the items, many calls under way at once. An item already gone counts as deleted.
util::Status delete_paths(SecretService* service, const std::vector<std::string>& paths) {
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* conn = g_dbus_proxy_get_connection(proxy);
  const char* name = g_dbus_proxy_get_name(proxy);
  return Pipeline::run(
      paths.size(), kCallWindow,
      [&](std::size_t i, GAsyncReadyCallback done, gpointer tag) {
        g_dbus_connection_call(conn, name, paths[i].c_str(), kItemInterface, "Delete", nullptr, G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, done, tag);
      },
      [&](std::size_t, GObject* source, GAsyncResult* result) -> util::Status {
        GErrorPtr e;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, e.out());
        if (!reply) {
          if (e.e->domain == G_DBUS_ERROR &&
              (e.e->code == G_DBUS_ERROR_UNKNOWN_OBJECT || e.e->code == G_DBUS_ERROR_UNKNOWN_METHOD))
            return util::Status::success();
          return from_gerror(e.e);
        }
        const gchar* prompt = nullptr;
        g_variant_get(reply, "(&o)", &prompt);
        const bool asks = prompt && std::string_view(prompt) != "/";
        g_variant_unref(reply);
        // We never raise a prompt; an item the service will only delete after one stays.
        if (asks) return util::err(std::string(kSecureStorageNoAccess) + "the keyring asks before deleting");
        return util::Status::success();
      });
}

// The default collection, unlocked, for writing.
util::Status with_collection(SecretService* service, const std::function<util::Status(SecretCollection*)>& use) {
  GErrorPtr e;
  GObj<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, e.out()));
  if (e.e) return from_gerror(e.e);
  if (!collection.p) return util::err(std::string(kSecureStorageFailure) + "no default keyring");
  if (secret_collection_get_locked(collection.p))
    return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");
  return use(collection.p);
}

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

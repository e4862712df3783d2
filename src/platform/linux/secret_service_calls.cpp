/*
 * Lists, reads and deletes Secret Service items through libsecret and plain D-Bus calls, without
 * asking for an unlock. Two ways lead to the values: search() lets libsecret load whole items,
 * while list_items() collects paths and accounts and read_values() then fetches the wanted secrets
 * in chunks. Both settle duplicates by the latest change time and fail when a wanted account has
 * only a locked item. delete_paths() takes object paths like those of a listing, and
 * with_collection() lends out the unlocked default collection. GLib errors become util errors in
 * from_gerror().
 */
#include "platform/linux/secret_service_calls.hpp"

#include <map>
#include <set>
#include <string_view>

#include "util/text/utf8.hpp"

namespace zephlin::platform::secret_service {

using util::text::is_valid_utf8;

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
  // The null name ends the attribute list. The object is static, so the pointer stays valid and no
  // caller frees it.
  return &schema;
}

namespace {

// Tells a store that cannot be reached or opened (no bus, no service, no reply, access denied,
// locked) from one that answered with some other failure. The choice only picks the prefix of the
// message in from_gerror().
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

}  // namespace

// Accepts null, for calls that fail without an error object. It copies the message and leaves
// freeing `e` to the caller.
util::Error from_gerror(GError* e) {
  if (!e) return util::err(std::string(kSecureStorageFailure) + "unknown error");
  // Removes the "GDBus.Error:<name>:" part that GLib puts before a remote message. This changes
  // `e` itself, hence the non-const parameter.
  if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
  return util::err(std::string(is_access_error(e) ? kSecureStorageNoAccess : kSecureStorageFailure) +
                   (e->message ? e->message : "unknown error"));
}

// The caller owns the returned reference and must release it. OPEN_SESSION sets up the session
// over which secrets are transferred, so a failure there shows here and not at the first read.
util::Result<SecretService*> open_service() {
  GErrorPtr e;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, e.out());
  if (!svc) return from_gerror(e.e);
  return svc;
}

namespace {

// Reads the items a search found: account -> value of the most recently changed readable item per
// account (duplicates can exist across collections). Fails when a wanted item is locked.
util::Result<SecretMap> read_items(GList* items, const std::function<bool(const std::string&)>& wanted) {
  struct Best {
    std::string value;
    guint64 modified = 0;
  };
  std::map<std::string, Best> best;
  // Locked accounts are judged only after the loop, because a readable copy of the same account
  // may come later in the list.
  std::set<std::string> locked;
  bool bad_text = false;
  for (GList* l = items; l; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    GHashTable* attrs = secret_item_get_attributes(item);
    const char* account = attrs ? static_cast<const char*>(g_hash_table_lookup(attrs, "account")) : nullptr;
    // Copied before the table is released, since `account` points into it; after that the pointer
    // is only compared with null.
    std::string name = account ? account : "";
    if (attrs) g_hash_table_unref(attrs);
    if (!account || !wanted(name)) continue;
    if (secret_item_get_locked(item)) {
      locked.insert(name);
      continue;
    }
    SecretValue* v = secret_item_get_secret(item);
    // An item without a loaded secret is skipped and does not count as an empty value.
    if (!v) continue;
    guint64 modified = secret_item_get_modified(item);
    auto it = best.find(name);
    // Only a strictly later time replaces the value, so of two copies with the same time the first
    // one found stays.
    if (it == best.end() || modified > it->second.modified) {
      gsize len = 0;
      const gchar* data = secret_value_get(v, &len);
      // Built with the length, so zero bytes inside a secret do not cut it short.
      std::string value(data ? data : "", data ? len : 0);
      if (!is_valid_utf8(value)) bad_text = true;
      best[name] = Best{std::move(value), modified};
    }
    secret_value_unref(v);
  }
  // A locked copy matters only when no readable one was found: the value would otherwise seem to
  // be missing.
  for (const auto& a : locked)
    if (!best.count(a)) return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");
  if (bad_text) return util::err(kSecretNotUtf8);
  SecretMap out;
  for (auto& [k, v] : best) out.emplace(k, std::move(v.value));
  return out;
}

}  // namespace

// `wanted` narrows the result by account after the search; the attributes alone decide what the
// service returns. An account without an item is simply absent from the map.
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
  // The values are copied into `out` before the items are released.
  auto out = read_items(items, wanted);
  g_list_free_full(items, g_object_unref);
  return out;
}

// ---- Many items at once -----------------------------------------------------------------------

namespace {

// Paths per GetSecrets call: each call stays far inside the bus's reply timeout however slow the
// service is per item.
constexpr std::size_t kSecretsPerCall = 256;
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";

// Decides whether a failed property read means that the service is gone. Narrower than
// is_access_error(): an unknown object or method is not listed, since that is how a deleted item
// answers.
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
  // Slot i belongs to paths[i] whatever order the replies come in. A null slot marks an item whose
  // property could not be read.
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
        // "v" unpacks the inner value with a reference of its own, so it outlives the reply. On
        // success the caller must unref each slot that is not null.
        g_variant_get(reply, "(v)", &out[i]);
        g_variant_unref(reply);
        return util::Status::success();
      });
  // Replies that arrived before the failure already hold references, which no caller will see, so
  // they are released here.
  if (!st) {
    for (GVariant* v : out)
      if (v) g_variant_unref(v);
    return st.take_error();
  }
  return out;
}

// Frees a string array when the scope ends, early error returns included; g_strfreev accepts null.
struct Strv {
  gchar** v = nullptr;
  ~Strv() { g_strfreev(v); }
};

}  // namespace

// Returns the paths and accounts of the items of service `name`, without their secrets. An account
// stays empty when the item is gone or has no such attribute.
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
  // Unlocked paths come first, and this count marks the border: with 3 unlocked and 2 locked
  // items, indexes 3 and 4 are the locked ones. read_values() relies on that order.
  out.unlocked = out.paths.size();
  for (gchar** p = locked.v; p && *p; ++p) out.paths.emplace_back(*p);
  out.accounts.resize(out.paths.size());
  if (out.paths.empty()) return out;

  // These pointers lead into the strings of `out.paths`, which must not change while the calls are
  // under way.
  std::vector<const char*> paths;
  for (const auto& p : out.paths) paths.push_back(p.c_str());
  auto attributes = item_property(service, paths, "Attributes");
  if (!attributes) return std::move(attributes).take_error();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const char* account = nullptr;
    GVariant* a = (*attributes)[i];
    if (a && g_variant_is_of_type(a, G_VARIANT_TYPE("a{ss}")) && g_variant_lookup(a, "account", "&s", &account))
      out.accounts[i] = account;
    // "&s" lent a pointer into this variant, so the account had to be copied before the release.
    if (a) g_variant_unref(a);
  }
  return out;
}

// Fetches the secrets of the wanted unlocked items and keeps one value per account. `listing` must
// stay unchanged during the call, since the requests use pointers into its path strings.
util::Result<SecretMap> read_values(SecretService* service, const Listing& listing,
                                    const std::function<bool(const std::string&)>& wanted) {
  std::vector<bool> take(listing.paths.size(), false);
  for (std::size_t i = 0; i < listing.paths.size(); ++i)
    take[i] = listing.accounts[i] && wanted(*listing.accounts[i]);

  std::vector<const char*> read;
  // Counts unlocked items per account; a count above 1 later makes the change times worth a call.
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
  // Rounds up, so a rest gets a call of its own: 600 paths give (600 + 255) / 256 = 3 calls, with
  // 256, 256 and 88 paths.
  const std::size_t calls = (read.size() + kSecretsPerCall - 1) / kSecretsPerCall;
  std::vector<std::vector<const char*>> chunks(calls);
  for (std::size_t i = 0; i < read.size(); ++i) chunks[i / kSecretsPerCall].push_back(read[i]);
  // libsecret finds the end of the path array by a null pointer, which is added once the chunks
  // are filled.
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
          // Keyed by path, because the reply table has no order and two paths may belong to the
          // same account. Path and text are copied, as the table is released below.
          secret_at[static_cast<const char*>(key)] = std::move(text);
        }
        g_hash_table_unref(values);
        return util::Status::success();
      });
  if (!got) return got.take_error();

  // Duplicates are rare: only their change times are read.
  std::vector<const char*> repeated;
  // Copies whose secret did not come back are left out, since they cannot win anyway.
  for (const char* p : read)
    if (copies[account_at[p]] > 1 && secret_at.count(p)) repeated.push_back(p);
  std::map<std::string, guint64> modified;
  if (!repeated.empty()) {
    auto times = item_property(service, repeated, "Modified");
    if (!times) return std::move(times).take_error();
    for (std::size_t i = 0; i < repeated.size(); ++i) {
      GVariant* t = (*times)[i];
      // An item that vanished or has no proper time counts as 0, so a copy with a known later time
      // wins over it.
      modified[repeated[i]] = t && g_variant_is_of_type(t, G_VARIANT_TYPE_UINT64) ? g_variant_get_uint64(t) : 0;
      if (t) g_variant_unref(t);
    }
  }

  SecretMap out;
  std::map<std::string, guint64> best;
  for (const char* p : read) {
    auto v = secret_at.find(p);
    // The service returned no secret for this path, for example because the item was deleted after
    // the listing.
    if (v == secret_at.end()) continue;
    const std::string& account = account_at[p];
    const guint64 m = modified.count(p) ? modified[p] : 0;
    auto b = best.find(account);
    // An equal time does not replace, so the copy listed first stays. With times 50, 70 and 70 the
    // second one is kept.
    if (b != best.end() && m <= b->second) continue;
    best[account] = m;
    out[account] = v->second;
  }
  // Locked items were not read at all. They cause an error only when their account has no value
  // from an unlocked copy, so a caller never takes a locked secret for a missing one.
  for (std::size_t i = listing.unlocked; i < listing.paths.size(); ++i)
    if (take[i] && !out.count(*listing.accounts[i]))
      return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");
  if (bad_text) return util::err(kSecretNotUtf8);
  return out;
}

// Deletes the items at the given paths with many calls under way at once. It is not all or
// nothing: items deleted before a failure stay deleted.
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
          // An object the service no longer knows is already deleted, which is the result wanted,
          // so repeating a deletion succeeds.
          if (e.e->domain == G_DBUS_ERROR &&
              (e.e->code == G_DBUS_ERROR_UNKNOWN_OBJECT || e.e->code == G_DBUS_ERROR_UNKNOWN_METHOD))
            return util::Status::success();
          return from_gerror(e.e);
        }
        const gchar* prompt = nullptr;
        g_variant_get(reply, "(&o)", &prompt);
        // The path "/" is how the service says that no prompt is needed. `prompt` points into the
        // reply, so the comparison must come before the release.
        const bool asks = prompt && std::string_view(prompt) != "/";
        g_variant_unref(reply);
        // We never raise a prompt; an item the service will only delete after one stays.
        if (asks) return util::err(std::string(kSecureStorageNoAccess) + "the keyring asks before deleting");
        return util::Status::success();
      });
}

// Runs `use` with the default collection and returns its status. The pointer is only lent for the
// call; `use` does not run when the collection is missing or locked.
util::Status with_collection(SecretService* service, const std::function<util::Status(SecretCollection*)>& use) {
  GErrorPtr e;
  GObj<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, e.out()));
  if (e.e) return from_gerror(e.e);
  // An alias that points to no collection gives null without an error, so both checks are needed.
  if (!collection.p) return util::err(std::string(kSecureStorageFailure) + "no default keyring");
  if (secret_collection_get_locked(collection.p))
    return util::err(std::string(kSecureStorageNoAccess) + "the keyring is locked");
  return use(collection.p);
}

}  // namespace zephlin::platform::secret_service

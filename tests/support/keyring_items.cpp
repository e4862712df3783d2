/*
 * Stores, reads and lists keyring items directly through libsecret, identified by their service
 * and account attributes. Each call builds an attribute table, makes one synchronous request,
 * releases the table and turns a libsecret error into an exception. Tests ask private_keyring()
 * first and use a service name from private_service_name(), so their items stay apart from others
 * in the same keyring.
 */
#include "support/keyring_items.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "platform/env.hpp"
#include "platform/linux/secret_backends.hpp"
#include "platform/secret_backend.hpp"

namespace zephlin::test {
namespace {

const SecretSchema* schema() {
  // Not matching the schema name lets lookups find items by attributes alone, even if they were
  // stored under another schema. The entry with a null name ends the attribute list.
  static const SecretSchema s = {platform::kSecretServiceName,
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 }};
  return &s;
}

void check(GError* e, const char* what) {
  if (!e) return;
  // Copies the message before the error is freed. As this throws, callers release their attribute
  // table before calling it.
  std::string m = std::string(what) + ": " + e->message;
  g_error_free(e);
  throw std::runtime_error(m);
}

}  // namespace

bool private_keyring() {
  const char* flag = std::getenv("ZEPHLIN_TEST_KEYRING");
  // The service is contacted only when the flag is exactly "1"; without it the session's keyring
  // isn't even asked.
  return flag && std::string(flag) == "1" && platform::secret_service_answers(platform::process_env());
}

std::string private_service_name() {
  return std::string(platform::kSecretServiceName) + ".test-" + std::to_string(std::random_device{}());
}

void store_item(const std::string& service, const std::string& account, const std::string& value) {
  GHashTable* attrs = secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GError* e = nullptr;
  secret_password_storev_sync(schema(), attrs, SECRET_COLLECTION_DEFAULT, ("test: " + account).c_str(), value.c_str(),
                              nullptr, &e);
  g_hash_table_unref(attrs);
  check(e, "storing a test item");
}

std::optional<std::string> item_value(const std::string& service, const std::string& account) {
  GHashTable* attrs = secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GError* e = nullptr;
  gchar* v = secret_password_lookupv_sync(schema(), attrs, nullptr, &e);
  g_hash_table_unref(attrs);
  check(e, "reading a test item");
  // Null without an error means no item matches, which differs from a failed lookup: that has
  // already thrown.
  if (!v) return std::nullopt;
  std::string out(v);
  // Memory from a password lookup goes back through this call, which also wipes it, not through
  // g_free.
  secret_password_free(v);
  return out;
}

std::vector<std::string> item_accounts(const std::string& service) {
  GHashTable* attrs = secret_attributes_build(schema(), "service", service.c_str(), nullptr);
  GError* e = nullptr;
  // SECRET_SEARCH_ALL is needed because a search otherwise returns just one match. The secrets
  // aren't loaded, as only the attributes are read.
  GList* items = secret_service_search_sync(nullptr, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &e);
  g_hash_table_unref(attrs);
  check(e, "listing test items");
  std::vector<std::string> out;
  for (GList* l = items; l; l = l->next) {
    GHashTable* a = secret_item_get_attributes(SECRET_ITEM(l->data));
    const char* account = static_cast<const char*>(g_hash_table_lookup(a, "account"));
    // An item without an account still adds an entry, so the list's length equals the number of
    // items.
    out.push_back(account ? account : "");
    g_hash_table_unref(a);
  }
  // The search hands over both the list and a reference on each item; this releases the two
  // together.
  g_list_free_full(items, g_object_unref);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zephlin::test

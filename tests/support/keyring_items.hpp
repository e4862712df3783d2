#pragma once
// Direct access to the items of the throw-away test keyring, past the backend: to plant items as
// earlier versions stored them, to damage one, and to see which items exist.
#include <optional>
#include <string>
#include <vector>

namespace zephlin::test {

// True inside the private session scripts/test starts (ZEPHLIN_TEST_KEYRING=1 and a Secret
// Service answering); never the user's keyring.
bool private_keyring();
inline constexpr const char* kNoPrivateKeyring =
    "set ZEPHLIN_TEST_KEYRING=1 inside a private dbus-run-session with a throw-away gnome-keyring "
    "(scripts/test does this) to run against a real Secret Service";

// A service attribute no other test run uses.
std::string private_service_name();

// An item of its own (attributes service, account) in the default collection, replacing one.
void store_item(const std::string& service, const std::string& account, const std::string& value);
std::optional<std::string> item_value(const std::string& service, const std::string& account);
// The account attribute of every item of the service, sorted, one per item.
std::vector<std::string> item_accounts(const std::string& service);

}  // namespace zephlin::test

#pragma once
// Which parts of a node are secrets, and turning them into credential references and back. The same
// rules serve nodes.json and snapshot bodies; only the account names differ.
//
// Secrets: the members uuid, password and hysteria.obfsPassword; the source and the sourceType when
// they are a URL (a subscription address carries the user's token); and, inside raw, extra and headers, every text
// under a credential key (password, uuid, auth, auth-str, obfs-password, private-key,
// pre-shared-key, Authorization, Proxy-Authorization, ...) and every text equal to one of the node's
// own secrets. Each place is named by a "where": "password", "uuid", "obfsPassword", "source", or
// "raw/<JSON pointer>", "extra/<pointer>", "headers/<pointer>".
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "platform/secret_backend.hpp"

namespace zephlin::util::rec {
class TextOut;
}

namespace zephlin::node_secrets {

// Whose credential entries a node's references may name. The program writes a reference only to the
// node's own entries, so only those forms are references: any other text starting with "secret:" (from
// a subscription, an import, a share link, the page) is the node's data, kept as written and never
// looked up.
struct Owner {
  std::string own;     // the node's own accounts: "node:<id>:"; a member's is exactly own + its name
  std::string source;  // the accounts of its subscription URL: "node-source:"
  // A copy of the node (a snapshot body's) may also hold the references of the node itself in the
  // list, "node:<id>:", which the list had not resolved when the copy was made; empty: none.
  std::string also;
  bool member(std::string_view where, std::string_view text) const;  // password, uuid, obfsPassword
  bool source_ref(std::string_view text) const;
  bool block(std::string_view text) const;  // a text inside raw, extra or headers
};
// The node list's owner of the node with this id.
Owner node_owner(std::string_view id);

// The account for a place of the node's secrets; value is the plain text going there.
using AccountFor = std::function<std::string(std::string_view where, const std::string& value)>;

// What takes the place of the node's plain secrets, leaving the node as it is: each member set here
// replaces the node's own (the stores write this over the node instead of a copy; apply lays it on).
struct References {
  std::optional<std::string> password, uuid, obfsPassword, source, sourceType;
  // The texts inside raw, extra and headers that become references: the place of each in the node's
  // own value (which stays as it is; JsonValue::Replacements tells how a place is counted), and its
  // reference. The walk finds them without building a value made by a recipe.
  using Texts = util::JsonValue::Replacements;
  Texts raw, extra, headers;
};
// held, when given, also gets what held_accounts(node, result) gives, found in the same walk.
// References the node holds already stay when owner owns them; every other text is data.
util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, platform::SecretMap& out,
                                        std::vector<std::string_view>* held, const Owner& owner);
// The node list's: owner is node_owner(node.id).
util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, platform::SecretMap& out,
                                        std::vector<std::string_view>* held = nullptr);
// The same with the entries appended as they are found, each account once for the node; a long list's
// entries are put in account order once, rather than searched for one by one.
using Entries = std::vector<std::pair<std::string, std::string>>;
util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, Entries& out,
                                        std::vector<std::string_view>* held, const Owner& owner);
util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, Entries& out,
                                        std::vector<std::string_view>* held = nullptr);
void apply(ProxyNode& node, References r);
// The member of a stored node that holds its kernel verdict ({"rules": n, "runs": b}), after the
// node's own; only the stored lists carry it.
inline constexpr std::string_view kVerdictKey = "kernelVerdict";
// The node as a stored list holds it, with r laid over it: the pretty text of the node after
// apply(node, r), written by the record writer, and its kernel verdict when it has one.
void write_stored(const ProxyNode& node, const References& r, util::rec::TextOut& out);
// A stored list's text, refs[i] laid over nodes[i], handed out in pieces through spill (which empties
// out); fails, having written only part of it, when it would nest deeper than the readers take.
util::Status write_stored_list(const std::vector<ProxyNode>& nodes, const std::vector<References>& refs,
                               std::string& out, const std::function<void(std::string&)>& spill);

// Replaces every reference the node holds (of owner's) by its value in entries. A reference without an
// entry stays as it is (the secret may come back, and the file must not lose the reference); returns
// how many. The overloads without an owner are the node list's (node_owner(node.id)).
std::size_t resolve(ProxyNode& node, const platform::SecretMap& entries, const Owner& owner);
std::size_t resolve(ProxyNode& node, const platform::SecretMap& entries);

// Appends the account of every reference the node holds (with r put over it).
void referenced_accounts(const ProxyNode& node, std::vector<std::string>& out, const Owner& owner);
void referenced_accounts(const ProxyNode& node, std::vector<std::string>& out);
void referenced_accounts(const ProxyNode& node, const References& r, std::vector<std::string>& out);
// The accounts of the references the node holds itself where r does not replace them, as views into
// the node: valid while it lives unchanged.
void held_accounts(const ProxyNode& node, const References& r, std::vector<std::string_view>& out,
                   const Owner& owner);
void held_accounts(const ProxyNode& node, const References& r, std::vector<std::string_view>& out);

// A copy to hand out: references that could not be resolved are removed, so a reference is never
// taken for the secret itself. Texts that only look like one stay.
ProxyNode without_references(ProxyNode node, const Owner& owner);
ProxyNode without_references(ProxyNode node);

// Why the node's secrets could not be kept in the credential store (a value or an id too long for
// it), or nothing.
std::optional<std::string> unstorable(const ProxyNode& node);

// Applies changes to the credential store, then runs write (a store file's text made and flushed, not
// yet in place). The outcome of the changes: the caller puts the file in place only once they are in.
util::Status apply_beside(platform::SecretBackend& store, const platform::SecretChanges& changes,
                          const std::function<void()>& write);

// The account of a subscription URL kept beside a node: one entry per distinct URL.
std::string source_account(std::string_view prefix, const std::string& url);

}  // namespace zephlin::node_secrets

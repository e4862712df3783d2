/*
 * Swaps the credentials in a proxy node for references to named entries in a secret map, and swaps
 * them back. to_references first gathers the plain values of the node's fields, walks the JSON
 * blocks with that list so that copies point at the field's entry, then stores the fields; node
 * and map change only once all of it succeeded. resolve puts the values back, while
 * without_references drops the references instead. unstorable rehearses the forward step on a
 * copy. Empty values and existing references are passed over when storing.
 */
#include "core/node_store/node_secrets.hpp"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "core/secret_store/secret_store.hpp"

namespace zephlin::node_secrets {
namespace {

using util::Json;

// Keys whose text values are credentials, compared without case, "-" and "_".
bool is_credential_key(std::string_view key) {
  std::string k;
  k.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    k += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  // Entries must be lower case without "-" or "_", since that is the form of k: "Pre-Shared_Key"
  // arrives as "presharedkey". The whole name has to match, so "password2" does not count.
  static const char* const keys[] = {"password",      "passwd",     "uuid",          "auth",         "authstr",
                                     "obfspassword",  "privatekey", "presharedkey",  "psk",          "token",
                                     "authorization", "proxyauthorization"};
  for (const char* x : keys)
    if (k == x) return true;
  return false;
}

bool is_url(const std::string& s) {
  auto p = s.find("://");
  if (p == std::string::npos || p == 0) return false;
  for (std::size_t i = 0; i < p; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// Escapes a key the way JSON Pointer does, so that a "/" inside a key cannot pass for a level of
// the path: "a/b~c" becomes "a~1b~0c".
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// The first 16 of SHA-256's 32 bytes as 32 lower-case hex digits, high half first: byte 0xa7 gives
// "a7". kLongestWhere in unstorable counts on this length.
std::string short_hash(std::string_view text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The node's own plain secrets, with the where of each: a copy inside raw becomes that reference.
struct Own {
  // A view of the literal for_each_field passes; a name built at run time would have to outlive
  // the list.
  std::string_view where;
  std::string value;
};

struct Walk {
  const std::vector<Own>& own;
  const AccountFor& account;
  platform::SecretMap& out;
  std::vector<std::pair<std::string, std::string>>& pending;  // where, value of own secrets used
  std::optional<std::string> error;

  // The reference for a secret text found at where, or nothing when it stays.
  std::optional<std::string> ref_for(const std::string& where, const std::string& value, bool credential);

  // Tells whether run would find anything to replace, so an unaffected block is not copied. Its
  // conditions mirror those of run and ref_for and have to change with them.
  bool needs(const Json& j, bool credential) const {
    if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      if (s.empty() || secret_store::is_ref(s)) return false;
      if (credential) return true;
      for (const Own& o : own)
        if (o.value == s) return true;
      return false;
    }
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it)
        if (needs(it.value(), credential || is_credential_key(it.key()))) return true;
      return false;
    }
    if (j.is_array()) {
      for (const auto& e : j)
        if (needs(e, credential)) return true;
    }
    return false;
  }

  // Replaces strings in place and extends where on the way down, as in "raw/users/0/password".
  // credential is inherited: under an "auth" object each string counts, whatever its own key.
  // After the first error the rest of the walk does nothing.
  void run(Json& j, const std::string& where, bool credential) {
    if (error) return;
    if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      if (s.empty() || secret_store::is_ref(s)) return;
      if (auto r = ref_for(where, s, credential)) j = std::move(*r);
    } else if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it)
        run(it.value(), where + "/" + pointer_token(it.key()), credential || is_credential_key(it.key()));
    } else if (j.is_array()) {
      std::size_t i = 0;
      for (auto& e : j) run(e, where + "/" + std::to_string(i++), credential);
    }
  }
};

// Stores value under account(where), or under a hashed where when that account is too long.
std::optional<std::string> store(const AccountFor& account, const std::string& where, const std::string& value,
                                 platform::SecretMap& out, std::optional<std::string>& error) {
  std::string a = account(where, value);
  // Only a path inside a block is hashed. A plain field name such as "password" has no "/" and
  // keeps its account even when too long, which entry_problem then judges.
  if (a.size() > secret_store::kMaxAccount && where.find('/') != std::string::npos)
    a = account("h/" + short_hash(where), value);
  if (auto e = secret_store::entry_problem(a, value)) {
    error = *e;
    return std::nullopt;
  }
  out[a] = value;
  return secret_store::make_ref(a);
}

std::optional<std::string> Walk::ref_for(const std::string& where, const std::string& value, bool credential) {
  // A copy of one of the node's own secrets points at that secret's entry: nothing stored twice.
  for (const Own& o : own)
    if (o.value == value) {
      // The account is built without store's hashing, which agrees with the field's own entry
      // because field names hold no "/". That entry is written later, by the field pass of
      // to_references. If two fields hold the same value, the first in own is used.
      std::string a = account(o.where, value);
      return secret_store::make_ref(a);
    }
  if (!credential) return std::nullopt;
  return store(account, where, value, out, error);
}

// Each JSON block of the node that may repeat secrets.
template <class F>
void for_each_block(ProxyNode& node, F&& f) {
  f("raw", node.raw);
  f("extra", node.extra);
  f("headers", node.headers);
}

// source is not visited here, so to_references handles it apart. resolve, referenced_accounts and
// without_references list the fields by name: a new secret field has to be added there too.
template <class F>
void for_each_field(ProxyNode& node, F&& f) {
  f("password", node.password);
  f("uuid", node.uuid);
  if (node.hysteria) f("obfsPassword", node.hysteria->obfsPassword);
}

// Gives account names without the reference prefix. An account used in several places is listed
// once for each.
void collect_refs(const Json& j, std::vector<std::string>& out) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (secret_store::is_ref(s)) out.push_back(s.substr(secret_store::kRefPrefix.size()));
  } else if (j.is_object() || j.is_array()) {
    for (const auto& e : j) collect_refs(e, out);
  }
}

bool has_ref(const Json& j) {
  if (j.is_string()) return secret_store::is_ref(j.get_ref<const std::string&>());
  if (j.is_object() || j.is_array())
    for (const auto& e : j)
      if (has_ref(e)) return true;
  return false;
}

// Replaces references found in entries (keep_missing: others stay; else they become "").
void resolve_json(Json& j, const platform::SecretMap* entries, std::size_t& unresolved) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!secret_store::is_ref(s)) return;
    if (entries) {
      auto it = entries->find(s.substr(secret_store::kRefPrefix.size()));
      if (it != entries->end()) {
        // s refers into j and is gone after this assignment, hence the return at once.
        j = it->second;
        return;
      }
    }
    ++unresolved;
    if (!entries) j = "";
  } else if (j.is_object() || j.is_array()) {
    for (auto& e : j) resolve_json(e, entries, unresolved);
  }
}

}  // namespace

std::string source_account(std::string_view prefix, const std::string& url) {
  return std::string(prefix) + "source:" + short_hash(url);
}

// On failure neither node nor out is changed: new entries collect in mine and new values in the
// two lists below. Running it again on a converted node adds nothing, since references are
// skipped.
util::Status to_references(ProxyNode& node, const AccountFor& account, platform::SecretMap& out) {
  platform::SecretMap mine;
  std::optional<std::string> error;
  std::vector<Own> own;
  for_each_field(node, [&](std::string_view where, std::optional<std::string>& v) {
    if (v && !v->empty() && !secret_store::is_ref(*v)) own.push_back(Own{where, *v});
  });

  std::vector<std::pair<std::string, std::string>> pending;
  Walk walk{own, account, mine, pending, std::nullopt};
  std::vector<std::pair<std::optional<util::JsonValue>*, Json>> changed_blocks;
  for_each_block(node, [&](std::string_view name, std::optional<util::JsonValue>& block) {
    if (!block || walk.error || !walk.needs(block->get(), name == "headers" ? false : false)) return;
    // The walk edits a copy, so an error halfway leaves the node's block as it was.
    Json copy = block->get();
    walk.run(copy, std::string(name), false);
    changed_blocks.emplace_back(&block, std::move(copy));
  });
  if (walk.error) return util::err(*walk.error);

  std::vector<std::pair<std::optional<std::string>*, std::string>> changed_fields;
  for_each_field(node, [&](std::string_view where, std::optional<std::string>& v) {
    if (error || !v || v->empty() || secret_store::is_ref(*v)) return;
    if (auto r = store(account, std::string(where), *v, mine, error)) changed_fields.emplace_back(&v, std::move(*r));
  });
  // A source that is not a URL stays in the node as plain text.
  if (node.source && is_url(*node.source) && !error) {
    if (auto r = store(account, "source", *node.source, mine, error)) changed_fields.emplace_back(&node.source, std::move(*r));
  }
  if (error) return util::err(*error);
  // Nothing can be refused from here on. The stored pointers lead into node, whose fields and
  // blocks have not been touched until now. An entry of the same name in out is overwritten.
  for (auto& [block, j] : changed_blocks) *block = util::JsonValue(std::move(j));
  for (auto& [field, ref] : changed_fields) *field = std::move(ref);
  for (auto& [k, v] : mine) out[k] = std::move(v);
  return util::Status::success();
}

// Returns how many references had no entry; these stay as they are, so a later call with more
// entries can fill them. One missing account used in two places counts twice.
std::size_t resolve(ProxyNode& node, const platform::SecretMap& entries) {
  std::size_t unresolved = 0;
  auto field = [&](std::optional<std::string>& v) {
    if (!v || !secret_store::is_ref(*v)) return;
    auto it = entries.find(v->substr(secret_store::kRefPrefix.size()));
    if (it == entries.end()) ++unresolved;
    else *v = it->second;
  };
  field(node.password);
  field(node.uuid);
  field(node.source);
  if (node.hysteria) field(node.hysteria->obfsPassword);
  for_each_block(node, [&](std::string_view, std::optional<util::JsonValue>& block) {
    if (!block || !has_ref(block->get())) return;
    Json copy = block->get();
    resolve_json(copy, &entries, unresolved);
    block = util::JsonValue(std::move(copy));
  });
  return unresolved;
}

void referenced_accounts(const ProxyNode& node, std::vector<std::string>& out) {
  auto field = [&](const std::optional<std::string>& v) {
    if (v && secret_store::is_ref(*v)) out.push_back(v->substr(secret_store::kRefPrefix.size()));
  };
  field(node.password);
  field(node.uuid);
  field(node.source);
  if (node.hysteria) field(node.hysteria->obfsPassword);
  for (const auto* block : {&node.raw, &node.extra, &node.headers})
    if (*block) collect_refs((*block)->get(), out);
}

// Works on its own copy of the node. A field with a reference becomes absent, while one inside a
// block becomes "", which keeps the keys and array positions around it.
ProxyNode without_references(ProxyNode node) {
  auto field = [](std::optional<std::string>& v) {
    if (v && secret_store::is_ref(*v)) v.reset();
  };
  field(node.password);
  field(node.uuid);
  field(node.source);
  if (node.hysteria) field(node.hysteria->obfsPassword);
  for_each_block(node, [&](std::string_view, std::optional<util::JsonValue>& block) {
    if (!block || !has_ref(block->get())) return;
    Json copy = block->get();
    std::size_t n = 0;
    resolve_json(copy, nullptr, n);
    block = util::JsonValue(std::move(copy));
  });
  return node;
}

std::optional<std::string> unstorable(const ProxyNode& node) {
  // The longest account a node's secret gets: a snapshot body's, with a hashed place.
  constexpr std::size_t kLongestPrefix = std::string_view("snapshot:snap_").size() + 36 + 1 + 6 + 1;
  // "h/" takes 2 bytes and short_hash 32, with one more byte beside them. The prefix above comes
  // to 58, so an ID may have at most kMaxAccount - 93 bytes.
  constexpr std::size_t kLongestWhere = 1 + 2 + 32;
  const std::string who = "节点 " + node.name + " 无法存入凭据存储: ";
  if (kLongestPrefix + node.id.size() + kLongestWhere > secret_store::kMaxAccount)
    return who + "节点 ID 太长（" + std::to_string(node.id.size()) + " 字节）";
  // The trial finds values that entry_problem refuses; its "node:" accounts are shorter than the
  // longest form, which is why the length is checked separately above. Copy and sink are
  // discarded.
  ProxyNode copy = node;
  platform::SecretMap sink;
  auto st = to_references(copy, [&](std::string_view where, const std::string&) {
    return "node:" + node.id + ":" + std::string(where);
  }, sink);
  if (!st.ok()) return who + st.error();
  return std::nullopt;
}

}  // namespace zephlin::node_secrets

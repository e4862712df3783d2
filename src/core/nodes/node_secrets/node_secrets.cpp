#include "core/nodes/node_secrets/node_secrets.hpp"

#include <algorithm>
#include <iterator>
#include <span>

#include <nlohmann/json.hpp>

#include "core/state/secret_store/secret_store.hpp"
#include "util/text/ascii.hpp"
#include "util/ids.hpp"
#include "util/json_limits.hpp"
#include "util/rec.hpp"
#include "util/record_text.hpp"

namespace zephlin::node_secrets {
namespace {

using util::Json;

// The node's secret members: every path below (references, the stored text, resolving, the
// accounts held) walks this one list. "where" names the member's entry; a source is a secret only
// when it is a URL, and shares the entry of an equal source before it.
struct Member {
  std::string_view key;  // in the node record, or in its hysteria block
  std::string_view where;
  bool source;
  std::optional<std::string> ProxyNode::*in_node;             // null: in the hysteria block
  std::optional<std::string> HysteriaConfig::*in_hysteria;  // when in_node is null
  std::optional<std::string> References::*in_refs;
};
constexpr Member kMembers[] = {
    {"password", "password", false, &ProxyNode::password, nullptr, &References::password},
    {"uuid", "uuid", false, &ProxyNode::uuid, nullptr, &References::uuid},
    {"obfsPassword", "obfsPassword", false, nullptr, &HysteriaConfig::obfsPassword, &References::obfsPassword},
    {"source", "source", true, &ProxyNode::source, nullptr, &References::source},
    {"sourceType", "source", true, &ProxyNode::sourceType, nullptr, &References::sourceType},
};
constexpr std::size_t kMemberCount = std::size(kMembers);

// The member's text in the node (const or not); null when its block is absent.
template <class Node>
auto slot(Node& node, const Member& m) -> decltype(&node.password) {
  if (m.in_node) return &(node.*m.in_node);
  return node.hysteria ? &((*node.hysteria).*m.in_hysteria) : nullptr;
}

// The node's JSON blocks that may repeat secrets, or hold their own under credential keys.
struct Block {
  std::string_view name;  // its key, and the first part of the where of a text inside it
  std::optional<util::JsonValue> ProxyNode::*in_node;
  References::Texts References::*in_refs;
};
constexpr Block kBlocks[] = {
    {"raw", &ProxyNode::raw, &References::raw},
    {"extra", &ProxyNode::extra, &References::extra},
    {"headers", &ProxyNode::headers, &References::headers},
};

bool replaces_nothing(const References& r) {
  for (const Member& m : kMembers)
    if (r.*m.in_refs) return false;
  for (const Block& b : kBlocks)
    if (!(r.*b.in_refs).empty()) return false;
  return true;
}

// Keys whose text values are credentials, compared without case, "-" and "_".
bool is_credential_key(std::string_view key) {
  // Every key of the walk comes here: no allocation, and longer keys are none of these.
  // Most keys are told apart by their first letter, most of the rest by their length.
  std::size_t first = 0;
  while (first < key.size() && (key[first] == '-' || key[first] == '_')) ++first;
  if (first == key.size()) return false;
  switch (key[first] | 0x20) {
    case 'a': case 'o': case 'p': case 't': case 'u': break;
    default: return false;
  }
  char buf[24];
  std::size_t n = 0;
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    if (n == sizeof buf) return false;
    buf[n++] = util::text::ascii_lower(c);
  }
  const std::string_view k(buf, n);
  switch (n) {
    case 3: return k == "psk";
    case 4: return k == "uuid" || k == "auth";
    case 5: return k == "token";
    case 6: return k == "passwd";
    case 7: return k == "authstr";
    case 8: return k == "password";
    case 10: return k == "privatekey";
    case 12: return k == "obfspassword" || k == "presharedkey";
    case 13: return k == "authorization";
    case 18: return k == "proxyauthorization";
    default: return false;
  }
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

void append_pointer_token(std::string& out, std::string_view key) {
  bool plain = true;
  for (char c : key) plain = plain && c != '~' && c != '/';
  if (plain) {
    out += key;
    return;
  }
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
}

// The node's own plain secrets, with the where of each: a copy inside raw becomes that reference. The
// account and the reference are made once, by the first of the copy and the member to need them.
struct Own {
  std::string_view where;
  const std::string* value = nullptr;  // the node's own text
  std::string account, ref;
  void make(const AccountFor& account_for) {
    if (!account.empty()) return;
    account = account_for(where, *value);
    ref = secret_store::make_ref(account);
  }
};

// Finds the texts of a JSON block that become references, leaving the block as it is. It takes the
// block's events, so a raw made by a recipe is walked without being built.
struct Walk final : util::JsonValue::Visitor {
  Walk(std::span<Own> own, const AccountFor& account, Entries& out,
       std::vector<std::string_view>* held, const Owner& owner)
      : own(own), account(account), out(out), held(held), owner(owner) {}

  std::span<Own> own;
  const AccountFor& account;
  Entries& out;
  std::vector<std::string_view>* held;  // the references met, when wanted
  const Owner& owner;
  std::optional<std::string> error;

  // The reference for a secret text found at the place walked, or nothing when it stays.
  std::optional<std::string> ref_for(std::string_view value, bool credential);

  void run(std::string_view name, const util::JsonValue& block, References::Texts& into) {
    block_name = name;
    found = &into;
    texts = 0;
    credential = false;
    levels.clear();
    block.visit(*this);
  }

 private:
  // Per open object or array: whether it lies under a credential key, and the member or item being
  // walked in it (an item by its index). The place's text is made only when a secret is stored.
  struct Level {
    bool credential;
    std::string_view key;
    std::size_t next = 0;
  };
  std::string_view block_name;
  References::Texts* found = nullptr;
  std::size_t texts = 0;    // strings seen: the place of the next
  bool credential = false;  // the value coming lies under a credential key
  std::vector<Level> levels;

  // The place walked: "raw/plugin-opts/password".
  std::string where() const {
    std::string w(block_name);
    for (const Level& l : levels) {
      w += '/';
      if (l.next > 0) w += std::to_string(l.next - 1);
      else append_pointer_token(w, l.key);
    }
    return w;
  }
  void open() { levels.push_back(Level{credential, {}}); }
  void close() {
    credential = levels.back().credential;
    levels.pop_back();
  }
  void begin_object() override { open(); }
  void end_object() override { close(); }
  void begin_array() override { open(); }
  void end_array() override { close(); }
  void key(std::string_view k) override {
    Level& l = levels.back();
    l.key = k;
    credential = l.credential || is_credential_key(k);
  }
  void item() override {
    Level& l = levels.back();
    ++l.next;
    credential = l.credential;
  }
  void string(std::string_view s) override {
    const std::size_t place = texts++;
    if (error || s.empty()) return;
    if (owner.block(s)) {
      if (held) held->push_back(s.substr(secret_store::kRefPrefix.size()));
      return;
    }
    if (auto r = ref_for(s, credential)) found->emplace_back(place, std::move(*r));
  }
};

// The block with the texts found put in their places (counted as JsonValue::Replacements counts them).
Json replaced(const Json& j, const References::Texts& texts, std::size_t& seen, std::size_t& next) {
  if (j.is_string()) {
    if (next < texts.size() && texts[next].first == seen++) return Json(texts[next++].second);
    return j;
  }
  if (j.is_object()) {
    Json o = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) o.emplace(it.key(), replaced(it.value(), texts, seen, next));
    return o;
  }
  if (j.is_array()) {
    Json a = Json::array();
    for (const auto& e : j) a.push_back(replaced(e, texts, seen, next));
    return a;
  }
  return j;
}

// Stores value under account(where), or under a hashed where when that account is too long.
// A value found by a walk is made a string once, here, and moves into out.
std::optional<std::string> store(const AccountFor& account, const std::string& where, std::string value,
                                 Entries& out, std::optional<std::string>& error) {
  std::string a = account(where, value);
  if (a.size() > secret_store::kMaxAccount && where.find('/') != std::string::npos)
    a = account("h/" + util::text_digest(where), value);
  if (auto e = secret_store::entry_problem(a, value)) {
    error = *e;
    return std::nullopt;
  }
  std::string ref = secret_store::make_ref(a);
  out.emplace_back(std::move(a), std::move(value));
  return ref;
}

std::optional<std::string> Walk::ref_for(std::string_view value, bool credential) {
  // A copy of one of the node's own secrets points at that secret's entry: nothing stored twice.
  for (Own& o : own)
    if (*o.value == value) {
      o.make(account);
      return o.ref;
    }
  if (!credential) return std::nullopt;
  return store(account, where(), std::string(value), out, error);
}

// The accounts the block's references name, as views into the block (which keeps its texts for as
// long as it lives, also when a recipe makes it).
struct CollectRefs final : util::JsonValue::Visitor {
  CollectRefs(std::vector<std::string_view>& out, const Owner& owner) : out(out), owner(owner) {}
  std::vector<std::string_view>& out;
  const Owner& owner;
  void string(std::string_view s) override {
    if (owner.block(s)) out.push_back(s.substr(secret_store::kRefPrefix.size()));
  }
};

struct HasRef final : util::JsonValue::Visitor {
  explicit HasRef(const Owner& owner) : owner(owner) {}
  const Owner& owner;
  bool seen = false;
  void string(std::string_view s) override { seen = seen || owner.block(s); }
};

bool has_ref(const util::JsonValue& block, const Owner& owner) {
  HasRef h(owner);
  block.visit(h);
  return h.seen;
}

// Replaces references found in entries (keep_missing: others stay; else they become "").
void resolve_json(Json& j, const platform::SecretMap* entries, std::size_t& unresolved, const Owner& owner) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (!owner.block(s)) return;
    if (entries) {
      auto it = entries->find(s.substr(secret_store::kRefPrefix.size()));
      if (it != entries->end()) {
        j = it->second;
        return;
      }
    }
    ++unresolved;
    if (!entries) j = "";
  } else if (j.is_object() || j.is_array()) {
    for (auto& e : j) resolve_json(e, entries, unresolved, owner);
  }
}

// Texts this short fit the credential store whatever their place (its limit is 2560 bytes, also as
// UTF-16): the id check bounds every account (a long place in a block is hashed), so only a long
// value can be refused.
constexpr std::size_t kSurelyStorable = 1280;

struct LongestText final : util::JsonValue::Visitor {
  std::size_t longest = 0;
  void string(std::string_view s) override { longest = std::max(longest, s.size()); }
};

bool short_texts(const util::JsonValue& block) {
  LongestText l;
  block.visit(l);
  return l.longest <= kSurelyStorable;
}

bool all_short(const ProxyNode& node) {
  for (const Member& m : kMembers)
    if (const auto* v = slot(node, m); v && *v && (*v)->size() > kSurelyStorable) return false;
  for (const Block& b : kBlocks)
    if (const auto& v = node.*b.in_node; v && !short_texts(*v)) return false;
  return true;
}

// Whether the member's text is a reference of owner's.
bool owned_ref(const Member& m, const std::optional<std::string>* v, const Owner& owner) {
  return v && *v && (m.source ? owner.source_ref(**v) : owner.member(m.where, **v));
}

// held_accounts of the node's own members (its blocks aside).
void held_fields(const ProxyNode& node, const References& r, std::vector<std::string_view>& out, const Owner& owner) {
  for (const Member& m : kMembers) {
    const auto* v = slot(node, m);
    if (!(r.*m.in_refs) && owned_ref(m, v, owner))
      out.push_back(std::string_view(**v).substr(secret_store::kRefPrefix.size()));
  }
}

// The account a text names when it is a reference at all.
std::string_view account_named(std::string_view text) {
  return secret_store::is_ref(text) ? text.substr(secret_store::kRefPrefix.size()) : std::string_view();
}

}  // namespace

bool Owner::member(std::string_view where, std::string_view text) const {
  const std::string_view a = account_named(text);
  auto under = [&](const std::string& prefix) {
    return !prefix.empty() && a.size() == prefix.size() + where.size() && a.starts_with(prefix) && a.ends_with(where);
  };
  return under(own) || under(also);
}

bool Owner::source_ref(std::string_view text) const {
  const std::string_view a = account_named(text);
  return a.size() > source.size() && a.starts_with(source);
}

bool Owner::block(std::string_view text) const {
  const std::string_view a = account_named(text);
  auto under = [&](const std::string& prefix) { return !prefix.empty() && a.size() > prefix.size() && a.starts_with(prefix); };
  return under(own) || under(also);
}

Owner node_owner(std::string_view id) {
  Owner o;
  o.own.reserve(5 + id.size() + 1);
  o.own += "node:";
  o.own += id;
  o.own += ':';
  o.source = "node-source:";  // source_account("node-", url) without the URL's digest
  return o;
}

std::string source_account(std::string_view prefix, const std::string& url) {
  return std::string(prefix) + "source:" + util::text_digest(url);
}

util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, platform::SecretMap& out,
                                        std::vector<std::string_view>* held) {
  return references_for(node, account, out, held, node_owner(node.id));
}

util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, Entries& out,
                                        std::vector<std::string_view>* held) {
  return references_for(node, account, out, held, node_owner(node.id));
}

util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, platform::SecretMap& out,
                                        std::vector<std::string_view>* held, const Owner& owner) {
  Entries mine;
  auto r = references_for(node, account, mine, held, owner);
  // An account out already has takes the new value.
  if (r.ok())
    for (auto& [k, v] : mine) out.insert_or_assign(std::move(k), std::move(v));
  return r;
}

util::Result<References> references_for(const ProxyNode& node, const AccountFor& account, Entries& out,
                                        std::vector<std::string_view>* held, const Owner& owner) {
  // Appended as they are found; a failure takes them back.
  const std::size_t before = out.size();
  auto failed = [&](std::string why) {
    out.resize(before);
    return util::err(std::move(why));
  };
  std::optional<std::string> error;
  References r;
  Own owned[kMemberCount];
  std::optional<std::string>* owned_targets[kMemberCount];  // the member each of owned replaces
  std::size_t owns = 0;
  for (const Member& m : kMembers) {
    const auto* v = slot(node, m);
    if (m.source || !v || !*v || (*v)->empty() || owner.member(m.where, **v)) continue;
    owned[owns] = Own{m.where, &**v, {}, {}};
    owned_targets[owns++] = &(r.*m.in_refs);
  }
  const std::span<Own> own(owned, owns);
  Walk walk(own, account, out, held, owner);
  for (const Block& b : kBlocks) {
    const auto& block = node.*b.in_node;
    if (!block || walk.error) continue;
    walk.run(b.name, *block, r.*b.in_refs);
  }
  if (walk.error) return failed(*walk.error);

  for (std::size_t j = 0; j < owns; ++j) {
    Own& o = owned[j];
    o.make(account);
    if (auto e = secret_store::entry_problem(o.account, *o.value)) {
      error = *e;
      break;
    }
    *owned_targets[j] = std::move(o.ref);
    out.emplace_back(std::move(o.account), *o.value);
  }
  // A text that only looks like a reference is kept like any other: as it is, unless it is a URL. The
  // kind of source is the URL itself when the import had no other name for it: the same entry.
  for (std::size_t i = 0; i < kMemberCount && !error; ++i) {
    const Member& m = kMembers[i];
    const auto* v = slot(node, m);
    if (!m.source || !v || !*v || !is_url(**v)) continue;
    std::optional<std::string>& into = r.*m.in_refs;
    for (std::size_t j = 0; j < i && !into; ++j)
      if (kMembers[j].source && r.*kMembers[j].in_refs && *slot(node, kMembers[j]) == *v) into = r.*kMembers[j].in_refs;
    if (!into) into = store(account, std::string(m.where), **v, out, error);
  }
  if (error) return failed(*error);
  if (held) held_fields(node, r, *held, owner);
  return r;
}

void apply(ProxyNode& node, References r) {
  for (const Block& b : kBlocks) {
    const References::Texts& texts = r.*b.in_refs;
    auto& block = node.*b.in_node;
    if (texts.empty() || !block) continue;
    std::size_t seen = 0, next = 0;
    block = util::JsonValue(replaced(block->get(), texts, seen, next));
  }
  for (const Member& m : kMembers)
    if (auto& ref = r.*m.in_refs)
      if (auto* v = slot(node, m)) *v = std::move(ref);
}

namespace {
// The node's kernel verdict is the store's own, written after the node's last member ("region").
bool region_and_verdict(const ProxyNode& node, std::string_view key, util::rec::TextOut& p) {
  if (key != "region") return false;
  if (node.region) {
    p.declared_key(key);
    p.string(*node.region);
  }
  if (node.kernel.rules != 0) {
    p.declared_key(kVerdictKey);
    p.begin_object();
    p.declared_key("rules");
    p.unsigned_integer(node.kernel.rules);
    p.declared_key("runs");
    p.boolean(node.kernel.runs);
    p.end_object();
  }
  return true;
}
}  // namespace

void write_stored(const ProxyNode& node, const References& r, util::rec::TextOut& out) {
  if (replaces_nothing(r))
    return util::rec::write_text_over(
        node, [&node](std::string_view key, util::rec::TextOut& p) { return region_and_verdict(node, key, p); }, out);
  auto text = [](std::string_view key, const std::optional<std::string>& v, util::rec::TextOut& p) {
    if (!v) return false;
    p.declared_key(key);
    p.string(*v);
    return true;
  };
  auto block = [](std::string_view key, const std::optional<util::JsonValue>& v, const References::Texts& texts,
                  util::rec::TextOut& p) {
    if (texts.empty() || !v) return false;
    p.declared_key(key);
    v->write(p, &texts);
    return true;
  };
  // Members of the hysteria block are written over it; the others over the node.
  auto over = [&](bool in_hysteria) {
    return [&r, &text, in_hysteria](std::string_view key, util::rec::TextOut& p) {
      for (const Member& m : kMembers)
        if ((m.in_node == nullptr) == in_hysteria && m.key == key) return text(key, r.*m.in_refs, p);
      return false;
    };
  };
  bool hysteria_refs = false;
  for (const Member& m : kMembers) hysteria_refs = hysteria_refs || (!m.in_node && r.*m.in_refs);
  util::rec::write_text_over(
      node,
      [&](std::string_view key, util::rec::TextOut& p) {
        for (const Block& b : kBlocks)
          if (b.name == key) return block(key, node.*b.in_node, r.*b.in_refs, p);
        if (key == "hysteria" && hysteria_refs && node.hysteria) {
          p.declared_key(key);
          util::rec::write_text_over(*node.hysteria, over(true), p);
          return true;
        }
        if (region_and_verdict(node, key, p)) return true;
        return over(false)(key, p);
      },
      out);
}

util::Status write_stored_list(const std::vector<ProxyNode>& nodes, const std::vector<References>& refs,
                               std::string& out, const std::function<void(std::string&)>& spill) {
  util::rec::TextOut p(out, spill);
  p.begin_array();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    p.item();
    write_stored(nodes[i], refs[i], p);
  }
  p.end_array();
  if (p.deepest() > util::kMaxNesting) return util::err(util::too_deep_message());
  return util::Status::success();
}

std::size_t resolve(ProxyNode& node, const platform::SecretMap& entries) {
  return resolve(node, entries, node_owner(node.id));
}

std::size_t resolve(ProxyNode& node, const platform::SecretMap& entries, const Owner& owner) {
  std::size_t unresolved = 0;
  for (const Member& m : kMembers) {
    auto* v = slot(node, m);
    if (!owned_ref(m, v, owner)) continue;
    auto it = entries.find((*v)->substr(secret_store::kRefPrefix.size()));
    if (it == entries.end()) ++unresolved;
    else *v = it->second;
  }
  for (const Block& b : kBlocks) {
    auto& block = node.*b.in_node;
    if (!block || !has_ref(*block, owner)) continue;
    // Moved out when the node alone holds it (a list just read): no second copy of every block.
    Json value = block->take();
    resolve_json(value, &entries, unresolved, owner);
    block = util::JsonValue(std::move(value));
  }
  return unresolved;
}

void referenced_accounts(const ProxyNode& node, std::vector<std::string>& out) {
  referenced_accounts(node, References{}, out);
}

void referenced_accounts(const ProxyNode& node, std::vector<std::string>& out, const Owner& owner) {
  std::vector<std::string_view> held;
  held_accounts(node, References{}, held, owner);
  out.insert(out.end(), held.begin(), held.end());
}

void held_accounts(const ProxyNode& node, const References& r, std::vector<std::string_view>& out) {
  held_accounts(node, r, out, node_owner(node.id));
}

void held_accounts(const ProxyNode& node, const References& r, std::vector<std::string_view>& out,
                   const Owner& owner) {
  held_fields(node, r, out, owner);
  // The texts r replaces were no references: every reference of a block is the node's own.
  for (const Block& b : kBlocks) {
    const auto& block = node.*b.in_node;
    if (!block) continue;
    CollectRefs c(out, owner);
    block->visit(c);
  }
}

void referenced_accounts(const ProxyNode& node, const References& r, std::vector<std::string>& out) {
  std::vector<std::string_view> held;
  held_accounts(node, r, held);
  out.insert(out.end(), held.begin(), held.end());
  for (const Member& m : kMembers)
    if (const auto& ref = r.*m.in_refs) out.push_back(ref->substr(secret_store::kRefPrefix.size()));
  for (const Block& b : kBlocks)
    for (const auto& [at, ref] : r.*b.in_refs) out.push_back(ref.substr(secret_store::kRefPrefix.size()));
}

ProxyNode without_references(ProxyNode node) {
  const Owner owner = node_owner(node.id);
  return without_references(std::move(node), owner);
}

ProxyNode without_references(ProxyNode node, const Owner& owner) {
  for (const Member& m : kMembers)
    if (auto* v = slot(node, m); owned_ref(m, v, owner)) v->reset();
  for (const Block& b : kBlocks) {
    auto& block = node.*b.in_node;
    if (!block || !has_ref(*block, owner)) continue;
    Json copy = block->get();
    std::size_t n = 0;
    resolve_json(copy, nullptr, n, owner);
    block = util::JsonValue(std::move(copy));
  }
  return node;
}

std::optional<std::string> unstorable(const ProxyNode& node) {
  // The longest account a node's secret gets: a snapshot body's, with a hashed place.
  constexpr std::size_t kLongestPrefix = std::string_view("snapshot:snap_").size() + 36 + 1 + 6 + 1;
  constexpr std::size_t kLongestWhere = 1 + 2 + 32;
  // Only a refusal names the node: every node of a merge comes through here.
  auto who = [&node] { return "节点 " + node.name + " 无法存入凭据存储: "; };
  if (kLongestPrefix + node.id.size() + kLongestWhere > secret_store::kMaxAccount)
    return who() + "节点 ID 太长（" + std::to_string(node.id.size()) + " 字节）";
  if (all_short(node)) return std::nullopt;
  platform::SecretMap sink;
  auto st = references_for(node, [&](std::string_view where, const std::string&) {
    return "node:" + node.id + ":" + std::string(where);
  }, sink);
  if (!st.ok()) return who() + st.error();
  return std::nullopt;
}

util::Status apply_beside(platform::SecretBackend& store, const platform::SecretChanges& changes,
                          const std::function<void()>& write) {
  const util::Status applied = changes.empty() ? util::Status::success() : store.apply(changes);
  write();
  return applied;
}

}  // namespace zephlin::node_secrets

/*
 * Keeps the proxy node list in memory and in nodes.json, with passwords and uuids plain in memory
 * but replaced in the file by references into a credential store. The constructor loads the file,
 * swaps references for their values, fills in absent regions and saves again if that changed
 * anything. Methods that change the list edit it under the state lock, let the lock go and then
 * save, since saving locks again. Saving converts copies of the nodes, so memory keeps the plain
 * values. The known map in the state records what each account holds, which spares the store a
 * write for an unchanged secret.
 */
#include "core/node_store/node_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "core/region/region.hpp"
#include "core/secret_store/secret_store.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"

namespace zephlin {
namespace {

using util::Json;

// Lets callers learn whether a rewrite is needed before they copy the whole JSON value. Iterating
// an object yields its values, so object keys are not compared.
bool has_string(const Json& j, const std::string& a, const std::string& b) {
  switch (j.type()) {
    case Json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      return s == a || s == b;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& e : j)
        if (has_string(e, a, b)) return true;
      return false;
    default:
      return false;
  }
}

// Replaces, at any depth, every string for which `swap` gives a replacement.
template <class F>
void replace_strings(Json& j, const F& swap) {
  // Text put in here is not searched again, so a secret that happens to equal another reference
  // stays as it was put.
  if (j.is_string()) {
    if (const std::string* r = swap(j.get_ref<const std::string&>())) j = *r;
  } else if (j.is_array() || j.is_object()) {
    for (auto& e : j) replace_strings(e, swap);
  }
}

struct Replacement {
  std::string from;
  std::string to;
};

// The raw entry an importer kept may repeat the node's secrets; the file gets the references there too.
void replace_in_raw(std::optional<util::JsonValue>& raw, const std::optional<Replacement>& first,
                    const std::optional<Replacement>& second) {
  if (!raw) return;
  const std::string none;
  if (!has_string(raw->get(), first ? first->from : none, second ? second->from : none)) return;
  Json copy = raw->get();
  replace_strings(copy, [&](const std::string& s) -> const std::string* {
    // With password and uuid both "abc", the first test picks the password reference; the second
    // then compares that reference, not "abc", with the uuid, so the password reference stands.
    const std::string* out = nullptr;
    if (first && s == first->from) out = &first->to;
    // Applied in turn, as two passes would: the uuid pass sees what the password pass left.
    if (second && (out ? *out : s) == second->from) out = &second->to;
    return out;
  });
  raw = util::JsonValue(std::move(copy));
}

}  // namespace

namespace node_store {

std::string password_account(std::string_view node_id) { return "node:" + std::string(node_id) + ":password"; }
std::string uuid_account(std::string_view node_id) { return "node:" + std::string(node_id) + ":uuid"; }

std::string node_identity_key(const ProxyNode& node) {
  // All branches are lvalues of one type, so the reference binds to the node's own member without
  // a copy. A uuid wins over a password, and a password over the method.
  const std::optional<std::string>& credential = node.uuid ? node.uuid : node.password ? node.password : node.method;
  // Type "vless", server "Example.COM", port 443 and uuid "u1" give "vless|example.com|443|u1".
  // The name and id take no part, so a renamed node still counts as the same one.
  std::string key = node.type;
  key += '|';
  key += util::text::to_lower(node.server);
  key += '|';
  key += std::to_string(node.port);
  key += '|';
  if (credential) key += *credential;
  return key;
}

std::unique_ptr<NodeStore> load(const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                                util::Logger& log) {
  return std::make_unique<NodeStore>(data_dir / "nodes.json", std::move(secrets), log);
}

}  // namespace node_store

NodeStore::NodeStore(std::optional<std::filesystem::path> file, std::shared_ptr<platform::SecretBackend> secrets,
                     util::Logger& log)
    : file_(std::move(file)), secrets_(std::move(secrets)), log_(&log) {
  load();
}

void NodeStore::load() {
  if (!file_) return;
  auto parsed = util::store_file::load<std::vector<ProxyNode>>(
      *file_, [](std::string_view text) { return node_store::read_node_list_text(text); }, *log_);
  if (!parsed) return;

  // Filled privately and handed to state_ in one step at the end, after the secrets are resolved.
  State s;
  s.nodes = std::move(*parsed);
  bool changed = false;
  std::size_t kept_refs = 0;
  std::string store_error;

  // One account's answer, remembered while a single node is processed. Failed means the store
  // could not answer; an empty value without failure means it has no such entry. The two lead to
  // opposite treatment of the reference.
  struct Lookup {
    std::string account;
    bool failed = false;
    std::optional<std::string> value;
  };
  std::vector<Lookup> looked;
  for (ProxyNode& node : s.nodes) {
    looked.clear();
    // Asks the store at most once per account and node, failures included, since the raw entry may
    // need the same accounts as the members. It returns a copy because a later push_back may move
    // the elements of looked.
    auto lookup = [&](const std::string& account) -> Lookup {
      for (const Lookup& l : looked)
        if (l.account == account) return l;
      Lookup l{account};
      auto r = secret_store::get_entry(*secrets_, account);
      if (!r.ok()) {
        l.failed = true;
        if (store_error.empty()) store_error = r.error();
      } else {
        l.value = std::move(*r);
        // Recording the value read lets the next save see that the store already holds it.
        if (l.value) s.known[account] = *l.value;
      }
      looked.push_back(l);
      return l;
    };
    auto resolve = [&](std::optional<std::string>& member) {
      if (!member || !secret_store::is_ref(*member)) return;
      Lookup l = lookup(member->substr(secret_store::kRefPrefix.size()));
      if (l.failed) {
        // The entry may well exist: keep the reference so the next save does not drop the secret.
        ++kept_refs;
      } else if (!l.value) {
        // The store answered that the entry does not exist, so the reference is dead; dropping it
        // must also reach the file, hence changed.
        member.reset();
        changed = true;
      } else {
        member = std::move(*l.value);
      }
    };
    resolve(node.password);
    resolve(node.uuid);

    if (node.raw) {
      const std::string pw_account = node_store::password_account(node.id);
      const std::string uuid_account = node_store::uuid_account(node.id);
      const std::string pw_ref = secret_store::make_ref(pw_account);
      const std::string uuid_ref = secret_store::make_ref(uuid_account);
      if (has_string(node.raw->get(), pw_ref, uuid_ref)) {
        // A side whose lookup gave no value stays empty, and its references in the raw entry are
        // left as they are.
        std::optional<Replacement> pw, uuid;
        if (Lookup l = lookup(pw_account); l.value) pw = Replacement{pw_ref, *l.value};
        if (Lookup l = lookup(uuid_account); l.value) uuid = Replacement{uuid_ref, *l.value};
        Json copy = node.raw->get();
        replace_strings(copy, [&](const std::string& str) -> const std::string* {
          if (pw && str == pw->from) return &pw->to;
          if (uuid && str == uuid->from) return &uuid->to;
          return nullptr;
        });
        node.raw = util::JsonValue(std::move(copy));
      }
    }

    if (!node.region) {
      node.region = template_import::detect_region(node);
      changed = true;
    }
  }
  if (kept_refs > 0)
    log_->warn("nodes.json: the credential store could not be read (" + store_error + "); " +
               std::to_string(kept_refs) + " secret references kept unresolved");
  state_.set(std::move(s));
  // Must follow state_.set, because save writes what state_ holds.
  if (changed) save_quietly();
}

util::Status NodeStore::save() {
  if (!file_) return util::Status::success();
  // Held until the function returns, so known and the list cannot change between storing the
  // secrets and writing the file.
  auto l = state_.lock();
  State& s = *l;
  std::size_t plain_kept = 0;
  std::string store_error;

  // Gives the plain value that the reference now stands for, or nothing when the member stays as is.
  auto store = [&](std::optional<std::string>& member, const std::string& account) -> std::optional<Replacement> {
    // Text that is already a reference passes through unchanged; this is how one kept after a
    // failed lookup gets back into the file.
    if (!member || member->empty() || secret_store::is_ref(*member)) return std::nullopt;
    auto known = s.known.find(account);
    if (known == s.known.end() || known->second != *member) {
      auto st = secret_store::set_entry(*secrets_, account, *member);
      if (!st.ok()) {
        // After a failed write the entry's content is uncertain. If the old value stayed in known
        // and the member later returned to it, save would skip the write and emit a reference to a
        // doubtful entry.
        if (known != s.known.end()) s.known.erase(known);
        ++plain_kept;
        if (store_error.empty()) store_error = st.error();
        return std::nullopt;
      }
      s.known[account] = *member;
    }
    // Keeps the plain text as "from" so that copies of it in the raw entry can be found.
    Replacement r{std::move(*member), secret_store::make_ref(account)};
    member = r.to;
    return r;
  };

  util::OJson out = util::OJson::array();
  for (const ProxyNode& node : s.nodes) {
    ProxyNode copy = node;
    auto pw = store(copy.password, node_store::password_account(copy.id));
    auto uuid = store(copy.uuid, node_store::uuid_account(copy.id));
    if (pw || uuid) replace_in_raw(copy.raw, pw, uuid);
    out.push_back(node_store::node_to_json(copy));
  }
  if (plain_kept > 0)
    log_->warn("nodes.json: " + std::to_string(plain_kept) + " secrets could not be stored in the credential store (" +
               store_error + ") and are written in plain");
  return util::store_file::write(*file_, util::dump_pretty(out));
}

void NodeStore::save_quietly() {
  auto st = save();
  if (!st.ok()) log_->warn("nodes.json could not be saved: " + st.error());
}

std::vector<ProxyNode> NodeStore::list_nodes() { return state_.lock()->nodes; }

std::optional<ProxyNode> NodeStore::get_node(std::string_view id) {
  auto l = state_.lock();
  for (const ProxyNode& n : l->nodes)
    if (n.id == id) return n;
  return std::nullopt;
}

std::size_t NodeStore::append_nodes(std::vector<ProxyNode> nodes) {
  const std::size_t count = nodes.size();
  for (ProxyNode& n : nodes)
    if (!n.region) n.region = template_import::detect_region(n);
  {
    auto l = state_.lock();
    auto& list = l->nodes;
    list.insert(list.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  }
  save_quietly();
  return count;
}

MergeCount NodeStore::merge_nodes(std::vector<ProxyNode> nodes) {
  for (ProxyNode& n : nodes)
    if (!n.region) n.region = template_import::detect_region(n);
  MergeCount count;
  {
    // The block ends the lock before save_quietly, which needs it again.
    auto l = state_.lock();
    auto& list = l->nodes;
    std::unordered_set<std::string> keys;
    keys.reserve(list.size() + nodes.size());
    for (const ProxyNode& n : list) keys.insert(node_store::node_identity_key(n));
    for (ProxyNode& n : nodes) {
      // Keys of accepted nodes join the set, so duplicates within the incoming batch are skipped
      // too: with K stored and K, M, M coming in, one is added and two are skipped. The key is
      // built before the node is moved from.
      if (keys.insert(node_store::node_identity_key(n)).second) {
        list.push_back(std::move(n));
        ++count.added;
      } else {
        ++count.skipped;
      }
    }
  }
  if (count.added > 0) save_quietly();
  return count;
}

std::size_t NodeStore::replace_all_nodes(std::vector<ProxyNode> nodes) {
  const std::size_t count = nodes.size();
  state_.lock()->nodes = std::move(nodes);
  save_quietly();
  return count;
}

// The caller holds the state lock. Forgetting the known value matters as much as deleting the
// entry: otherwise adding the same secret again would skip the store and write a reference to an
// entry that is gone.
void NodeStore::delete_entries(State& s, const std::string& id) {
  for (const std::string& account : {node_store::password_account(id), node_store::uuid_account(id)}) {
    (void)secret_store::delete_entry(*secrets_, account);
    s.known.erase(account);
  }
}

std::size_t NodeStore::remove_nodes(const std::set<std::string>& ids) {
  if (ids.empty()) return 0;
  std::size_t removed = 0;
  {
    auto l = state_.lock();
    auto& list = l->nodes;
    // Entries go first, while the list still has the nodes whose ids name the accounts.
    for (const ProxyNode& n : list)
      if (ids.count(n.id)) delete_entries(*l, n.id);
    const std::size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ProxyNode& n) { return ids.count(n.id) > 0; }),
               list.end());
    removed = before - list.size();
  }
  if (removed > 0) save_quietly();
  return removed;
}

bool NodeStore::delete_node(const std::string& id) {
  bool removed = false;
  {
    auto l = state_.lock();
    delete_entries(*l, id);
    auto& list = l->nodes;
    const std::size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ProxyNode& n) { return n.id == id; }), list.end());
    removed = list.size() != before;
  }
  if (removed) save_quietly();
  return removed;
}

// Saves even when the list was already empty, and hands the status to the caller as well as
// logging it. The list in memory stays cleared if the write fails.
util::Status NodeStore::clear_nodes() {
  {
    auto l = state_.lock();
    for (const ProxyNode& n : l->nodes) delete_entries(*l, n.id);
    l->nodes.clear();
  }
  auto st = save();
  if (!st.ok()) log_->warn("nodes.json could not be saved: " + st.error());
  return st;
}

// Makes the next save write this account's secret again instead of relying on the remembered
// value.
void NodeStore::forget_secret(const std::string& account) { state_.lock()->known.erase(account); }

}  // namespace zephlin

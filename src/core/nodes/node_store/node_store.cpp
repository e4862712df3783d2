#include "core/nodes/node_store/node_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <charconv>
#include <functional>
#include <iterator>
#include <set>
#include <unordered_set>
#include <numeric>

#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/nodes/region/region.hpp"
#include "core/state/list_salvage/list_salvage.hpp"
#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "platform/secret_backend.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"
#include "util/rec.hpp"
#include "util/record_define.hpp"

namespace zephlin {
namespace {

using util::Json;

constexpr std::string_view kNodePrefix = "node:";
constexpr std::string_view kSourcePrefix = "node-source:";
// What see throws is its caller's, not a fault of the list: kept in failed, to be thrown again once
// the list's lock is let go (which it would otherwise poison).
NodeStore::ListSeen caught(const NodeStore::ListSeen& see, std::exception_ptr& failed) {
  return [&see, &failed](const std::vector<ProxyNode>& list) {
    try {
      see(list);
    } catch (...) {
      failed = std::current_exception();
    }
  };
}

// Shows beside the list as saved, when given.
void show_beside(const NodeStore::ListSeen& beside, const std::vector<ProxyNode>& list, std::exception_ptr& failed) {
  if (beside) caught(beside, failed)(list);
}

// Puts nodes taken out of a list back at their places, given in ascending order.
void put_back(std::vector<ProxyNode>& list, std::vector<std::pair<std::size_t, ProxyNode>>& taken) {
  for (auto& [at, n] : taken) list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(n));
}

bool node_account(std::string_view account) {
  return account.starts_with(kNodePrefix) || account.starts_with(kSourcePrefix);
}

node_secrets::AccountFor accounts_of(const std::string& id) {
  return [&id](std::string_view where, const std::string& value) {
    if (where == "source") return node_secrets::source_account("node-", value);
    std::string a;
    a.reserve(kNodePrefix.size() + id.size() + 1 + where.size());
    a += kNodePrefix;
    a += id;
    a += ':';
    a += where;
    return a;
  };
}

// A node's identity key in its four parts. The key's first three '|' part it, so two keys are equal
// exactly when their parts are, also when a type or a server holds a '|' itself.
struct KeyParts {
  std::string_view type, server, port, credential;
  char digits[8];
};

// The key's text where the node's own texts are not its parts: a server to lower-case, or a '|'.
std::optional<std::string> key_text(const ProxyNode& node) {
  bool own = node.type.find('|') == std::string::npos;
  for (const char c : node.server)
    if ((c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80 || c == '|') {
      own = false;
      break;
    }
  if (own) return std::nullopt;
  return node_store::node_identity_key(node);
}

void key_parts(const ProxyNode& node, const std::string* text, KeyParts& p) {
  if (text) {
    std::string_view rest = *text;
    std::string_view* parts[] = {&p.type, &p.server, &p.port};
    for (std::string_view* part : parts) {
      const std::size_t bar = rest.find('|');
      *part = rest.substr(0, bar);
      rest.remove_prefix(bar + 1);
    }
    p.credential = rest;
    return;
  }
  p.type = node.type;
  p.server = node.server;
  const auto end = std::to_chars(p.digits, p.digits + sizeof p.digits, node.port).ptr;
  p.port = std::string_view(p.digits, static_cast<std::size_t>(end - p.digits));
  const std::optional<std::string>& credential = node.uuid ? node.uuid : node.password ? node.password : node.method;
  p.credential = credential ? std::string_view(*credential) : std::string_view();
}

std::uint64_t hash_of(const KeyParts& p) {
  std::uint64_t h = 0;
  for (const std::string_view part : {p.type, p.server, p.port, p.credential})
    h = (h ^ std::hash<std::string_view>{}(part)) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 32);
}

bool same_parts(const KeyParts& a, const KeyParts& b) {
  return a.type == b.type && a.server == b.server && a.port == b.port && a.credential == b.credential;
}

// What a save lays over the nodes, and the credential entries that wants.
struct ListReferences {
  std::vector<node_secrets::References> refs;  // one per node, in list order
  platform::SecretMap wanted;
  // The accounts of the references the nodes hold already, as views into them.
  std::vector<std::string_view> held;
};

// The references of a list, in list order, and the entries the credential store is to hold for them.
util::Result<ListReferences> list_references(const std::vector<ProxyNode>& nodes) {
  ListReferences out;
  out.refs.resize(nodes.size());
  node_secrets::Entries entries;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ProxyNode& node = nodes[i];
    auto r = node_secrets::references_for(node, accounts_of(node.id), entries, &out.held);
    if (!r.ok()) return util::err("节点 " + node.name + " 的凭据无法保存: " + r.error());
    out.refs[i] = std::move(*r);
  }
  // Put in account order once, each entry then going in beside the one before. Of an account found
  // twice (a shared subscription URL, or a repeated id) the last value is kept, as a map written in
  // list order keeps it.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (e + 1 < entries.size() && entries[e + 1].first == entries[e].first) continue;
    out.wanted.emplace_hint(out.wanted.end(), std::move(entries[e].first), std::move(entries[e].second));
  }
  return out;
}

// A node as nodes.json holds it: its own members and the kernel verdict the store kept with it.
struct StoredNode {
  ProxyNode node;
};

const util::rec::Table<StoredNode>& record_table(const StoredNode*) {
  static const util::rec::Table<StoredNode> t = [] {
    util::rec::Table<StoredNode> table{"ProxyNode", util::rec::embedded(&StoredNode::node)};
    util::rec::Field<StoredNode> verdict{node_secrets::kVerdictKey, util::rec::Presence::defaulted_null};
    verdict.read = [](StoredNode& r, const util::rec::View& v) {
      // A verdict that does not read is none: the node is judged again.
      r.node.kernel = KernelVerdict{};
      if (v.kind() != util::rec::View::Kind::Object) return;
      try {
        v.enter();
        KernelVerdict k;
        v.for_each_member([&k](std::string_view key, const util::rec::View& m) {
          if (key == "rules") k.rules = util::rec::Codec<std::uint32_t>::read(m);
          else if (key == "runs") k.runs = util::rec::Codec<bool>::read(m);
        });
        r.node.kernel = k;
      } catch (const util::rec::Failure&) {
        r.node.kernel = KernelVerdict{};
      }
    };
    verdict.write = [](const StoredNode&, util::OJson&, std::string_view) {};
    table.fields.push_back(std::move(verdict));
    return table;
  }();
  return t;
}

std::vector<ProxyNode> nodes_of(std::vector<StoredNode> stored) {
  std::vector<ProxyNode> nodes;
  nodes.reserve(stored.size());
  for (StoredNode& s : stored) nodes.push_back(std::move(s.node));
  return nodes;
}

util::Result<std::vector<ProxyNode>> read_nodes(std::string_view text) {
  auto stored = util::rec::read_text<std::vector<StoredNode>>(text);
  if (!stored.ok()) return std::move(stored).take_error();
  return nodes_of(std::move(*stored));
}

// nodes.json when the whole does not read: every record that still reads on its own.
util::Result<util::store_file::Salvaged<std::vector<ProxyNode>>> salvage_nodes(std::string_view text) {
  return list_salvage::salvage_list<ProxyNode>(text, [](const Json& j) -> util::Result<ProxyNode> {
    auto stored = util::rec::read_value<StoredNode>(j);
    if (!stored.ok()) return std::move(stored).take_error();
    return std::move(stored->node);
  });
}

}  // namespace

namespace node_store {

std::string password_account(std::string_view node_id) { return "node:" + std::string(node_id) + ":password"; }
std::string uuid_account(std::string_view node_id) { return "node:" + std::string(node_id) + ":uuid"; }

std::string node_identity_key(const ProxyNode& node) {
  const std::optional<std::string>& credential = node.uuid ? node.uuid : node.password ? node.password : node.method;
  std::string key = node.type;
  key += '|';
  key += util::text::to_lower(node.server);
  key += '|';
  key += std::to_string(node.port);
  key += '|';
  if (credential) key += *credential;
  return key;
}

IdentityKeys::IdentityKeys(std::size_t expected) { keys_.reserve(expected); }

bool IdentityKeys::Same::operator()(const Key& a, const Key& b) const {
  // Keys of one bucket mostly differ in their hash: the nodes' texts (far apart in memory) are read
  // only when it is the same.
  if (a.hash != b.hash) return false;
  KeyParts p, q;
  key_parts(*a.node, a.text ? &*a.text : nullptr, p);
  key_parts(*b.node, b.text ? &*b.text : nullptr, q);
  return same_parts(p, q);
}

IdentityKeys::Key IdentityKeys::key_of(const ProxyNode& node) {
  Key k{&node, key_text(node), 0};
  KeyParts p;
  key_parts(node, k.text ? &*k.text : nullptr, p);
  k.hash = hash_of(p);
  return k;
}

std::pair<std::size_t, bool> IdentityKeys::try_emplace(const ProxyNode& node, std::size_t value) {
  auto [it, fresh] = keys_.try_emplace(key_of(node), value);
  return {it->second, fresh};
}

std::vector<char> IdentityKeys::insert_all(const std::vector<const ProxyNode*>& nodes) {
  std::vector<char> fresh(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) fresh[i] = keys_.try_emplace(key_of(*nodes[i]), 0).second;
  return fresh;
}

std::unique_ptr<NodeStore> load(const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                                util::Logger& log, KernelJudge judge) {
  return std::make_unique<NodeStore>(data_dir / "nodes.json", std::move(secrets), log, std::move(judge));
}

}  // namespace node_store

NodeStore::NodeStore(std::optional<std::filesystem::path> file, std::shared_ptr<platform::SecretBackend> secrets,
                     util::Logger& log, KernelJudge judge)
    : file_(std::move(file)), secrets_(std::move(secrets)), judge_(std::move(judge)), log_(&log) {
  load();
}

bool NodeStore::judge_unjudged(std::vector<ProxyNode>& nodes) const {
  bool decided = false;
  for (ProxyNode& n : nodes) decided = node_store::judge(n, judge_) || decided;
  return decided;
}

void NodeStore::load() {
  if (!file_) return;
  bool clean = true;
  auto parsed = util::store_file::load_salvaging<std::vector<ProxyNode>>(
      *file_, [](std::string_view text) { return read_nodes(text); },
      [&clean](std::string_view text) {
        clean = false;
        return salvage_nodes(text);
      },
      *log_);
  if (!parsed) return;

  State s;
  s.nodes = std::move(*parsed);
  // The accounts the list refers to, in order and each once, pointing into the nodes (no copies).
  std::vector<std::string_view> referenced;
  for (const ProxyNode& n : s.nodes) node_secrets::held_accounts(n, node_secrets::References{}, referenced);
  std::sort(referenced.begin(), referenced.end());
  referenced.erase(std::unique(referenced.begin(), referenced.end()), referenced.end());

  // One read of the credential store for the whole list: every entry of the program where the store
  // can list them (which also finds the entries no node needs any more), else the referenced ones.
  platform::SecretMap entries;
  bool listed = false;
  std::optional<std::string> store_error;
  if (!referenced.empty() || clean) {
    if (auto all = secrets_->load_all(); all.ok()) {
      entries = std::move(*all);
      listed = true;
    } else if (all.error() != platform::kCannotList) {
      // A damaged credential file fails here once (and is set aside): nothing is resolved this time.
      if (!referenced.empty()) store_error = all.error();
    } else if (!referenced.empty()) {
      const std::vector<std::string> accounts(referenced.begin(), referenced.end());
      if (auto many = secrets_->get_many(accounts); many.ok()) entries = std::move(*many);
      else store_error = many.error();
    }
  }

  // Which entries the list refers to, found while the views still point at references: resolving
  // puts the values in their place.
  const std::size_t referenced_count = referenced.size();
  std::vector<char> refers(entries.size(), 0);
  {
    auto ref = referenced.begin();
    std::size_t i = 0;
    for (const auto& [account, value] : entries) {
      while (ref != referenced.end() && *ref < account) ++ref;
      refers[i++] = ref != referenced.end() && *ref == account;
    }
    referenced.clear();
  }

  bool changed = !clean;
  std::size_t unresolved = 0;
  if (!store_error) {
    for (ProxyNode& node : s.nodes) unresolved += node_secrets::resolve(node, entries);
  }
  platform::SecretChanges orphans;
  std::optional<std::set<std::string, std::less<>>> kept_aside;
  std::size_t i = 0;
  std::vector<std::string> others;
  for (auto& [account, value] : entries) {
    const bool referred = refers[i++];
    if (!node_account(account)) {
      if (listed) others.push_back(account);
      continue;
    }
    // In account order: each goes in at the end.
    if (referred) {
      s.known.emplace_hint(s.known.end(), account, std::move(value));
    } else if (listed && clean) {
      // A list set aside still names its nodes' entries: they stay until the user lets it go.
      if (!kept_aside) kept_aside = secret_store::accounts_named_aside(*file_);
      if (!kept_aside->contains(account)) orphans.remove.push_back(account);
    }
  }
  for (ProxyNode& node : s.nodes) {
    if (!node.region) {
      node.region = region::detect_region(node);
      changed = true;
    }
  }
  // A file of an older version, or judged by other rules: decided once here, and kept by the save.
  if (judge_unjudged(s.nodes)) changed = true;
  if (store_error) {
    // The entries may well exist: the references stay, so no later save drops a secret.
    s.warning = "节点凭据暂时无法读取（" + *store_error + "）；" + std::to_string(referenced_count) + " 个凭据引用已保留";
    log_->warn("nodes.json: the credential store could not be read (" + *store_error + "); " +
               std::to_string(referenced_count) + " secret references kept unresolved");
  } else if (unresolved > 0) {
    s.warning = std::to_string(unresolved) + " 个节点凭据在凭据存储中找不到；引用已保留，恢复凭据存储后即可使用";
    log_->warn("nodes.json: " + std::to_string(unresolved) +
               " secret references have no entry in the credential store; kept unresolved");
  }
  state_.set(std::move(s));
  if (listed) {
    std::lock_guard<std::mutex> g(listed_mutex_);
    listed_others_ = std::move(others);
  }
  if (!orphans.empty()) {
    // Left by a change that was cut off between writing secrets and writing the list.
    if (auto st = secrets_->apply(orphans); !st.ok())
      log_->warn("nodes.json: entries without a node could not be removed: " + st.error());
  }
  if (changed) save_quietly();
}

std::optional<std::string> NodeStore::credential_warning() { return state_.lock()->warning; }

std::optional<std::vector<std::string>> NodeStore::take_listed_accounts() {
  std::lock_guard<std::mutex> g(listed_mutex_);
  return std::exchange(listed_others_, std::nullopt);
}

util::Status NodeStore::save(util::store_file::Batch* change) {
  if (!file_) return util::Status::success();
  auto l = state_.lock();
  return save_locked(*l, change);
}

util::Status NodeStore::save_locked(State& s, util::store_file::Batch* change) {
  if (!file_) return util::Status::success();
  auto found = list_references(s.nodes);
  if (!found.ok()) return util::err(found.error());
  platform::SecretMap& wanted = found->wanted;
  std::vector<node_secrets::References>& refs = found->refs;
  std::vector<std::string_view>& held = found->held;
  // Secrets first: a kill after this leaves entries without a node, which the next load sweeps.
  // Both maps are in account order: one walk through both, the entries to write moved over whole. The
  // same walk finds the entries the saved list will no longer refer to: the known accounts it does not
  // want and its nodes do not hold (those views, sorted, are walked alongside). The list's text needs
  // only the references, so the walk runs beside it, before the secrets it finds are written.
  platform::SecretChanges changes;
  platform::SecretChanges gone;
  // What puts the entries written back as they were, for a list that then does not take its place:
  // the old list names them and must find its own values. (A new entry stays: the next load sweeps
  // what no node names.)
  platform::SecretChanges undo;
  auto split = [&] {
    std::sort(held.begin(), held.end());
    auto own = held.begin();
    auto known = s.known.begin();
    auto pass_known_before = [&](const std::string* account) {
      for (; known != s.known.end() && (account == nullptr || known->first < *account); ++known) {
        while (own != held.end() && *own < known->first) ++own;
        if (own == held.end() || *own != known->first) gone.remove.push_back(known->first);
      }
    };
    for (auto it = wanted.begin(); it != wanted.end();) {
      auto next = std::next(it);
      pass_known_before(&it->first);
      bool same = false;
      if (known != s.known.end() && known->first == it->first) {
        same = known->second && *known->second == it->second;
        if (!same && known->second) undo.set.emplace_hint(undo.set.end(), known->first, *known->second);
        ++known;
      }
      if (!same) changes.set.insert(changes.set.end(), wanted.extract(it));
      it = next;
    }
    pass_known_before(nullptr);
  };
  // The list's text is written and flushed after the secrets; it takes its place only once they are
  // in, and the store learns what it wrote.
  std::optional<util::Result<util::store_file::PendingWrite>> list;
  auto text = [&](std::string& out, const util::store_file::Spill& spill) {
    return node_secrets::write_stored_list(s.nodes, refs, out, spill);
  };
  util::Status secrets_written = util::Status::success();
  auto secrets = [&] {
    split();
    if (!changes.empty()) secrets_written = secrets_->apply(changes);
    if (secrets_written.ok()) {
      // In account order: each lands beside the last. The accounts move over with their values.
      auto at = s.known.begin();
      while (!changes.set.empty()) {
        auto entry = changes.set.extract(changes.set.begin());
        at = s.known.insert_or_assign(at, std::move(entry.key()), std::move(entry.mapped()));
      }
    }
    wanted.clear();
  };
  secrets();
  list.emplace(util::store_file::prepare_streamed(*file_, text));
  if (!secrets_written.ok()) {
    // Nothing in the clear: the file stays as it was and the change waits in memory.
    // Some may have been written: their values are unknown now, and they are still ours.
    for (const auto& [account, value] : changes.set) s.known[account] = std::nullopt;
    log_->warn("nodes.json not saved: the credential store refused " + std::to_string(changes.set.size()) +
               " secrets (" + secrets_written.error() + ")");
    return util::err("凭据存储写入失败，节点列表未保存: " + secrets_written.error());
  }
  util::Status placed = list->ok() ? (*list)->commit(change) : util::Status(util::err(list->error()));
  if (!placed.ok()) {
    if (!undo.empty()) {
      if (auto back = secrets_->apply(undo); back.ok()) {
        for (auto& [account, value] : undo.set) s.known[account] = std::move(value);
      } else {
        log_->warn("nodes.json: the secrets written for a list that was not saved could not be put back (" +
                   back.error() + ")");
        for (const auto& [account, value] : undo.set) s.known[account] = std::nullopt;
      }
    }
    return placed;
  }

  // Last, with the list in place, the entries it no longer refers to. Within a change across stores
  // the list stands only at its commit: until then the old list still names them.
  if (!gone.empty()) {
    auto forget = [this](const platform::SecretChanges& entries, State& held) {
      if (auto st = secrets_->apply(entries); !st.ok()) {
        log_->warn("nodes.json: entries of removed nodes could not be deleted (" + st.error() +
                   "); they are swept at the next start");
      }
      for (const auto& a : entries.remove) held.known.erase(a);
    };
    if (!util::store_file::in_batch(change, *file_)) {
      forget(gone, s);
    } else {
      util::store_file::after_commit(change, [this, forget, gone = std::move(gone)] {
        auto l = state_.lock();
        forget(gone, *l);
      });
    }
  }
  return util::Status::success();
}

util::Status NodeStore::save_or_take_back(State& s, const std::function<void(std::vector<ProxyNode>&)>& undo,
                                          util::store_file::Batch* change) {
  util::Status st = save_locked(s, change);
  if (st.ok()) return st;
  undo(s.nodes);
  log_->warn("nodes.json could not be saved: " + st.error());
  return util::err("节点列表保存失败: " + st.error());
}

void NodeStore::save_quietly() {
  if (auto st = save(); !st.ok()) log_->warn("nodes.json could not be saved: " + st.error());
}

std::vector<ProxyNode> NodeStore::ready_nodes(std::vector<ProxyNode> nodes) {
  // The refusals are logged and dropped in list order.
  std::vector<std::optional<std::string>> why(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    why[i] = node_secrets::unstorable(nodes[i]);
    if (!why[i] && !nodes[i].region) nodes[i].region = region::detect_region(nodes[i]);
    if (!why[i]) node_store::judge(nodes[i], judge_);
  }
  // In place: a second list of tens of thousands of nodes costs fresh memory for each.
  std::size_t i = 0;
  std::erase_if(nodes, [&](const ProxyNode&) {
    const std::optional<std::string>& refused = why[i++];
    if (refused) log_->warn(*refused);
    return refused.has_value();
  });
  return nodes;
}

std::vector<ProxyNode> NodeStore::list_nodes() { return state_.lock()->nodes; }

std::size_t NodeStore::node_count() { return state_.lock()->nodes.size(); }

void NodeStore::visit_nodes(const std::function<void(const std::vector<ProxyNode>&)>& see) {
  auto l = state_.lock();
  see(l->nodes);
}

std::optional<ProxyNode> NodeStore::get_node(std::string_view id) {
  auto l = state_.lock();
  for (const ProxyNode& n : l->nodes)
    if (n.id == id) return n;
  return std::nullopt;
}

util::Result<std::size_t> NodeStore::append_nodes(std::vector<ProxyNode> nodes, util::store_file::Batch* change) {
  const std::size_t count = nodes.size();
  nodes = ready_nodes(std::move(nodes));
  auto l = state_.lock();
  auto& list = l->nodes;
  const std::size_t before = list.size();
  list.insert(list.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  if (auto st = save_or_take_back(*l, [before](std::vector<ProxyNode>& back) { back.resize(before); }, change); !st.ok())
    return st.take_error();
  return count;
}

util::Result<MergeCount> NodeStore::merge_nodes(std::vector<ProxyNode> nodes, const ListSeen& beside,
                                                util::store_file::Batch* change) {
  MergeCount count;
  std::vector<char> fresh;
  std::optional<util::Guarded<State>::Lock> l;
  // Readies the nodes, takes the list's lock and finds the new ones.
  auto sort_out = [&] {
    nodes = ready_nodes(std::move(nodes));
    l.emplace(state_.lock());
    const std::vector<ProxyNode>& list = (*l)->nodes;
    // Refers to the nodes in place: done with before the list grows. The list's keys go in first.
    node_store::IdentityKeys keys(list.size() + nodes.size());
    std::vector<const ProxyNode*> all;
    all.reserve(list.size() + nodes.size());
    for (const ProxyNode& n : list) all.push_back(&n);
    for (const ProxyNode& n : nodes) all.push_back(&n);
    fresh = keys.insert_all(all);
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(list.size()));
    count.added = static_cast<std::size_t>(std::count(fresh.begin(), fresh.end(), 1));
    count.skipped = nodes.size() - count.added;
  };
  sort_out();
  std::exception_ptr failed;
  {
    std::vector<ProxyNode>& list = (*l)->nodes;
    const std::size_t before = list.size();
    // One growth of the list to its new size: each node is large, and doubling moves them again.
    list.reserve(list.size() + count.added);
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (fresh[i]) list.push_back(std::move(nodes[i]));
    if (count.added > 0) {
      // Saved under the same lock: a merge that did not reach the disk is taken back.
      util::Status st = save_or_take_back(**l, [before](std::vector<ProxyNode>& back) { back.resize(before); }, change);
      if (!st.ok()) return st.take_error();
    }
    show_beside(beside, list, failed);
  }
  l.reset();
  if (failed) std::rethrow_exception(failed);
  return count;
}

util::Result<SyncCount> NodeStore::sync_source_nodes(const std::string& import_id, std::vector<ProxyNode> nodes,
                                                     const ListSeen& beside, util::store_file::Batch* change) {
  SyncCount count;
  nodes = ready_nodes(std::move(nodes));
  if (nodes.empty()) return count;
  auto endpoint = [](const ProxyNode& n) {
    return n.type + '|' + util::text::to_lower(n.server) + '|' + std::to_string(n.port);
  };
  auto lowered = [&](const ProxyNode& n) { return endpoint(n) + '|' + n.name; };
  std::exception_ptr failed;
  {
    auto l = state_.lock();
    std::vector<ProxyNode>& list = l->nodes;
    // The source's nodes by identity key and by the key without the credential; the others' keys.
    std::unordered_map<std::string, std::size_t> by_key, by_place;
    // The one node of the source at an endpoint, for a node the user renamed whose credential changed.
    std::unordered_map<std::string, std::optional<std::size_t>> by_endpoint;
    std::unordered_set<std::string> others;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].importId != import_id) {
        others.insert(node_store::node_identity_key(list[i]));
        continue;
      }
      by_key.try_emplace(node_store::node_identity_key(list[i]), i);
      by_place.try_emplace(lowered(list[i]), i);
      auto [e, fresh] = by_endpoint.try_emplace(endpoint(list[i]), i);
      if (!fresh) e->second.reset();
    }
    std::vector<char> matched(list.size(), 0);
    // The nodes the change takes out or replaces, with their places, for a save that fails.
    std::vector<std::pair<std::size_t, ProxyNode>> replaced, taken;
    std::vector<ProxyNode> fresh;
    std::unordered_set<std::string> seen;
    for (ProxyNode& n : nodes) {
      const std::string key = node_store::node_identity_key(n);
      if (!seen.insert(key).second) continue;  // twice in one answer: once in the list
      std::optional<std::size_t> hit;
      if (auto k = by_key.find(key); k != by_key.end() && !matched[k->second]) hit = k->second;
      else if (auto p = by_place.find(lowered(n)); p != by_place.end() && !matched[p->second]) hit = p->second;
      else if (auto e = by_endpoint.find(endpoint(n)); e != by_endpoint.end() && e->second && !matched[*e->second])
        hit = *e->second;
      if (hit) {
        ProxyNode& old = list[*hit];
        matched[*hit] = 1;
        n.id = old.id;
        n.name = old.name;
        std::swap(old, n);
        replaced.emplace_back(*hit, std::move(n));
        ++count.kept;
      } else if (!others.count(key)) {
        fresh.push_back(std::move(n));
      }
    }
    std::vector<char> dropped(list.size(), 0);
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].importId == import_id && !matched[i]) {
        dropped[i] = 1;
        count.removed.insert(list[i].id);
        taken.emplace_back(i, std::move(list[i]));
      }
    std::size_t i = 0;
    std::erase_if(list, [&](const ProxyNode&) { return dropped[i++] != 0; });
    const std::size_t before_fresh = list.size();
    count.added = fresh.size();
    list.insert(list.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    // Saved under the same lock: a change that did not reach the disk is taken back, the nodes
    // taken out to their places first (in order, so each place is as it was), then the replaced ones.
    util::Status st = save_or_take_back(*l, [&](std::vector<ProxyNode>& back) {
      back.resize(before_fresh);
      put_back(back, taken);
      for (auto& [at, n] : replaced) back[at] = std::move(n);
    }, change);
    if (!st.ok()) return st.take_error();
    show_beside(beside, list, failed);
  }
  if (failed) std::rethrow_exception(failed);
  return count;
}

util::Result<std::size_t> NodeStore::replace_all_nodes(std::vector<ProxyNode> nodes, util::store_file::Batch* change) {
  const std::size_t count = nodes.size();
  // Copies from a snapshot or a backup: whatever verdict they carry is not trusted.
  for (ProxyNode& n : nodes) n.kernel = KernelVerdict{};
  judge_unjudged(nodes);
  auto l = state_.lock();
  std::vector<ProxyNode> before = std::exchange(l->nodes, std::move(nodes));
  if (auto st = save_or_take_back(*l, [&](std::vector<ProxyNode>& back) { back = std::move(before); }, change); !st.ok())
    return st.take_error();
  return count;
}

util::Result<std::size_t> NodeStore::remove_nodes(const std::set<std::string>& ids, util::store_file::Batch* change) {
  if (ids.empty()) return std::size_t{0};
  auto l = state_.lock();
  auto& list = l->nodes;
  // The nodes taken out, with their places, for a save that fails.
  std::vector<std::pair<std::size_t, ProxyNode>> taken;
  std::vector<char> dropped(list.size(), 0);
  for (std::size_t i = 0; i < list.size(); ++i)
    if (ids.count(list[i].id)) {
      dropped[i] = 1;
      taken.emplace_back(i, std::move(list[i]));
    }
  if (taken.empty()) return std::size_t{0};
  std::size_t i = 0;
  std::erase_if(list, [&](const ProxyNode&) { return dropped[i++] != 0; });
  if (auto st = save_or_take_back(*l, [&](std::vector<ProxyNode>& back) { put_back(back, taken); }, change); !st.ok())
    return st.take_error();
  return taken.size();
}

util::Result<bool> NodeStore::delete_node(const std::string& id, util::store_file::Batch* change) {
  bool removed = false;
  {
    auto l = state_.lock();
    auto& list = l->nodes;
    // The nodes taken out, with their places, for a save that fails.
    std::vector<std::pair<std::size_t, ProxyNode>> taken;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].id == id) taken.emplace_back(i, list[i]);
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ProxyNode& n) { return n.id == id; }), list.end());
    removed = !taken.empty();
    if (removed) {
      if (auto st = save_or_take_back(*l, [&](std::vector<ProxyNode>& back) { put_back(back, taken); }, change); !st.ok())
        return st.take_error();
    } else {
      // No node has the id: its entries, if any, belong to nobody.
      platform::SecretChanges gone;
      gone.remove = {node_store::password_account(id), node_store::uuid_account(id)};
      const std::string prefix = std::string(kNodePrefix) + id + ":";
      for (auto it = l->known.lower_bound(prefix); it != l->known.end() && it->first.starts_with(prefix);) {
        if (it->first != gone.remove[0] && it->first != gone.remove[1]) gone.remove.push_back(it->first);
        it = l->known.erase(it);
      }
      // Nothing the caller asked for hangs on them: entries that stay are only said.
      if (auto st = secrets_->apply(gone); !st.ok())
        log_->warn("nodes.json: the entries of node " + id + " no longer used, but they stay: " + st.error());
    }
  }
  return removed;
}

util::Status NodeStore::clear_nodes(util::store_file::Batch* change) {
  util::Status st = util::Status::success();
  {
    auto l = state_.lock();
    std::vector<ProxyNode> before = std::exchange(l->nodes, {});
    st = save_or_take_back(*l, [&](std::vector<ProxyNode>& back) { back = std::move(before); }, change);
  }
  return st;
}

void NodeStore::reload() { load(); }

void NodeStore::forget_secret(const std::string& account) {
  // Still the store's to delete with its node, but its value is no longer known.
  state_.lock()->known[account] = std::nullopt;
}

}  // namespace zephlin

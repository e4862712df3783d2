#pragma once
// The one node list of the application, kept in nodes.json with each node's secrets in the credential
// store ("node:<id>:uuid", "node:<id>:password", "node:<id>:raw/<pointer>", ...; subscription URLs
// once per URL as "node-source:<hash>") and "secret:" references in the file. Every change writes
// the secrets first and the list second, and removes the entries the list no longer needs last, so a
// kill at any point leaves every listed node with its secrets; an entry without a node is swept at
// the next load.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class SecretBackend;
}
namespace zephlin::util {
class Logger;
}
namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {

struct MergeCount {
  std::size_t added = 0;
  std::size_t skipped = 0;
  bool operator==(const MergeCount&) const = default;
};

struct SyncCount {
  std::size_t kept = 0;     // still served: updated in place under their own id and name
  std::size_t added = 0;    // new to the list
  std::set<std::string> removed;  // ids of the source's nodes it no longer serves
};

class NodeStore {
 public:
  // Reads `file` when given (a store without a file keeps its list in memory and never writes).
  // Never fails: a missing file gives an empty list; one that cannot be read is moved aside first.
  // References are resolved, missing regions detected, and the file saved once when that changed it.
  // `judge` decides the kernel verdict of every node the list takes (and, once, of the nodes a file
  // holds without one of its rules); without one nodes are kept undecided.
  NodeStore(std::optional<std::filesystem::path> file, std::shared_ptr<platform::SecretBackend> secrets,
            util::Logger& log, KernelJudge judge = {});
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  const std::optional<std::filesystem::path>& file() const { return file_; }

  // Writes nodes.json, moving non-empty secrets into the credential store. Changing operations save
  // themselves under the list's lock (as part of `change` when handed one): one whose save fails
  // takes its change back and says why.
  util::Status save(util::store_file::Batch* change = nullptr);

  std::vector<ProxyNode> list_nodes();
  std::size_t node_count();
  // The list as it is, without a copy, under the store's lock: see must not call the store.
  void visit_nodes(const std::function<void(const std::vector<ProxyNode>&)>& see);
  std::optional<ProxyNode> get_node(std::string_view id);
  // Fills missing regions and appends every node; returns the number given.
  util::Result<std::size_t> append_nodes(std::vector<ProxyNode> nodes, util::store_file::Batch* change = nullptr);
  // Appends only nodes whose identity key is new (also against earlier nodes of the same call).
  // beside, when given, is shown the list as merged, beside its save when there is one; it must not
  // call the store. A merge that could not be saved is taken back and beside is not shown it.
  using ListSeen = std::function<void(const std::vector<ProxyNode>&)>;
  util::Result<MergeCount> merge_nodes(std::vector<ProxyNode> nodes, const ListSeen& beside = {},
                                       util::store_file::Batch* change = nullptr);
  // Makes the nodes of the source `import_id` (those carrying it) the given ones, in one locked step
  // with one save. A given node that matches one of them (by identity key, else by type, server, port
  // and name, where only its credential changed, else by type, server and port where the source has
  // one node there, renamed by the user) takes its place under that node's id and name; one
  // that matches none is appended, unless its identity key is already in the list; the source's
  // nodes that match nothing go, and their credential entries after them. Nodes of the user and of
  // other sources are never touched. An empty `nodes` changes nothing. A change that could not be
  // saved is taken back, and beside is not shown it.
  util::Result<SyncCount> sync_source_nodes(const std::string& import_id, std::vector<ProxyNode> nodes,
                                          const ListSeen& beside = {}, util::store_file::Batch* change = nullptr);
  // Puts the list in place unchanged (each node judged afresh); returns the number given.
  util::Result<std::size_t> replace_all_nodes(std::vector<ProxyNode> nodes, util::store_file::Batch* change = nullptr);
  // Removes the nodes, then their credential entries; returns the number removed.
  util::Result<std::size_t> remove_nodes(const std::set<std::string>& ids, util::store_file::Batch* change = nullptr);
  // Deletes the id's credential entries (also when no node has it) and every node with that id; when
  // the list cannot be saved it stays as it was and the error says why.
  util::Result<bool> delete_node(const std::string& id, util::store_file::Batch* change = nullptr);
  // Empties the list, saves, then deletes the credential entries; returns the save's outcome (a list
  // that could not be saved stays as it was).
  util::Status clear_nodes(util::store_file::Batch* change = nullptr);
  // Reads nodes.json again: for a change across stores whose files did not take their place.
  void reload();

  // Like append_nodes, but a node whose id the list (or an earlier node of the call) already holds
  // gets the id new_id() gives: two nodes with one id would share one pair of credential entries.
  // Returns the number of nodes that got a new id; when the list cannot be saved it stays as it was
  // and the error says why. (node_store_swap.cpp)
  util::Result<std::size_t> append_nodes_with_own_ids(std::vector<ProxyNode> nodes,
                                                      const std::function<std::string()>& new_id,
                                                      util::store_file::Batch* change = nullptr);
  // One locked step with one save: when the list still equals `expected`, fills missing regions of
  // `next`, puts it in place and deletes the credential entries of the ids no node of `next`
  // carries; gives those ids. None, changing nothing, when the list is no longer `expected`, or when
  // the list could not be saved (then saved, when given, says why).
  std::optional<std::set<std::string>> replace_nodes_if(const std::vector<ProxyNode>& expected,
                                                        std::vector<ProxyNode> next, util::Status* saved = nullptr,
                                                        util::store_file::Batch* change = nullptr);

  // Call after an account of a node was changed behind the store's back (the secret commands): the
  // next save then writes that secret again instead of trusting what the store last wrote there.
  void forget_secret(const std::string& account);

  // What the front end should tell the user about the node secrets: the credential store could not
  // be read at load, or references have no entry. None when every secret was found.
  std::optional<std::string> credential_warning();

  // The accounts of the credential store's listing at load that are not node entries, handed out
  // once, so that start-up lists the store once (the snapshot sweep takes them). None when the load
  // did not list the store.
  std::optional<std::vector<std::string>> take_listed_accounts();

 private:
  struct State {
    std::vector<ProxyNode> nodes;
    // Account -> the value the store last wrote there or read from it, so that a save writes only
    // the secrets that changed and removes the entries no node refers to any more.
    // nullopt: the entry exists but was changed behind the store's back.
    std::map<std::string, std::optional<std::string>> known;
    std::optional<std::string> warning;
  };

  void load();
  // For the load's own save: a failure is logged, the list stays in memory for the next save.
  void save_quietly();
  util::Status save_locked(State& s, util::store_file::Batch* change);
  // save_locked for a change just made to the list: when the save fails, undo puts the list back as
  // it was and the error says why.
  util::Status save_or_take_back(State& s, const std::function<void(std::vector<ProxyNode>&)>& undo,
                                 util::store_file::Batch* change);
  // What append and merge do to the nodes before they take the list's lock: the nodes whose secrets
  // the credential store can take (each other one is logged and left out), every missing region filled.
  std::vector<ProxyNode> ready_nodes(std::vector<ProxyNode> nodes);

  // The verdicts of nodes that come without one of the judge's rules (all that a reader of outside
  // input made: no record form carries it); true when one was decided.
  bool judge_unjudged(std::vector<ProxyNode>& nodes) const;

  std::optional<std::filesystem::path> file_;
  std::shared_ptr<platform::SecretBackend> secrets_;
  KernelJudge judge_;
  util::Logger* log_;
  util::Guarded<State> state_{"nodes"};
  std::mutex listed_mutex_;
  std::optional<std::vector<std::string>> listed_others_;
};

namespace node_store {

// Loads <data_dir>/nodes.json.
std::unique_ptr<NodeStore> load(const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                                util::Logger& log, KernelJudge judge = {});

std::string password_account(std::string_view node_id);
std::string uuid_account(std::string_view node_id);

// "type|lower-cased server|port|credential": credential is the first present of uuid, password, method.
std::string node_identity_key(const ProxyNode& node);

// Nodes by identity key (node_identity_key), each key kept once with a value, without building the
// key: a key is the node's own texts, so the nodes added must outlive the set and stay in place.
class IdentityKeys {
 public:
  explicit IdentityKeys(std::size_t expected = 0);
  // The value kept with node's key, and whether the key was new (then `value` is kept with it).
  std::pair<std::size_t, bool> try_emplace(const ProxyNode& node, std::size_t value);
  bool insert(const ProxyNode& node) { return try_emplace(node, 0).second; }
  // Inserts each node's key in order: whether each one was new.
  std::vector<char> insert_all(const std::vector<const ProxyNode*>& nodes);

 private:
  struct Key {
    const ProxyNode* node;
    std::optional<std::string> text;  // the key's text where the node's own texts are not its parts
    std::uint64_t hash;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const { return static_cast<std::size_t>(k.hash); }
  };
  struct Same {
    bool operator()(const Key& a, const Key& b) const;
  };
  static Key key_of(const ProxyNode& node);
  std::unordered_map<Key, std::size_t, Hash, Same> keys_;
};

}  // namespace node_store
}  // namespace zephlin

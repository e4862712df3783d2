#include "commands/nodes/node_commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "commands/nodes/node_answers.hpp"
#include "commands/table/command_table.hpp"
#include "commands/table/common_answers.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/node_list/node_list.hpp"
#include "config/outbound.hpp"
#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "config/outbound_parts.hpp"
#include "control/connection_control/connection_control.hpp"
#include "control/references/references.hpp"
#include "core/nodes/node_secrets/node_secrets.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "control/profiles/profiles.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/subscriptions/sub_source_store/sub_source_store.hpp"
#include "control/subscription_import/source_artifacts.hpp"
#include "util/ids.hpp"
#include "util/store_file.hpp"
#include "util/validate.hpp"
#include "util/rec.hpp"
#include "util/record_text.hpp"

namespace zephlin::commands::nodes {
namespace {

constexpr const char* kLegacyImportId = "legacy";
using util::OJson;

const std::string& import_record_id(const ProxyNode& n) {
  static const std::string legacy = kLegacyImportId;
  return n.importId ? *n.importId : legacy;
}

// Written as text straight from the stored list (under its lock): no copy of the list and no tree of
// it. A secret that could not be read stays a reference inside the store; outward it is absent, never
// the reference in the secret's place, so only a node that holds one is copied to hand it out.
util::Result<AnswerTextOf<NodeList>> get_nodes(AppState& st) {
  AnswerTextOf<NodeList> a;
  const auto tags = st.kernel ? st.kernel->build_tags() : std::nullopt;
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& list) {
    a.json.reserve(list.size() * 512 + 64);
    util::rec::TextOut out(a.json, util::rec::TextOut::Layout::compact);
    out.begin_object();
    out.key("nodes");
    out.begin_array();
    std::vector<std::string> refs;
    for (const ProxyNode& n : list) {
      out.item();
      refs.clear();
      node_secrets::referenced_accounts(n, refs);
      // A node the kernel cannot run carries the reason: it is left out of every configuration.
      auto why = zephlin::config::outbound::kernel_refusal(n, tags);
      if (!why) {
        if (refs.empty()) util::rec::write_text(n, out);
        else util::rec::write_text(node_secrets::without_references(n), out);
        continue;
      }
      util::rec::write_text(ListedNode{refs.empty() ? n : node_secrets::without_references(n), *why}, out);
    }
    out.end_array();
    out.key("count");
    out.unsigned_integer(list.size());
    out.end_object();
  });
  return a;
}

// What a node list shows of each node, one array per node in the order "fields" names ("reality" true
// for a node with REALITY options), without the sources, credentials and protocol options that get_nodes
// carries; import_id narrows it to one import group ("legacy" for nodes without one). offset and limit
// give only those rows of the list ("count" stays the whole list's, "offset" says where they start), for
// a screen that shows a few rows of it first. Written as text from the stored list under its lock.
util::Result<AnswerTextOf<NodeRows>> get_node_rows(AppState& st, std::optional<std::string> import_id,
                                                    std::optional<std::uint64_t> offset,
                                                    std::optional<std::uint64_t> limit) {
  AnswerTextOf<NodeRows> a;
  const auto tags = st.kernel ? st.kernel->build_tags() : std::nullopt;
  const std::uint64_t first = offset.value_or(0);
  const std::uint64_t most = limit.value_or(std::numeric_limits<std::uint64_t>::max());
  st.node_store->visit_nodes([&](const std::vector<ProxyNode>& list) {
    a.json.reserve(std::min<std::uint64_t>(list.size(), most) * 96 + 160);
    util::rec::TextOut out(a.json, util::rec::TextOut::Layout::compact);
    out.begin_object();
    out.key("fields");
    out.begin_array();
    for (const char* f : {"id", "name", "type", "server", "port", "region", "reality", "kernelWarning"}) {
      out.item();
      out.string(f);
    }
    out.end_array();
    out.key("rows");
    out.begin_array();
    std::uint64_t count = 0;
    for (const ProxyNode& n : list) {
      if (import_id && import_record_id(n) != *import_id) continue;
      const std::uint64_t at = count++;
      if (at < first || at - first >= most) continue;
      out.item();
      out.begin_array();
      out.item(), out.string(n.id);
      out.item(), out.string(n.name);
      out.item(), out.string(n.type);
      out.item(), out.string(n.server);
      out.item(), out.unsigned_integer(n.port);
      out.item();
      if (n.region) out.string(*n.region);
      else out.null();
      out.item();
      if (n.reality) out.boolean(true);
      else out.null();
      out.item();
      if (auto why = zephlin::config::outbound::kernel_refusal(n, tags)) out.string(*why);
      else out.null();
      out.end_array();
    }
    out.end_array();
    out.key("count");
    out.unsigned_integer(count);
    if (offset || limit) {
      out.key("offset");
      out.unsigned_integer(first);
    }
    out.end_object();
  });
  return a;
}

util::Result<ProxyNode> get_node(AppState& st, std::string id) {
  auto n = st.node_store->get_node(id);
  if (!n) return util::err(not_found("节点", id));
  return node_secrets::without_references(std::move(*n));
}

util::Result<OkAnswer> clear_nodes(AppState& st) {
  if (auto cleared = st.node_store->clear_nodes(); !cleared.ok()) return util::err(cleared.error());
  return OkAnswer{};
}

util::Result<OkAnswer> delete_node(AppState& st, std::string id) {
  auto removed = node_list::delete_node(st, id);
  if (!removed.ok()) return util::err(removed.error());
  if (!*removed) return OkAnswer{false, not_found("节点", id)};
  return OkAnswer{};
}

// The words a node's fields take: the protocols the importers and the node editor make, the
// transports the share links name, the ciphers of shadowsocks and vmess.
const std::initializer_list<std::string_view> kNodeTypes = {
    "shadowsocks", "vmess", "vless",     "trojan", "hysteria", "hysteria2", "tuic", "http",
    "socks",       "naive", "shadowtls", "anytls", "ssh",      "wireguard", "tor",  "snell"};
const std::initializer_list<std::string_view> kNetworks = {
    "tcp", "udp", "ws", "grpc", "http", "h2", "quic", "httpupgrade", "xhttp", "splithttp", "kcp"};
const std::initializer_list<std::string_view> kMethods = {
    "none", "auto", "zero", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
    "chacha20-poly1305", "xchacha20-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb",
    "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20", "salsa20", "rc4", "bf-cfb",
    "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb"};

// Why a node cannot be stored, or nothing; `where` names it in the list.
std::optional<std::string> node_problem(const ProxyNode& n, const std::string& where) {
  namespace v = util::validate;
  auto p = v::first({v::record_id(where + "id", n.id), v::text(where + "name", n.name, 1024),
                     v::one_of(where + "type", n.type, kNodeTypes), v::non_empty(where + "server", n.server, 253),
                     v::port(where + "port", n.port),
                     n.method ? v::one_of(where + "method", *n.method, kMethods) : v::Problem{},
                     n.network ? v::one_of(where + "network", *n.network, kNetworks) : v::Problem{}});
  if (p) return p;
  for (const auto* f : {&n.uuid, &n.password, &n.sni, &n.path, &n.serviceName})
    if (*f)
      if (auto q = v::text(where + "field", **f, v::kValueText)) return q;
  // Words and labels; a source may be the address it came from.
  struct Sized {
    const char* key;
    const std::optional<std::string>& value;
    std::size_t max;
  };
  // The flows there are: the kernel's own, and the older XTLS ones that subscriptions still carry, which
  // are kept and marked as nodes the kernel cannot run; any other word is a typing error.
  if (n.flow && !n.flow->empty())
    if (auto q = v::one_of(where + "flow", *n.flow,
                           {"xtls-rprx-vision", "xtls-rprx-vision-udp443", "xtls-rprx-direct", "xtls-rprx-direct-udp443",
                            "xtls-rprx-origin", "xtls-rprx-origin-udp443", "xtls-rprx-splice", "xtls-rprx-splice-udp443"}))
      return q;
  if (n.fingerprint && !n.fingerprint->empty() && !config::outbound::kUtlsFingerprints.count(*n.fingerprint))
    return where + "fingerprint 不是内核认识的指纹: " + n.fingerprint->substr(0, 64) + "（如 chrome、firefox、safari、random）";
  for (const Sized& f : {Sized{"flow", n.flow, v::kShortText}, Sized{"fingerprint", n.fingerprint, v::kShortText},
                         Sized{"region", n.region, v::kShortText}, Sized{"sourceType", n.sourceType, v::kShortText},
                         Sized{"importId", n.importId, v::kIdText}, Sized{"source", n.source, v::kUrlText}})
    if (f.value)
      if (auto q = v::text(where + f.key, *f.value, f.max)) return q;
  if (n.region)
    if (auto q = references::region_word(where + "region", *n.region)) return q;
  // Transport headers are a few lines; the entry it came from and its further settings (keys and
  // certificates among them) at most a raw node's size.
  if (n.headers)
    if (auto q = v::json_size(where + "headers", **n.headers, 16 * 1024)) return q;
  if (n.raw)
    if (auto q = v::json_size(where + "raw", **n.raw, v::kRawText)) return q;
  if (n.extra)
    if (auto q = v::json_size(where + "extra", **n.extra, v::kRawText)) return q;
  return std::nullopt;
}

util::Result<NodesImported> import_nodes(AppState& st, std::vector<ProxyNode> list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (auto p = node_problem(list[i], "nodes[" + std::to_string(i) + "].")) return util::err(*p);
  // A secret the credential store cannot hold would otherwise have to be written in the clear.
  for (const ProxyNode& n : list)
    if (auto why = node_secrets::unstorable(n)) return util::err(*why);
  const std::size_t count = list.size();
  // Said when they come in: nodes the kernel cannot run stay in the list, marked. Judged once here;
  // the list keeps the verdicts.
  zephlin::config::outbound::judge_incoming(list);
  std::vector<std::string> warnings =
      zephlin::config::outbound::kernel_refusals(list, st.kernel ? st.kernel->build_tags() : std::nullopt);
  if (auto snap = node_list::auto_snapshot(st, "导入节点 · +" + std::to_string(count) + " 个出口"); !snap.ok())
    return util::err(snap.error());
  // The nodes and the pool they join land together.
  util::store_file::Batch change(st.data_dir);
  // An id the store already holds gets a fresh one: the two nodes would share credential entries.
  auto appended = st.node_store->append_nodes_with_own_ids(std::move(list), [&st] { return st.ids().uuid(); }, &change);
  if (!appended.ok()) return util::err(appended.error());
  if (auto s = zephlin::profiles::sync_builtin_pool(st, &change); !s.ok()) {
    st.reload_stores();
    return util::err(s.error());
  }
  if (auto c = commit_change(st, change, "node import"); !c.ok()) return util::err(c.error());
  return NodesImported{true, count, std::move(warnings)};
}

util::Result<NodesCleared> clear_all_nodes(AppState& st) {
  // The list, the sources and what named the nodes land together.
  util::store_file::Batch change(st.data_dir);
  auto changed = node_list::change_nodes_after_snapshot(st, [](const std::vector<ProxyNode>& current) {
    std::optional<node_list::NodeListChange> change;
    if (!current.empty()) change = node_list::NodeListChange{{}, "清空订阅（手动清空全部节点）", false};
    return change;
  }, &change);
  if (!changed.ok()) return util::err(changed.error());
  st.sub_source_store->clear_sources(&change);
  if (auto s = node_list::forget_removed_nodes(st, changed->gone, &change); !s.ok()) {
    st.reload_stores();
    return util::err(s.error());
  }
  if (auto c = commit_change(st, change, "clearing every node"); !c.ok()) return util::err(c.error());
  std::set<std::string> distinct;
  for (const auto& n : changed->before) distinct.insert(n.id);
  return NodesCleared{true, changed->planned ? distinct.size() : 0};
}

util::Result<ImportRecordDeleted> delete_import_record(AppHandle& app, AppState& st, std::string id, std::optional<bool> delete_template) {
  const bool source_exists = st.sub_source_store->get_source(id).has_value();
  // The nodes, the source and what named them land together.
  util::store_file::Batch batch(st.data_dir);
  std::size_t removed = 0;
  auto changed = node_list::change_nodes_after_snapshot(st, [&](const std::vector<ProxyNode>& current) {
    std::optional<node_list::NodeListChange> change;
    std::vector<ProxyNode> left;
    left.reserve(current.size());
    for (const ProxyNode& n : current)
      if (import_record_id(n) != id) left.push_back(n);
    removed = current.size() - left.size();
    if (removed > 0 || source_exists)
      change = node_list::NodeListChange{std::move(left), "删除导入记录（" + std::to_string(removed) + " 个节点）", false};
    return change;
  }, &batch);
  if (!changed.ok()) return util::err(changed.error());
  if (!changed->planned) removed = 0;
  const bool source_removed = st.sub_source_store->remove_source(id, &batch);
  subscription_import::RemovedArtifacts artifacts;
  util::Status step = node_list::forget_removed_nodes(st, changed->gone, &batch);
  if (step.ok() && delete_template.value_or(false)) {
    auto gone = subscription_import::remove_source_artifacts(st, id, &batch);
    if (gone.ok()) artifacts = std::move(*gone);
    else step = util::err(gone.error());
  }
  if (!step.ok()) {
    st.reload_stores();
    return util::err(step.error());
  }
  if (auto c = commit_change(st, batch, "import record deletion"); !c.ok()) return util::err(c.error());
  if (removed > 0 || artifacts.any()) zephlin::connection_control::apply_config_change(&app, st);
  ImportRecordDeleted o;
  o.ok = removed > 0 || source_removed || !artifacts.templates.empty();
  o.removed = removed;
  o.deletedTemplates = std::move(artifacts.templates);
  if (!o.ok) o.error = not_found("导入记录", id);
  return o;
}

}  // namespace

void register_node_commands(CommandTable& t) {
  t.add("get_nodes", Mode::inline_call, get_nodes, arg::state());
  // A task: at 25,000 nodes its answer takes a few hundred milliseconds, which the calls queued behind it on
  // the command thread (the settings, the state) should not wait for.
  t.add("get_node_rows", Mode::task, get_node_rows, arg::state(),
        arg::named<std::optional<std::string>>("importId"), arg::named<std::optional<std::uint64_t>>("offset"),
        arg::named<std::optional<std::uint64_t>>("limit"));
  t.add("get_node", Mode::inline_call, get_node, arg::state(), arg::named<std::string>("id"));
  t.add("clear_nodes", Mode::inline_call, clear_nodes, arg::state());
  t.add("delete_node", Mode::inline_call, delete_node, arg::state(), arg::named<std::string>("id"));
  t.add("import_nodes", Mode::inline_call, import_nodes, arg::state(),
        arg::named<std::vector<ProxyNode>>("nodes"));
  t.add_blocking("clear_all_nodes", "内部错误: ", clear_all_nodes, arg::state());
  t.add_blocking("delete_import_record", "内部错误: ", delete_import_record, arg::app(), arg::state(),
                 arg::named<std::string>("id"), arg::named<std::optional<bool>>("deleteTemplate"));
}

}  // namespace zephlin::commands::nodes

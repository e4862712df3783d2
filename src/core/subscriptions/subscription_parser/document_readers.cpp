#include "core/subscriptions/subscription_parser/document_readers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "core/subscriptions/subscription_parser/json_lookup.hpp"
#include "core/subscriptions/subscription_parser/node_fields.hpp"
#include "util/json_limits.hpp"
#include "util/once.hpp"
#include "util/result.hpp"
#include "util/text/unicode.hpp"
#include "util/text/yaml_tree.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;
using namespace detail;

struct TypeName {
  std::string_view written;
  std::string_view type;
};

constexpr std::array<TypeName, 18> kClashTypes{{
    {"ss", "shadowsocks"},
    {"shadowsocks", "shadowsocks"},
    {"vmess", "vmess"},
    {"vless", "vless"},
    {"trojan", "trojan"},
    {"hysteria", "hysteria"},
    {"hy1", "hysteria"},
    {"hysteria2", "hysteria2"},
    {"hy2", "hysteria2"},
    {"tuic", "tuic"},
    {"naive", "naive"},
    {"socks", "socks"},
    {"socks5", "socks"},  // the Clash documents' own name of the type
    {"http", "http"},
    {"shadowtls", "shadowtls"},
    {"wireguard", "wireguard"},
    {"anytls", "anytls"},
    {"ssh", "ssh"},
}};
// Outbounds carry their type names without aliases.
constexpr std::array<std::string_view, 14> kOutboundTypes{
    "shadowsocks", "vmess", "vless",     "trojan",    "hysteria", "hysteria2", "tuic",
    "naive",       "socks", "http",      "shadowtls", "wireguard", "anytls",   "ssh",
};
// Outbounds that route or group rather than reach a server: no node, and nothing to warn about.
constexpr std::array<std::string_view, 5> kNonServerOutbounds{"direct", "block", "dns", "selector", "urltest"};

// A value of either document form (a JSON value, or a node of a YAML tree), seen through the few
// questions the readers ask; false when the member it stands for is absent.
class JsonView {
 public:
  JsonView() = default;
  JsonView(const Json* j) : j_(j) {}
  explicit operator bool() const { return j_ != nullptr; }
  bool is_null() const { return j_->is_null(); }
  bool is_string() const { return j_->is_string(); }
  bool is_object() const { return j_->is_object(); }
  bool is_array() const { return j_->is_array(); }
  std::string_view string() const { return j_->get_ref<const std::string&>(); }
  std::optional<std::uint64_t> unsigned_number() const { return detail::as_uint(j_); }
  std::optional<bool> boolean() const { return detail::as_bool(j_); }
  JsonView member(std::string_view key) const { return detail::member(j_, key); }
  template <class F>
  void each_member(F&& f) const {
    for (const auto& [key, value] : j_->get_ref<const Json::object_t&>()) f(std::string_view(key), JsonView(&value));
  }
  template <class F>
  void each_element(F&& f) const {
    for (const Json& e : j_->get_ref<const Json::array_t&>()) f(JsonView(&e));
  }
  Json json() const { return *j_; }
  const Json* get() const { return j_; }

 private:
  const Json* j_ = nullptr;
};

class TreeView {
 public:
  using Tree = util::text::YamlTree;
  using Kind = Tree::Kind;
  TreeView() = default;
  TreeView(const Tree* t, Tree::Index i) : t_(t), i_(i) {}
  explicit operator bool() const { return t_ != nullptr; }
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_object() const { return kind() == Kind::mapping; }
  bool is_array() const { return kind() == Kind::sequence; }
  std::string_view string() const { return t_->text(i_); }
  std::optional<std::uint64_t> unsigned_number() const {
    const Tree::Node& n = t_->node(t_->resolved(i_));
    if (n.kind == Kind::unsigned_integer) return n.v.u;
    if (n.kind == Kind::integer && n.v.i >= 0) return static_cast<std::uint64_t>(n.v.i);
    return std::nullopt;
  }
  std::optional<bool> boolean() const {
    if (kind() != Kind::boolean) return std::nullopt;
    return t_->node(t_->resolved(i_)).v.b;
  }
  TreeView member(std::string_view key) const {
    if (t_ == nullptr) return {};
    const auto m = t_->member(i_, key);
    return m ? TreeView(t_, *m) : TreeView();
  }
  template <class F>
  void each_member(F&& f) const {
    for (Tree::Index c = t_->first_member(i_), end = t_->end_of(i_); c != end; c = t_->next(c))
      f(t_->key(c), TreeView(t_, c));
  }
  template <class F>
  void each_element(F&& f) const {
    for (Tree::Index c = t_->first_member(i_), end = t_->end_of(i_); c != end; c = t_->next(c)) f(TreeView(t_, c));
  }
  Json json() const { return t_->to_json(i_); }
  Tree::Index index() const { return i_; }

 private:
  Kind kind() const { return t_->kind(i_); }
  const Tree* t_ = nullptr;
  Tree::Index i_ = 0;
};

template <class V>
std::optional<std::string> text_of(V v) {
  if (!v || !v.is_string()) return std::nullopt;
  return std::string(v.string());
}
template <class V>
V object_of(V v) {
  return v && v.is_object() ? v : V();
}
template <class V>
V member_of(V obj, std::string_view key) {
  return obj && obj.is_object() ? obj.member(key) : V();
}
template <class V>
std::optional<std::string> text_member(V obj, std::string_view key) {
  return text_of(member_of(obj, key));
}
// Alternative keys: the first one present decides, whatever its kind.
template <class V>
std::optional<std::string> text_first(V obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (V m = member_of(obj, k)) return text_of(m);
  return std::nullopt;
}
// A value as a warning shows it: a text as it is, anything else as compact JSON.
template <class V>
std::string written(V v) {
  return v.is_string() ? std::string(v.string()) : util::dump_compact(v.json());
}

// The entry named in a warning: its list, its place (from 1) and the name its author gave it.
template <class V>
std::string entry_label(std::string_view list, std::size_t index, V entry, std::string_view name_key) {
  std::string s(list);
  s += " 第 ";
  s += std::to_string(index + 1);
  s += " 项";
  if (auto name = text_member(entry, name_key); name && !name->empty()) {
    s += ' ';
    s += shown(*name);
  }
  return s;
}

// An entry by list and place; its label is made only when a warning needs it.
template <class V>
struct EntryRef {
  std::string_view list;
  std::size_t index;
  V entry;
  std::string_view name_key;
  std::string label() const { return entry_label(list, index, entry, name_key); }
};

void warn(std::vector<std::string>* warnings, std::string text) {
  if (warnings != nullptr) warnings->push_back(std::move(text));
}

// Leaves an entry out, naming it and the reason.
template <class V>
bool skip(const EntryRef<V>& at, std::vector<std::string>* warnings, std::string_view reason) {
  if (warnings != nullptr) warn(warnings, skipped(at.label(), reason));
  return false;
}

// Why an entry's type is not one the reader takes.
template <class V>
std::string type_reason(V entry) {
  const V t = member_of(entry, "type");
  if (!t) return "缺少类型";
  return "不支持的类型 " + shown(written(t));
}

template <class V>
std::optional<std::string> clash_type(V type_member) {
  if (!type_member || !type_member.is_string()) return std::nullopt;
  const std::string lower = util::text::to_lower(type_member.string());
  for (const TypeName& e : kClashTypes)
    if (e.written == lower) return std::string(e.type);
  return std::nullopt;
}

std::optional<std::string> outbound_type(const Json& entry) {
  auto t = string_member(&entry, "type");
  if (!t) return std::nullopt;
  std::string lower = util::text::to_lower(*t);
  for (std::string_view e : kOutboundTypes)
    if (e == lower) return lower;
  return std::nullopt;
}

bool is_non_server_outbound(const Json& entry) {
  auto t = string_member(&entry, "type");
  if (!t) return false;
  const std::string lower = util::text::to_lower(*t);
  for (std::string_view e : kNonServerOutbounds)
    if (e == lower) return true;
  return false;
}

bool is_hysteria(std::string_view type) { return type == "hysteria" || type == "hysteria2"; }
bool keeps_user_in_uuid(std::string_view type) { return type == "http" || type == "socks" || type == "naive"; }

// A string member that is not empty; an empty one counts as missing and lets the next key decide.
template <class V>
std::optional<std::string> non_empty_first(std::initializer_list<V> members) {
  for (V m : members) {
    if (!m || m.is_null() || (m.is_string() && m.string().empty())) continue;
    return text_of(m);
  }
  return std::nullopt;
}

// Documents read from YAML are weakly typed: a number may come as a text of digits ("port: '30807'").
// Missing or null gives the default; anything that is not a port in 1..65535 makes the entry unusable.
template <class V>
util::Result<std::uint16_t> read_port(V v) {
  if (!v || v.is_null()) return std::uint16_t{443};
  std::optional<std::uint16_t> port;
  if (auto u = v.unsigned_number()) port = usable_port(*u);
  else if (v.is_string()) port = port_text(util::text::trim(v.string()));
  if (!port) return util::err("端口 " + shown(written(v)) + " 无效");
  return *port;
}

// Server and port shared by both readers: no server, or a port outside 1..65535, makes the entry unusable.
template <class V>
util::Status read_endpoint(ProxyNode& n, V server, V port_member) {
  n.server = text_of(server).value_or("");
  if (n.server.empty()) return util::err("缺少服务器地址");
  auto port = read_port(port_member);
  if (!port.ok()) return std::move(port).take_error();
  n.port = *port;
  return {};
}

// The members of a Clash entry the reader looks at, found in one walk of the entry rather than one
// lookup each (an entry is read for some thirty names, most of them absent).
template <class V>
class ClashMembers {
 public:
  enum Key {
    type, server, port, name, uuid, username, password, auth_str_dash, auth_str, cipher, flow, ws_opts,
    h2_opts, network, tls, servername, sni, client_fingerprint, path, grpc_opts, reality_opts, up, down, obfs,
    obfs_password_dash, obfs_password, ports, key_count
  };
  explicit ClashMembers(V entry) {
    static constexpr std::array<std::string_view, key_count> kNames{
        "type",     "server",   "port",          "name",      "uuid",          "username",
        "password", "auth-str", "auth_str",      "cipher",    "flow",          "ws-opts",
        "h2-opts",  "network",  "tls",           "servername", "sni",          "client-fingerprint",
        "path",     "grpc-opts", "reality-opts", "up",        "down",          "obfs",
        "obfs-password", "obfs_password", "ports"};
    entry.each_member([&](std::string_view key, V value) {
      if (key.empty()) return;
      for (std::size_t k = 0; k < key_count; ++k)
        if (kNames[k].size() == key.size() && kNames[k][0] == key[0] && kNames[k] == key) {
          at_[k] = value;
          break;
        }
    });
  }
  V operator[](Key k) const { return at_[k]; }
  V object(Key k) const { return object_of(at_[k]); }
  std::optional<std::string> text(Key k) const { return text_of(at_[k]); }
  // Alternative names: the first one present decides, whatever its kind.
  std::optional<std::string> first_text(Key a, Key b) const { return text_of(at_[a] ? at_[a] : at_[b]); }

 private:
  std::array<V, key_count> at_{};
};

// A bandwidth member: a number, a text of digits, or a text with a unit. One that does not read stays
// absent and is named in a warning; the node still works without it.
template <class V>
std::optional<std::uint32_t> read_rate(V v, BareRate bare, const EntryRef<V>& at, std::string_view key,
                                       std::vector<std::string>* warnings) {
  if (!v || v.is_null()) return std::nullopt;
  if (auto u = v.unsigned_number()) {
    if (bare == BareRate::mbps) {
      if (*u <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(*u);
    } else if (auto mbps = rate_mbps(std::to_string(*u), bare)) {
      return mbps;
    }
  } else if (v.is_string()) {
    if (auto mbps = rate_mbps(v.string(), bare)) return mbps;
  }
  if (warnings != nullptr) warn(warnings, at.label() + "：" + std::string(key) + " " + shown(written(v)) + " 无法读取，已忽略");
  return std::nullopt;
}

// "Host" of a transport: one host as a text, several as a list of texts.
template <class V>
std::optional<Json> host_header(V host) {
  if (!host) return std::nullopt;
  if (host.is_string()) {
    if (host.string().empty()) return std::nullopt;
    return Json{{"Host", std::string(host.string())}};
  }
  if (!host.is_array()) return std::nullopt;
  Json list = Json::array();
  host.each_element([&](V h) {
    if (h.is_string() && !h.string().empty()) list.push_back(std::string(h.string()));
  });
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return Json{{"Host", list[0]}};
  return Json{{"Host", std::move(list)}};
}

// The entry itself as raw: a reference into its document.
util::JsonValue entry_raw(const util::JsonValue& document, const Json& entry) { return util::JsonValue(document, entry); }

// The raw of an entry whose transport headers were read: the entry with those headers in its "headers"
// member. Built on first read from the document the entry lies in, rather than a copy of each entry.
class EntryWithHeaders final : public util::JsonValue::Recipe {
 public:
  EntryWithHeaders(const util::JsonValue& document, const Json& entry, util::JsonValue headers)
      : document_(document), entry_(entry), headers_(std::move(headers)) {}
  // The headers are an object of texts, one level below the entry's own.
  bool nests_within(int levels) const override {
    return levels >= 2 && util::json_depth(entry_, levels + 1) <= levels;
  }

 protected:
  Json build() const override {
    Json raw = entry_;
    raw["headers"] = headers_.get();
    return raw;
  }

 private:
  util::JsonValue document_;  // keeps entry_ alive
  const Json& entry_;
  util::JsonValue headers_;
};

// The members of every mapping of an entry in the order the built objects hold them, gathered once:
// for each mapping as a walk in that order meets it, the count of its members, then the members.
// Sorted by key and stable, so that of equal keys the first is the one kept, as emplace keeps it.
using TreeIndex = util::text::YamlTree::Index;
constexpr std::ptrdiff_t kFewMembers = 24;
void gather_order(const util::text::YamlTree& t, TreeIndex i, std::vector<TreeIndex>& out) {
  using Tree = util::text::YamlTree;
  const TreeIndex r = t.resolved(i);
  const Tree::Node& n = t.node(r);
  if (n.kind == Tree::Kind::sequence) {
    for (TreeIndex c = r + 1; c != n.end; c = t.next(c)) gather_order(t, c, out);
    return;
  }
  if (n.kind != Tree::Kind::mapping) return;
  const std::size_t head = out.size();
  out.push_back(0);
  for (TreeIndex c = r + 1; c != n.end; c = t.next(c)) out.push_back(c);
  const auto first = out.begin() + static_cast<std::ptrdiff_t>(head + 1);
  // Stable: of equal keys the first stays first. A mapping of a provider's document may be huge, but
  // most hold a dozen members or so, which an insertion sort puts in order without a buffer.
  auto by_key = [&](TreeIndex x, TreeIndex y) { return t.key(x) < t.key(y); };
  if (out.end() - first <= kFewMembers) {
    for (auto i = first + 1; i < out.end(); ++i) {
      const TreeIndex member = *i;
      auto j = i;
      for (; j > first && by_key(member, *(j - 1)); --j) *j = *(j - 1);
      *j = member;
    }
  } else {
    std::stable_sort(first, out.end(), by_key);
  }
  const auto kept = std::unique(first, out.end(), [&](TreeIndex x, TreeIndex y) { return t.key(x) == t.key(y); });
  out.erase(kept, out.end());
  out[head] = static_cast<TreeIndex>(out.size() - head - 1);
  // The members' own mappings follow, in the same order.
  const std::size_t end = out.size();
  for (std::size_t j = head + 1; j < end; ++j) gather_order(t, out[j], out);
}

// The events of YamlTree::to_json(i) told from the tree itself, mappings' members in the order
// gather_order gave for i; headers (when given) stand for the mapping's "headers" member, put in or
// replaced, as TreeEntry::build does.
class TreeEvents {
 public:
  using Tree = util::text::YamlTree;
  TreeEvents(const Tree& tree, const std::vector<TreeIndex>& order, util::JsonValue::Visitor& v)
      : t_(tree), order_(order), v_(v) {}

  void value(TreeIndex i) {
    const TreeIndex r = t_.resolved(i);
    const Tree::Node& n = t_.node(r);
    switch (n.kind) {
      case Tree::Kind::null:
      case Tree::Kind::alias: v_.null(); return;
      case Tree::Kind::boolean: v_.boolean(n.v.b); return;
      case Tree::Kind::integer: v_.integer(n.v.i); return;
      case Tree::Kind::unsigned_integer: v_.unsigned_integer(n.v.u); return;
      case Tree::Kind::real: v_.real(n.v.d); return;
      case Tree::Kind::string: v_.string(t_.text(r)); return;
      case Tree::Kind::sequence:
        v_.begin_array();
        for (TreeIndex c = r + 1; c != n.end; c = t_.next(c)) {
          v_.item();
          value(c);
        }
        v_.end_array();
        return;
      case Tree::Kind::mapping: mapping(nullptr); return;
    }
    v_.null();
  }

  // The next mapping of the order.
  void mapping(const Json* headers) {
    const std::size_t count = order_[next_];
    const TreeIndex* members = order_.data() + next_ + 1;
    next_ += count + 1;
    static constexpr std::string_view kHeaders = "headers";
    bool headers_due = headers != nullptr;
    v_.begin_object();
    for (std::size_t j = 0; j < count; ++j) {
      const std::string_view k = t_.key(members[j]);
      if (headers_due && kHeaders <= k) {
        headers_due = false;
        v_.key(kHeaders);
        util::visit_json(*headers, v_);
        if (k == kHeaders) {
          skip(members[j]);
          continue;
        }
      }
      v_.key(k);
      value(members[j]);
    }
    if (headers_due) {
      v_.key(kHeaders);
      util::visit_json(*headers, v_);
    }
    v_.end_object();
  }

 private:
  // Passes over a value's mappings in the order without telling them.
  void skip(TreeIndex i) {
    const TreeIndex r = t_.resolved(i);
    const Tree::Node& n = t_.node(r);
    if (n.kind == Tree::Kind::sequence) {
      for (TreeIndex c = r + 1; c != n.end; c = t_.next(c)) skip(c);
    } else if (n.kind == Tree::Kind::mapping) {
      const std::size_t count = order_[next_];
      const std::size_t at = next_ + 1;
      next_ += count + 1;
      for (std::size_t j = 0; j < count; ++j) skip(order_[at + j]);
    }
  }

  const Tree& t_;
  const std::vector<TreeIndex>& order_;
  std::size_t next_ = 0;
  util::JsonValue::Visitor& v_;
};

// The raw of an entry of a YAML tree: the entry as JSON (with read headers in its "headers" member),
// built on first read. The tree stays alive while a raw refers to it. Writing it and walking it go
// through the tree, so most raws are never built.
class TreeEntry final : public util::JsonValue::Recipe {
 public:
  TreeEntry(std::shared_ptr<const util::text::YamlTree> tree, util::text::YamlTree::Index entry,
            std::optional<util::JsonValue> headers)
      : tree_(std::move(tree)), entry_(entry), headers_(std::move(headers)) {}
  bool nests_within(int levels) const override {
    const int depth = tree_->node(entry_).depth;
    return headers_ ? levels >= 2 && depth <= levels : depth <= levels;
  }
  void visit(util::JsonValue::Visitor& v) const override {
    // Headers put into anything but a mapping: as the built value has it.
    if (headers_ && tree_->kind(entry_) != util::text::YamlTree::Kind::mapping) return Recipe::visit(v);
    // An entry is written and walked several times on its way into the store: sorted once.
    order_once_.run([this] {
      std::vector<TreeIndex> order;
      // Without aliases the order holds fewer than the entry's nodes and one.
      order.reserve(tree_->end_of(entry_) - tree_->resolved(entry_) + 1);
      gather_order(*tree_, entry_, order);
      order_ = std::move(order);
    });
    TreeEvents events(*tree_, order_, v);
    if (headers_) events.mapping(&headers_->get());
    else events.value(entry_);
  }

 protected:
  Json build() const override {
    Json raw = tree_->to_json(entry_);
    if (headers_) raw["headers"] = headers_->get();
    return raw;
  }

 private:
  std::shared_ptr<const util::text::YamlTree> tree_;
  util::text::YamlTree::Index entry_;
  std::optional<util::JsonValue> headers_;
  mutable util::Once order_once_;
  mutable std::vector<TreeIndex> order_;
};

// Where the entries of a list come from, and so how each node's raw is made.
struct JsonSource {
  const util::JsonValue& document;
  util::JsonValue raw(JsonView entry) const { return entry_raw(document, *entry.get()); }
  util::JsonValue raw(JsonView entry, const util::JsonValue& headers) const {
    return util::JsonValue(std::make_shared<const EntryWithHeaders>(document, *entry.get(), headers));
  }
};
struct TreeSource {
  std::shared_ptr<const util::text::YamlTree> tree;
  util::JsonValue raw(TreeView entry) const {
    return util::JsonValue(std::make_shared<const TreeEntry>(tree, entry.index(), std::nullopt));
  }
  util::JsonValue raw(TreeView entry, const util::JsonValue& headers) const {
    return util::JsonValue(std::make_shared<const TreeEntry>(tree, entry.index(), headers));
  }
};

// Both readers fill a fresh node in its place in the list: a node is large, and a move of each would cost
// as much as much of the reading. False, with n partly filled, when the entry gives no node.
template <class V, class Source>
bool clash_entry(const Source& from, V entry, std::size_t index, const Origin& source,
                 std::vector<std::string>* warnings, ProxyNode& n) {
  const EntryRef<V> at{"proxies", index, entry, "name"};
  if (!entry.is_object()) return skip(at, warnings, "不是节点条目");
  using K = ClashMembers<V>;
  const K m(entry);
  auto type = clash_type(m[K::type]);
  if (!type) return skip(at, warnings, type_reason(entry));
  start_node(n, std::move(*type), source);
  if (auto endpoint = read_endpoint(n, m[K::server], m[K::port]); !endpoint.ok())
    return skip(at, warnings, endpoint.error());
  auto name = m.text(K::name);
  n.name = name && !name->empty() ? std::move(*name) : fallback_name(n.server, n.port);

  n.uuid = m.text(K::uuid);
  if (!n.uuid && keeps_user_in_uuid(n.type)) n.uuid = m.text(K::username);
  n.password = m.text(K::password);
  if (!n.password && n.type == "hysteria") n.password = m.first_text(K::auth_str_dash, K::auth_str);
  n.method = m.text(K::cipher);
  n.flow = m.text(K::flow);
  const V ws = m.object(K::ws_opts);
  const V h2 = m.object(K::h2_opts);
  n.network = m.text(K::network);
  if (!n.network && member_of(ws, "path")) n.network = "ws";
  n.tls = m[K::tls] ? m[K::tls].boolean() : std::nullopt;
  n.sni = non_empty_first<V>({m[K::servername], m[K::sni]});
  n.fingerprint = m.text(K::client_fingerprint);
  n.path = text_member(ws, "path");
  if (!n.path) n.path = text_member(h2, "path");
  if (!n.path) n.path = m.text(K::path);
  n.serviceName = text_first(m.object(K::grpc_opts), {"grpc-service-name", "grpc-name"});

  // Read ws headers also replace the raw entry's "headers" member.
  bool ws_headers = false;
  if (const V h = object_of(member_of(ws, "headers"))) {
    Json headers = Json::object();
    h.each_member([&](std::string_view key, V value) {
      if (value.is_string()) headers[std::string(key)] = std::string(value.string());
    });
    n.headers = util::JsonValue(std::move(headers));
    ws_headers = true;
  } else if (auto host = host_header(member_of(h2, "host"))) {
    n.headers = util::JsonValue(std::move(*host));
  }
  if (const V r = m.object(K::reality_opts)) {
    RealityConfig rc;
    rc.publicKey = text_first(r, {"public-key", "public_key"});
    rc.shortId = text_first(r, {"short-id", "short_id"});
    rc.spiderX = text_first(r, {"spider-x", "spider_x"});
    n.reality = std::move(rc);
  }
  if (is_hysteria(n.type)) {
    HysteriaConfig h;
    h.upMbps = read_rate(m[K::up], BareRate::mbps, at, "up", warnings);
    h.downMbps = read_rate(m[K::down], BareRate::mbps, at, "down", warnings);
    h.obfs = m.text(K::obfs);
    h.obfsPassword = m.first_text(K::obfs_password_dash, K::obfs_password);
    // Version 1 has one obfuscation, and its "obfs" is that obfuscation's password.
    if (n.type == "hysteria" && h.obfs && !h.obfsPassword && !h.obfs->empty()) {
      h.obfsPassword = std::move(h.obfs);
      h.obfs.reset();
    }
    n.hysteria = std::move(h);
    if (auto ports = m.text(K::ports)) {
      if (auto list = port_list(*ports)) set_server_ports(n, list->ranges);
      else if (warnings != nullptr) warn(warnings, at.label() + "：ports " + shown(*ports) + " 无法读取，已忽略");
    }
  }
  n.raw = ws_headers ? from.raw(entry, *n.headers) : from.raw(entry);
  return true;
}

bool outbound_entry(const util::JsonValue& document, const Json& entry, std::size_t index, const Origin& source,
                    std::vector<std::string>* warnings, ProxyNode& n) {
  const EntryRef<JsonView> at{"outbounds", index, &entry, "tag"};
  if (!entry.is_object()) return skip(at, warnings, "不是出站条目");
  auto type = outbound_type(entry);
  if (!type) return is_non_server_outbound(entry) ? false : skip(at, warnings, type_reason(JsonView(&entry)));
  start_node(n, std::move(*type), source);
  if (auto endpoint = read_endpoint(n, JsonView(member(&entry, "server")), JsonView(member(&entry, "server_port")));
      !endpoint.ok())
    return skip(at, warnings, endpoint.error());
  // The tag is the name the document's author gave; outbounds without one are named by address.
  auto tag = string_member(&entry, "tag");
  n.name = tag && !tag->empty() ? std::move(*tag) : fallback_name(n.server, n.port);

  n.uuid = string_member(&entry, "uuid");
  if (!n.uuid && keeps_user_in_uuid(n.type)) n.uuid = string_member(&entry, "username");
  n.password = string_member(&entry, "password");
  if (!n.password && n.type == "hysteria") n.password = string_member(&entry, "auth_str");
  if (n.type == "ssh" && !n.uuid) n.uuid = string_member(&entry, "user");
  n.method = string_member(&entry, "method");
  n.flow = string_member(&entry, "flow");
  if (const Json* t = object_member(&entry, "transport")) {
    n.network = string_member(t, "type");
    n.path = string_member(t, "path");
    n.serviceName = string_member(t, "service_name");
    if (const Json* h = member(t, "headers")) n.headers = util::JsonValue(*h);
  }
  if (const Json* tls = object_member(&entry, "tls")) {
    n.tls = as_bool(member(tls, "enabled"));
    n.sni = non_empty_first<JsonView>({member(tls, "server_name")});
    n.fingerprint = string_member(object_member(tls, "utls"), "fingerprint");
    if (const Json* r = object_member(tls, "reality")) {
      RealityConfig rc;
      rc.publicKey = string_member(r, "public_key");
      rc.shortId = string_member(r, "short_id");
      rc.spiderX = string_member(r, "spider_x");
      n.reality = std::move(rc);
    }
  }
  if (is_hysteria(n.type)) {
    HysteriaConfig h;
    // The rate texts "up" and "down" win over the Mbps numbers, as in the kernel.
    const Json* up = member(&entry, "up");
    const Json* down = member(&entry, "down");
    h.upMbps = up != nullptr && !up->is_null() ? read_rate<JsonView>(up, BareRate::bytes_per_second, at, "up", warnings)
                                               : read_rate<JsonView>(member(&entry, "up_mbps"), BareRate::mbps, at, "up_mbps", warnings);
    h.downMbps = down != nullptr && !down->is_null()
                     ? read_rate<JsonView>(down, BareRate::bytes_per_second, at, "down", warnings)
                     : read_rate<JsonView>(member(&entry, "down_mbps"), BareRate::mbps, at, "down_mbps", warnings);
    if (const Json* o = object_member(&entry, "obfs")) {
      h.obfs = string_member(o, "type");
      h.obfsPassword = string_member(o, "password");
    } else if (auto text = string_member(&entry, "obfs"); text && !text->empty() && n.type == "hysteria") {
      // Version 1 writes the obfuscation password alone.
      h.obfsPassword = std::move(text);
    }
    n.hysteria = std::move(h);
    if (const Json* ports = member(&entry, "server_ports")) {
      std::vector<std::string> ranges;
      if (ports->is_string()) ranges.push_back(ports->get_ref<const std::string&>());
      else if (ports->is_array())
        for (const Json& p : *ports)
          if (p.is_string()) ranges.push_back(p.get_ref<const std::string&>());
      if (!ranges.empty()) set_server_ports(n, ranges);
    }
  }
  n.raw = entry_raw(document, entry);
  return true;
}

}  // namespace

namespace {

template <class V, class Source>
std::vector<ProxyNode> clash_list(const Source& from, const std::vector<V>& proxies, const Origin& source,
                                  std::vector<std::string>* warnings) {
  std::vector<ProxyNode> out;
  out.reserve(proxies.size());
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    if constexpr (std::is_same_v<V, TreeView>) {
      // A proxy holding a value cut for its depth is left out alone; the document keeps the rest.
      if (from.tree->holds_cut(proxies[i].index())) {
        skip(EntryRef<V>{"proxies", i, proxies[i], "name"}, warnings, util::too_deep_message());
        continue;
      }
    }
    if (!clash_entry(from, proxies[i], i, source, warnings, out.emplace_back())) out.pop_back();
  }
  return out;
}

std::vector<JsonView> views(const std::vector<Json>& list) {
  std::vector<JsonView> out;
  out.reserve(list.size());
  for (const Json& e : list) out.emplace_back(&e);
  return out;
}

std::vector<ProxyNode> outbound_list(const util::JsonValue& document, const std::vector<Json>& outbounds,
                                     const Origin& source, std::vector<std::string>* warnings) {
  std::vector<ProxyNode> out;
  out.reserve(outbounds.size());
  for (std::size_t i = 0; i < outbounds.size(); ++i)
    if (!outbound_entry(document, outbounds[i], i, source, warnings, out.emplace_back())) out.pop_back();
  return out;
}

}  // namespace

std::vector<ProxyNode> clash_document_nodes(const util::JsonValue& document, const std::vector<Json>& proxies,
                                              const Origin& source, std::vector<std::string>* warnings) {
  return clash_list(JsonSource{document}, views(proxies), source, warnings);
}
std::vector<ProxyNode> clash_tree_nodes(const std::shared_ptr<const util::text::YamlTree>& tree,
                                        util::text::YamlTree::Index proxies, const Origin& source,
                                        std::vector<std::string>* warnings) {
  std::vector<TreeView> entries;
  entries.reserve(tree->node(tree->resolved(proxies)).count);
  const TreeView list(tree.get(), proxies);
  list.each_element([&](TreeView e) { entries.push_back(e); });
  return clash_list(TreeSource{tree}, entries, source, warnings);
}

std::vector<ProxyNode> singbox_document_nodes(const util::JsonValue& document, const std::vector<Json>& outbounds,
                                                  const Origin& source, std::vector<std::string>* warnings) {
  return outbound_list(document, outbounds, source, warnings);
}

std::vector<ProxyNode> singbox_endpoint_nodes(const util::JsonValue& document, const std::vector<Json>& endpoints,
                                              const Origin& source, std::vector<std::string>* warnings) {
  std::vector<ProxyNode> out;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const Json& e = endpoints[i];
    const EntryRef<JsonView> at{"endpoints", i, &e, "tag"};
    auto t = string_member(&e, "type");
    if (!e.is_object() || !t || util::text::to_lower(*t) != "wireguard") {
      if (warnings != nullptr) {
        std::string reason = "endpoint 不作为节点导入";
        if (t) reason += "（" + *t + "）";
        skip(at, warnings, reason);
      }
      continue;
    }
    // A node reaches one server: the endpoint's first peer.
    const Json* peers = member(&e, "peers");
    const Json* peer = peers != nullptr && peers->is_array() && !peers->empty() ? &(*peers)[0] : nullptr;
    ProxyNode& n = out.emplace_back();
    start_node(n, "wireguard", source);
    if (auto endpoint = read_endpoint(n, JsonView(member(peer, "address")), JsonView(member(peer, "port")));
        !endpoint.ok()) {
      out.pop_back();
      skip(at, warnings, endpoint.error());
      continue;
    }
    auto tag = string_member(&e, "tag");
    n.name = tag && !tag->empty() ? std::move(*tag) : fallback_name(n.server, n.port);
    n.raw = entry_raw(document, e);
  }
  return out;
}

}  // namespace zephlin::subscription_parser

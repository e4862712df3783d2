/*
 * Walks a configuration text once, line by line, remembering the section last opened, and turns
 * each entry of the proxy section into either a node or a warning. Entries that hold a link go to
 * the share-link readers. The others are split by position into name, type, server and port, and
 * their remaining "key=value" parts are gathered in a map from which the node's members are filled
 * by type. A failed entry does not stop the walk: its error text becomes a warning under the
 * line's number. Other sections are only looked at by name.
 */
#include "core/subscriptions/subscription_parser/proxy_section.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>
#include <map>
#include <optional>

#include "core/subscriptions/subscription_parser/node_fields.hpp"
#include "core/subscriptions/subscription_parser/share_link.hpp"
#include "util/result.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::text::trim;

struct TypeName {
  std::string_view written;
  std::string_view type;
};

// The left side must be lower case, as node_type lowers the text before an exact comparison. The
// right side must be a type proxy_line tests for, or the node falls into its last branch and gets
// only a user name and password. The size must equal the number of rows: a spare row would be
// empty and match an empty type text.
constexpr std::array<TypeName, 15> kTypes{{
    {"ss", "shadowsocks"},
    {"vmess", "vmess"},
    {"vmess1", "vmess"},
    {"vless", "vless"},
    {"trojan", "trojan"},
    {"hy2", "hysteria2"},
    {"hysteria2", "hysteria2"},
    {"hy1", "hysteria"},
    {"hysteria", "hysteria"},
    {"tuic", "tuic"},
    {"naive", "naive"},
    {"http", "http"},
    {"socks", "socks"},
    {"socks5", "socks"},
    {"shadowtls", "shadowtls"},
}};

// The view returned points at a literal in kTypes, so it outlives the argument.
std::optional<std::string_view> node_type(std::string_view written) {
  const std::string lower = util::text::to_lower(written);
  for (const TypeName& t : kTypes)
    if (t.written == lower) return t.type;
  return std::nullopt;
}

// The options of one proxy line. Keys are compared exactly, so the caller lowers them first; a
// repeated key keeps its last value.
class Options {
 public:
  void set(std::string key, std::string value) { map_[std::move(key)] = std::move(value); }
  // Later keys are looked at only when no earlier key is given at all; an empty value counts.
  std::optional<std::string> first(std::initializer_list<std::string_view> keys) const {
    for (std::string_view k : keys) {
      auto it = map_.find(k);
      if (it != map_.end()) return it->second;
    }
    return std::nullopt;
  }

 private:
  // The transparent comparator lets first() search by string_view without building a string for
  // each key.
  std::map<std::string, std::string, std::less<>> map_;
};

// Gives at least one part, and keeps empty ones so that positions hold: "a,,b" gives "a", "" and
// "b". The parts are views into s, and there is no quoting: every comma ends a part.
std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = s.find(',');
    parts.push_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

util::Result<ProxyNode> proxy_line(std::string_view line, const Origin& source) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return util::err("不是“名称 = 类型, 服务器, 端口”的形式");
  const std::string_view name = trim(line.substr(0, eq));
  const std::vector<std::string_view> parts = split_commas(trim(line.substr(eq + 1)));
  if (parts.size() < 3) return util::err("不是“名称 = 类型, 服务器, 端口”的形式");
  auto type = node_type(parts[0]);
  if (!type) return util::err("不支持的类型 " + detail::shown(parts[0]));
  const std::string_view server = parts[1];
  if (server.empty()) return util::err("缺少服务器地址");
  // A number too large for 16 bits already fails to parse, which leaves only zero to refuse here.
  auto port = detail::parse_unsigned<std::uint16_t>(parts[2]);
  if (!port || *port == 0) return util::err("端口 " + detail::shown(parts[2]) + " 无效");

  Options opt;
  for (std::size_t i = 3; i < parts.size(); ++i) {
    const std::size_t e = parts[i].find('=');
    if (e == std::string_view::npos) continue;
    // The split is at the first "=", so a value may hold more of them: "Password=ab==" is stored
    // as "password" with "ab==". The value keeps its case.
    opt.set(util::text::to_lower(trim(parts[i].substr(0, e))), std::string(trim(parts[i].substr(e + 1))));
  }

  ProxyNode n = detail::new_node(std::string(*type), source);
  n.server = std::string(server);
  n.port = *port;
  n.name = name.empty() ? detail::fallback_name(n.server, n.port) : std::string(name);

  // A view into n.type, which must stay unchanged while the branches below compare it.
  const std::string_view t = n.type;
  if (t == "vmess") {
    n.uuid = opt.first({"uuid"});
    n.sni = opt.first({"sni", "servername"});
    n.network = opt.first({"network", "transport"});
    // An absent network compares unequal, so the path and Host header are taken for "ws" alone.
    if (n.network == "ws") {
      n.path = opt.first({"path"});
      if (auto host = opt.first({"host"})) {
        util::Json h = util::Json::object();
        h["Host"] = *host;
        n.headers = util::JsonValue(std::move(h));
      }
    }
    if (opt.first({"tls"}) == "true") n.tls = true;
  } else if (t == "vless") {
    n.uuid = opt.first({"uuid"});
    n.sni = opt.first({"sni", "servername"});
    n.network = opt.first({"network", "transport"});
    n.flow = opt.first({"flow"});
    n.fingerprint = opt.first({"fp", "fingerprint"});
    if (opt.first({"security"}) == "reality") {
      RealityConfig r;
      r.publicKey = opt.first({"pbk", "public-key"});
      r.shortId = opt.first({"sid", "short-id"});
      r.spiderX = opt.first({"spx", "spider-x"});
      n.reality = std::move(r);
    }
  } else if (t == "trojan") {
    n.password = opt.first({"password"});
    n.sni = opt.first({"sni", "servername"});
    n.network = opt.first({"network", "transport"});
    if (n.network == "ws") n.path = opt.first({"path"});
  } else if (t == "shadowsocks") {
    n.password = opt.first({"password"});
    n.method = opt.first({"encrypt-method", "method", "cipher"});
  } else if (t == "hysteria" || t == "hysteria2") {
    n.password = opt.first({"password", "auth"});
    n.sni = opt.first({"sni", "peer"});
    HysteriaConfig h;
    // Only a bare number reads here: "up=30" gives 30, while "up=30 Mbps" leaves the rate unset.
    if (auto up = opt.first({"up"})) h.upMbps = detail::parse_unsigned<std::uint32_t>(*up);
    if (auto down = opt.first({"down"})) h.downMbps = detail::parse_unsigned<std::uint32_t>(*down);
    h.obfs = opt.first({"obfs"});
    h.obfsPassword = opt.first({"obfs-password", "obfs_password"});
    n.hysteria = std::move(h);
  } else if (t == "tuic") {
    n.uuid = opt.first({"uuid"});
    n.password = opt.first({"password"});
    n.sni = opt.first({"sni"});
  } else if (t == "shadowtls") {
    n.password = opt.first({"password"});
    n.sni = opt.first({"sni"});
  } else if (t == "naive") {
    n.uuid = opt.first({"username", "user"});
    n.password = opt.first({"password"});
    n.sni = opt.first({"sni"});
  } else {  // http, socks: the user name is kept in uuid, the record has no user member
    n.uuid = opt.first({"username", "user"});
    n.password = opt.first({"password"});
  }
  return n;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The line named in a warning: its number in the text and, for a proxy line, its name.
std::string line_label(std::size_t number, std::string_view line) {
  std::string s = "[Proxy] 第 " + std::to_string(number) + " 行";
  // In a link an "=" can belong to the query, so the text before it is no name and the number
  // stands alone.
  if (line.find("://") == std::string_view::npos) {
    const std::size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
    if (!name.empty()) s += " " + detail::shown(name);
  }
  return s;
}

}  // namespace

ProxySection parse_proxy_section(std::string_view text, const Origin& source) {
  ProxySection out;
  std::optional<std::string> section;
  std::size_t number = 0;
  for (;;) {
    ++number;
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);

    if (!line.empty() && !starts_with(line, "#") && !starts_with(line, "//")) {
      // The size test keeps a lone "[" or "]" from serving as both brackets, which would make
      // size() - 2 wrap round.
      if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        // Case is ignored but inner spaces count: "[PROXY]" opens the proxy section, "[ Proxy ]"
        // does not. Until a header is met, section is unset and entries are passed over.
        section = util::text::to_lower(line.substr(1, line.size() - 2));
        if (*section == "rule" || *section == "filter" || *section == "proxy group") out.hasStrategy = true;
      } else if (section == "proxy") {
        // The vmess test must come first, since such a link also contains "://".
        util::Result<ProxyNode> node = starts_with(line, "vmess://") ? parse_vmess_link(line, source)
                                       : line.find("://") != std::string_view::npos ? parse_uri_link(line, source)
                                                                                   : proxy_line(line, source);
        if (node) out.nodes.push_back(std::move(*node));
        else out.warnings.push_back(detail::skipped(line_label(number, line), node.error()));
      }
    }
    // Tested after the line is handled, so a last line without a newline is still read.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace zephlin::subscription_parser

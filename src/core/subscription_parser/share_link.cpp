#include "core/subscription_parser/share_link.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "core/subscription_parser/json_lookup.hpp"
#include "core/subscription_parser/json_read.hpp"
#include "core/subscription_parser/node_fields.hpp"
#include "util/text/unicode.hpp"

namespace zephlin::subscription_parser {
namespace {

using util::Json;
using util::text::QueryPairs;

// One accepted link scheme. Several schemes may share a type: "hy2" and "hysteria2" both make
// "hysteria2" nodes. The default port counts only when the link writes none.
struct Scheme {
  std::string_view scheme;
  std::string_view type;
  std::uint16_t default_port;
};

constexpr std::array<Scheme, 15> kSchemes{{
    {"ss", "shadowsocks", 443},
    {"shadowsocks", "shadowsocks", 443},
    {"vless", "vless", 443},
    {"trojan", "trojan", 443},
    {"hy2", "hysteria2", 443},
    {"hysteria2", "hysteria2", 443},
    {"hy1", "hysteria", 443},
    {"hysteria", "hysteria", 443},
    {"tuic", "tuic", 1080},
    {"naive", "naive", 443},
    {"http", "http", 443},
    {"socks", "socks", 443},
    {"socks5", "socks", 443},
    {"shadowtls", "shadowtls", 443},
    {"wireguard", "wireguard", 443},
}};

// Compares exactly, so the scheme has to arrive in lower case. Null means the link is not
// supported.
const Scheme* find_scheme(std::string_view s) {
  for (const Scheme& e : kSchemes)
    if (e.scheme == s) return &e;
  return nullptr;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// "ss://" + base64("method:password@host:port") is rewritten to the plain form before URL parsing.
// Nothing when the line is to be read as it is.
std::optional<std::string> unwrap_whole_shadowsocks(std::string_view line) {
  if (!starts_with_ascii_ci(line, "ss://")) return std::nullopt;
  const std::string_view rest = line.substr(5);
  // npos is the largest size_t, so min picks whichever mark comes first, or npos when there is
  // neither, and head then takes the whole rest.
  const std::size_t cut = std::min(rest.find('#'), rest.find('?'));
  const std::string_view head = rest.substr(0, cut);
  const std::string_view tail = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  // An '@' here means the host is already readable; at most the user part is encoded, which
  // fill_shadowsocks handles.
  if (head.find('@') != std::string_view::npos) return std::nullopt;
  auto decoded = decode_base64_text(head);
  if (!decoded || decoded->find('@') == std::string::npos) return std::nullopt;
  std::string out = "ss://";
  out += *decoded;
  out += tail;
  return out;
}

// Accepts "method:password" as written, or base64 of the same text in the user name alone. When
// neither can be read, the method and password stay unset and the node is kept.
void fill_shadowsocks(ProxyNode& n, const util::text::Url& url) {
  // Percent decoding comes before base64, as padding may be written "%3D".
  const std::string user = percent_decode_lossy(url.username);
  if (!url.password.empty()) {
    n.method = non_empty(user);
    n.password = percent_decode_lossy(url.password);
    return;
  }
  if (user.empty()) return;
  auto decoded = decode_base64_text(user);
  if (!decoded) return;
  // Splits at the first colon, so a password may hold more: "m:pa:ss" gives method "m" and
  // password "pa:ss".
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return;
  n.method = decoded->substr(0, colon);
  n.password = decoded->substr(colon + 1);
}

HysteriaConfig hysteria_from_query(const QueryPairs& q) {
  HysteriaConfig h;
  // A speed with a unit, such as "100 Mbps", is no plain number and leaves the field unset.
  if (auto up = query_first(q, {"upmbps", "up"})) h.upMbps = detail::parse_unsigned<std::uint32_t>(*up);
  if (auto down = query_first(q, {"downmbps", "down"})) h.downMbps = detail::parse_unsigned<std::uint32_t>(*down);
  h.obfs = query_first(q, {"obfs"});
  h.obfsPassword = query_first(q, {"obfs-password", "obfs_password"});
  return h;
}

}  // namespace

// The order of keys ranks them, not the order in the query: for {"sni", "peer"}, "peer=a&sni=b"
// gives "b". An empty value counts as absent, and of a repeated name the first non-empty value is
// taken.
std::optional<std::string> query_first(const QueryPairs& query, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    for (const auto& [name, value] : query)
      // The first letter settles most mismatches without a call to compare the rest.
      if (!value.empty() && !name.empty() && !key.empty() && name[0] == key[0] && name == key) return value;
  return std::nullopt;
}

std::optional<ProxyNode> parse_uri_line(std::string_view line, std::string_view source) {
  if (starts_with_ascii_ci(line, "vmess://")) return parse_vmess_link(line, source);
  return parse_uri_link(line, source);
}

std::optional<ProxyNode> parse_vmess_link(std::string_view line, std::string_view source) {
  if (!starts_with_ascii_ci(line, "vmess://")) return std::nullopt;
  auto decoded = decode_base64_text(util::text::trim(line.substr(8)));
  if (!decoded) return std::nullopt;
  auto value = detail::read_json(*decoded);
  if (!value) return std::nullopt;
  // v, and p below, point into value, so it must stay untouched until the last member has been
  // read.
  const Json* v = &*value;

  std::string server = detail::string_member(v, "add").value_or("");
  if (server.empty()) return std::nullopt;

  // The port may be a number or a decimal string. A missing one keeps 443, while zero makes the
  // link unusable.
  std::uint16_t port = 443;
  const Json* p = detail::member(v, "port");
  if (auto u = detail::as_uint(p)) {
    auto usable = detail::usable_port(*u);
    if (!usable) return std::nullopt;
    port = *usable;
  } else if (p != nullptr && p->is_string()) {
    if (auto parsed = detail::parse_unsigned<std::uint16_t>(p->get_ref<const std::string&>())) {
      if (*parsed == 0) return std::nullopt;
      port = *parsed;
    }
  }

  ProxyNode n = detail::new_node("vmess", source);
  n.server = std::move(server);
  n.port = port;
  auto ps = detail::string_member(v, "ps");
  n.name = ps && !ps->empty() ? std::move(*ps) : detail::fallback_name(n.server, n.port);
  n.uuid = detail::string_member(v, "id");
  n.network = detail::string_member(v, "net");
  // Comparing an optional with a string is false when the member is absent, so no separate test is
  // needed.
  if (detail::string_member(v, "tls") == "tls") n.tls = true;
  // "host" stands in only when no "sni" member is found; an "sni" that is present decides on its
  // own.
  if (const Json* sni = detail::member(v, "sni"))
    n.sni = detail::as_string(sni);
  else
    n.sni = detail::string_member(v, "host");
  n.path = detail::string_member(v, "path");
  // Last, since this moves away the value that v and p point into.
  n.raw = util::JsonValue(std::move(*value));
  return n;
}

std::optional<ProxyNode> parse_uri_link(std::string_view line_in, std::string_view source) {
  const std::string_view line = util::text::trim(line_in);
  // Kept in a named variable because parse_url gets a view of its text.
  const std::optional<std::string> unwrapped = unwrap_whole_shadowsocks(line);
  auto parsed = util::text::parse_url(unwrapped ? std::string_view(*unwrapped) : line);
  if (!parsed) return std::nullopt;
  util::text::Url& url = *parsed;
  const Scheme* scheme = find_scheme(url.scheme);
  if (scheme == nullptr) return std::nullopt;

  if (!url.host || url.host->empty()) return std::nullopt;
  std::string server = std::move(*url.host);
  // The port as written: "http://h:80" keeps 80 although the URL standard drops a default port.
  std::uint16_t port = scheme->default_port;
  if (url.written_port) {
    auto usable = detail::usable_port(*url.written_port);
    if (!usable) return std::nullopt;
    port = *usable;
  }

  ProxyNode n = detail::new_node(std::string(scheme->type), source);
  n.server = std::move(server);
  n.port = port;
  std::string fragment = url.fragment ? percent_decode_lossy(*url.fragment) : std::string();
  n.name = fragment.empty() ? detail::fallback_name(n.server, n.port) : std::move(fragment);

  QueryPairs q = url.query_pairs();
  n.sni = query_first(q, {"sni", "peer"});
  n.fingerprint = query_first(q, {"fp", "fingerprint"});
  n.network = query_first(q, {"type", "network"});
  n.path = query_first(q, {"path"});
  // An explicit "security" decides alone: with "none", an "sni" does not turn TLS on. Without it
  // an "sni" implies TLS, but "peer" does not, although it fills the same field above.
  const auto security = query_first(q, {"security"});
  if (security) {
    if (*security == "tls" || *security == "reality") n.tls = true;
  } else if (query_first(q, {"sni"})) {
    n.tls = true;
  }
  const std::string& user = url.username;
  std::optional<std::string> pass = non_empty(url.password);
  const std::string_view type = scheme->type;
  if (type == "vless") {
    n.uuid = user;
    n.flow = query_first(q, {"flow"});
    // TLS was already switched on above for "reality"; this adds the key parameters.
    if (security == "reality") {
      RealityConfig r;
      r.publicKey = query_first(q, {"pbk"});
      r.shortId = query_first(q, {"sid"});
      r.spiderX = query_first(q, {"spx"});
      n.reality = std::move(r);
    }
  } else if (type == "trojan" || type == "shadowtls") {
    n.password = user.empty() ? pass : user;
  } else if (type == "hysteria2") {
    n.password = user.empty() ? pass : user;
    n.hysteria = hysteria_from_query(q);
  } else if (type == "hysteria") {
    // Unlike hysteria2, the fallback here is the "auth" parameter, not the password part.
    n.password = user.empty() ? query_first(q, {"auth"}) : user;
    n.hysteria = hysteria_from_query(q);
  } else if (type == "tuic") {
    n.uuid = non_empty(user);
    n.password = pass;
  } else if (type == "http" || type == "socks" || type == "naive") {
    // For these types the uuid field carries the login name, not a UUID.
    n.uuid = non_empty(user);
    n.password = pass;
  } else if (type == "shadowsocks") {
    fill_shadowsocks(n, url);
  }
  // Last, as it takes the parameters' strings: a repeated name keeps its last value.
  Json raw = Json::object();
  for (auto& [name, value] : q) raw[std::move(name)] = std::move(value);
  n.raw = util::JsonValue(std::move(raw));
  return n;
}

}  // namespace zephlin::subscription_parser

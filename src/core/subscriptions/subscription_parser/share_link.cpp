#include "core/subscriptions/subscription_parser/share_link.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/subscriptions/subscription_parser/json_lookup.hpp"
#include "core/subscriptions/subscription_parser/json_read.hpp"
#include "core/subscriptions/subscription_parser/node_fields.hpp"
#include "core/subscriptions/subscription_parser/share_link_parts.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::subscription_parser {
namespace {

using namespace detail;
using util::Json;

struct Scheme {
  std::string_view scheme;
  std::string_view type;
  std::uint16_t default_port;
};

constexpr std::array<Scheme, 18> kSchemes{{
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
    // The form naive's own client writes: HTTP/2 over TLS.
    {"naive+https", "naive", 443},
    {"http", "http", 80},
    {"socks", "socks", 1080},
    {"socks5", "socks", 1080},
    {"shadowtls", "shadowtls", 443},
    {"wireguard", "wireguard", 443},
    {"wg", "wireguard", 443},
    {"anytls", "anytls", 443},
}};

const Scheme* find_scheme(std::string_view s) {
  for (const Scheme& e : kSchemes)
    if (e.scheme == s) return &e;
  return nullptr;
}



std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// "ss://" + base64("method:password@host:port") + tail. The password is plain text and may hold "@", ":",
// "/" or "#", so the decoded text is split at its last "@" (then the method at the first ":"), never read
// as a URL; only "ss://host:port" + tail is left for the URL parser.
struct WholeShadowsocks {
  std::string link;
  std::optional<std::string> method;
  std::optional<std::string> password;
};

std::optional<WholeShadowsocks> unwrap_whole_shadowsocks(std::string_view line) {
  if (!starts_with_ascii_ci(line, "ss://")) return std::nullopt;
  const std::string_view rest = line.substr(5);
  const std::size_t cut = std::min(rest.find('#'), rest.find('?'));
  const std::string_view head = rest.substr(0, cut);
  const std::string_view tail = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  if (head.find('@') != std::string_view::npos) return std::nullopt;
  auto decoded = decode_base64_text(head);
  if (!decoded) return std::nullopt;
  const std::size_t at = decoded->rfind('@');
  if (at == std::string::npos) return std::nullopt;
  WholeShadowsocks out;
  const std::string_view user = std::string_view(*decoded).substr(0, at);
  const std::size_t colon = user.find(':');
  if (colon != std::string_view::npos) {
    out.method = non_empty(std::string(user.substr(0, colon)));
    out.password = std::string(user.substr(colon + 1));
  }
  out.link = "ss://";
  out.link += std::string_view(*decoded).substr(at + 1);
  out.link += tail;
  return out;
}

// "hysteria2://auth@host:443,5000-6000/?..." names a list of ports the URL syntax has no room for: the
// list is cut out and the first port left in its place.
struct HoppingPorts {
  std::string link;
  detail::PortList ports;
  std::string written;  // the list as the link gives it, for a nameless node's name
};

// None when the link names no list; an error when the list it names does not read.
using Hopping = std::optional<HoppingPorts>;
util::Result<Hopping> cut_port_list(std::string_view line) {
  if (!starts_with_ascii_ci(line, "hysteria2://") && !starts_with_ascii_ci(line, "hy2://")) return Hopping();
  const std::size_t start = line.find("://") + 3;
  const std::size_t end = std::min(line.size(), line.find_first_of("/?#", start));
  const std::string_view authority = line.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t host = at == std::string_view::npos ? 0 : at + 1;
  const std::size_t bracket = authority.find(']', host);
  const std::size_t colon = authority.find(':', bracket == std::string_view::npos ? host : bracket);
  if (colon == std::string_view::npos) return Hopping();
  const std::string_view port = authority.substr(colon + 1);
  if (port.find_first_of(",-") == std::string_view::npos) return Hopping();
  auto list = detail::port_list(port);
  if (!list) return util::err("端口 " + detail::shown(port) + " 无效");
  HoppingPorts out;
  out.link = std::string(line.substr(0, start + colon + 1));
  out.link += std::to_string(list->first);
  out.link += line.substr(end);
  out.ports = std::move(*list);
  out.written = std::string(port);
  return Hopping(std::move(out));
}


// The parts of a link the reader uses, as views: into the link where the link has the plain share-link
// shape, else into what the general URL parser made of it. User information, query and fragment are
// only ever percent-decoded, which undoes the parser's encoding: the raw text and the parser's text of
// such a part decode alike.
struct LinkParts {
  const Scheme* scheme = nullptr;
  std::string_view user, pass;  // still percent-encoded
  std::string_view host;        // as the parser serialises it; not empty
  std::optional<std::uint16_t> port;  // as written
  std::optional<std::string_view> query, fragment;
};

bool is_scheme_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Bytes an opaque host keeps as written: printable ASCII that is not a forbidden host code point.
constexpr std::array<bool, 256> kPlainHostBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[c] = true;
  for (char c : std::string_view("#/:<>?@[\\]^|")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// "scheme://userinfo@host:port/path?query#fragment" read where it lies, for a known scheme that is not
// special, a host of plain bytes (no IPv6 literal) and a port of digits within 1..65535 or none. Such a
// link gives the general parser no error and no change to the parts read here; anything else (control
// bytes, ill-formed UTF-8, an odd host or port, a special scheme) is left to the general parser.
std::optional<LinkParts> split_share_link(std::string_view t) {
  if (t.empty() || static_cast<unsigned char>(t.front()) <= 0x20 || static_cast<unsigned char>(t.back()) <= 0x20)
    return std::nullopt;
  // No control byte below the space (the parser drops tabs and newlines), eight bytes at a time; bytes
  // above ASCII must be well-formed UTF-8 (the parser replaces the rest).
  std::uint64_t high = 0;
  std::size_t k = 0;
  for (; k + 8 <= t.size(); k += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + k, sizeof w);
    if (below(w, 0x20) != 0) return std::nullopt;
    high |= w & kHighs;
  }
  for (; k < t.size(); ++k) {
    const auto c = static_cast<unsigned char>(t[k]);
    if (c < 0x20) return std::nullopt;
    high |= c & 0x80u;
  }
  if (high != 0 && !util::text::is_valid_utf8(t)) return std::nullopt;

  std::size_t i = 0;
  char lower[16];
  while (i < t.size() && i < sizeof lower && is_scheme_byte(static_cast<unsigned char>(t[i]))) {
    const char c = t[i];
    lower[i++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  if (i == 0 || !((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'))) return std::nullopt;
  if (t.substr(i, 3) != "://") return std::nullopt;
  const std::string_view scheme(lower, i);
  LinkParts out;
  out.scheme = find_scheme(scheme);
  if (out.scheme == nullptr || util::text::is_special_scheme(scheme)) return std::nullopt;

  const std::size_t begin = i + 3;
  std::size_t end = begin;
  for (; end + 8 <= t.size(); end += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + end, sizeof w);
    const std::uint64_t ends = has_byte(w, '/') | has_byte(w, '?') | has_byte(w, '#');
    if (ends == 0) continue;
    // The lowest flag is a true one: it is where the authority ends.
    if constexpr (std::endian::native == std::endian::little) end += static_cast<unsigned>(std::countr_zero(ends)) / 8;
    break;
  }
  while (end < t.size() && t[end] != '/' && t[end] != '?' && t[end] != '#') ++end;
  std::string_view authority = t.substr(begin, end - begin);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    out.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) out.pass = userinfo.substr(colon + 1);
    authority.remove_prefix(at + 1);
  }
  const std::size_t colon = authority.find(':');
  out.host = authority.substr(0, colon);
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host)
    if (!kPlainHostBytes[static_cast<unsigned char>(c)]) return std::nullopt;
  if (colon != std::string_view::npos && colon + 1 < authority.size()) {
    std::uint32_t port = 0;
    for (char c : authority.substr(colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
  }

  std::string_view rest = t.substr(end);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) out.query = rest.substr(q + 1);
  return out;
}

// A part of a link decoded: the parts are well-formed UTF-8 (the parser's are ASCII, a plain link was
// checked whole), so one without escapes is its own decoding.
std::string decoded_part(std::string_view part) {
  if (part.find('%') == std::string_view::npos) return std::string(part);
  return percent_decode_lossy(part);
}

void fill_shadowsocks(ProxyNode& n, const LinkParts& link) {
  if (!link.pass.empty()) {
    n.method = non_empty(decoded_part(link.user));
    n.password = decoded_part(link.pass);
    return;
  }
  // Base64 user information holds no escapes: it is decoded from where it lies.
  std::string coded;
  std::string_view user = link.user;
  if (user.find('%') != std::string_view::npos) {
    coded = percent_decode_lossy(user);
    user = coded;
  }
  if (user.empty()) return;
  auto decoded = decode_base64_text(user);
  if (!decoded) return;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return;
  n.method = decoded->substr(0, colon);
  n.password = decoded->substr(colon + 1);
}

// One name or value of a form-encoded query, decoded as the form reading does: "+" is a space, then the
// percent-escapes, then ill-formed UTF-8 replaced. A part with neither "+" nor "%" (all of a parsed URL's
// query is ASCII) is mostly its own decoding.
bool needs_form_decoding(std::string_view part) {
  std::size_t k = 0;
  for (; k + 8 <= part.size(); k += 8) {
    std::uint64_t w;
    std::memcpy(&w, part.data() + k, sizeof w);
    if ((has_byte(w, '+') | has_byte(w, '%')) != 0) return true;
  }
  for (; k < part.size(); ++k)
    if (part[k] == '+' || part[k] == '%') return true;
  return false;
}
std::string form_component(std::string_view part) {
  if (!needs_form_decoding(part))
    return util::text::is_valid_utf8(part) ? std::string(part) : util::text::utf8_lossy(part);
  if (part.find('+') == std::string_view::npos) return percent_decode_lossy(part);
  std::string spaced(part);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return percent_decode_lossy(spaced);
}

// The place of the first "&", "=", "+" or "%" in q from k on, or q's size; eight bytes at a time, as
// values (keys, ids) are mostly long runs of other bytes.
std::size_t next_query_mark(std::string_view q, std::size_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= q.size(); k += 8) {
      std::uint64_t w;
      std::memcpy(&w, q.data() + k, sizeof w);
      const std::uint64_t marks = has_byte(w, '&') | has_byte(w, '=') | has_byte(w, '+') | has_byte(w, '%');
      // The lowest flag of each test is a true one, and so is the lowest of them all.
      if (marks != 0) return k + static_cast<unsigned>(std::countr_zero(marks)) / 8;
    }
  }
  for (; k < q.size(); ++k) {
    const char c = q[k];
    if (c == '&' || c == '=' || c == '+' || c == '%') return k;
  }
  return q.size();
}

// Each "name=value" part of a query with a value, in order, as views into it, with whether the name and
// the value hold a "+" or "%" to decode; one pass over the query.
template <class See>
void each_param(std::string_view query, See&& see) {
  const std::size_t n = query.size();
  std::size_t k = 0;
  while (k < n) {
    const std::size_t name_start = k;
    bool name_coded = false;
    std::size_t at = next_query_mark(query, k);
    while (at < n && (query[at] == '+' || query[at] == '%')) {
      name_coded = true;
      at = next_query_mark(query, at + 1);
    }
    if (at == n || query[at] == '&') {  // no "=": no value
      k = at + 1;
      continue;
    }
    const std::size_t value_start = at + 1;
    bool value_coded = false;
    at = next_query_mark(query, value_start);
    while (at < n && query[at] != '&') {
      value_coded |= query[at] != '=';
      at = next_query_mark(query, at + 1);
    }
    if (at > value_start)
      see(query.substr(name_start, value_start - 1 - name_start), query.substr(value_start, at - value_start),
          name_coded, value_coded);
    k = at + 1;
  }
}

// The parameters the link reader looks at.
enum class Param : std::uint8_t {
  sni, peer, fp, fingerprint, type, network, path, serviceName, security, host, flow, pbk, sid, spx, upmbps, up,
  downmbps, down, obfs, obfs_password_dash, obfs_password, obfsParam, auth, count,
};

std::optional<Param> param_named(std::string_view name) {
  switch (name.size()) {
    case 2:
      if (spells(name, "fp")) return Param::fp;
      if (spells(name, "up")) return Param::up;
      break;
    case 3:
      if (spells(name, "sni")) return Param::sni;
      if (spells(name, "pbk")) return Param::pbk;
      if (spells(name, "sid")) return Param::sid;
      if (spells(name, "spx")) return Param::spx;
      break;
    case 4:
      if (spells(name, "type")) return Param::type;
      if (spells(name, "path")) return Param::path;
      if (spells(name, "host")) return Param::host;
      if (spells(name, "peer")) return Param::peer;
      if (spells(name, "flow")) return Param::flow;
      if (spells(name, "down")) return Param::down;
      if (spells(name, "obfs")) return Param::obfs;
      if (spells(name, "auth")) return Param::auth;
      break;
    case 6:
      if (spells(name, "upmbps")) return Param::upmbps;
      break;
    case 7:
      if (spells(name, "network")) return Param::network;
      break;
    case 8:
      if (spells(name, "security")) return Param::security;
      if (spells(name, "downmbps")) return Param::downmbps;
      break;
    case 9:
      if (spells(name, "obfsParam")) return Param::obfsParam;
      break;
    case 11:
      if (spells(name, "fingerprint")) return Param::fingerprint;
      if (spells(name, "serviceName")) return Param::serviceName;
      break;
    case 13:
      if (spells(name, "obfs-password")) return Param::obfs_password_dash;
      if (spells(name, "obfs_password")) return Param::obfs_password;
      break;
    default: break;
  }
  return std::nullopt;
}

// A link's query read once: for each parameter the reader uses, where its first non-empty value lies.
// first() answers with the first non-empty value of the form reading in the order of the parameters asked,
// decoding only the values taken.
class LinkQuery {
 public:
  explicit LinkQuery(std::string_view query) {
    each_param(query, [&](std::string_view name, std::string_view value, bool coded_name, bool coded_value) {
      const auto p = coded_name ? param_named(form_component(name)) : param_named(name);
      if (!p) return;
      const auto bit = 1u << static_cast<unsigned>(*p);
      if ((found_ & bit) != 0) return;
      found_ |= bit;
      values_[static_cast<std::size_t>(*p)] = {value.data(), value.size(), coded_value};
    });
  }
  bool has(Param p) const { return (found_ & (1u << static_cast<unsigned>(p))) != 0; }
  // The query is well-formed UTF-8 (the parser's is ASCII, a plain link was checked whole) and so is
  // every part of it cut at "&" and "=": a part with nothing to decode is taken as it is.
  std::optional<std::string> first(std::initializer_list<Param> params) const {
    std::optional<std::string> v;
    put(v, params);
    return v;
  }
  // The same written into a member of the node, which saves moving a text through a temporary.
  void put(std::optional<std::string>& into, std::initializer_list<Param> params) const {
    for (Param p : params)
      if (has(p)) {
        const Value& v = values_[static_cast<std::size_t>(p)];
        const std::string_view value(v.data, v.size);
        if (v.coded) into = form_component(value);
        else into.emplace(value);
        return;
      }
    into.reset();
  }

 private:
  // Only the values of found parameters are ever read: the array is left unset.
  struct Value {
    const char* data;
    std::size_t size;
    bool coded;  // holds a "+" or "%"
  };
  std::uint32_t found_ = 0;
  std::array<Value, static_cast<std::size_t>(Param::count)> values_;
};

HysteriaConfig hysteria_from_query(const LinkQuery& q) {
  HysteriaConfig h;
  if (auto up = q.first({Param::upmbps, Param::up})) h.upMbps = detail::parse_unsigned<std::uint32_t>(*up);
  if (auto down = q.first({Param::downmbps, Param::down}))
    h.downMbps = detail::parse_unsigned<std::uint32_t>(*down);
  h.obfs = q.first({Param::obfs});
  h.obfsPassword = q.first({Param::obfs_password_dash, Param::obfs_password, Param::obfsParam});
  return h;
}

// The raw member of a link node: its parameters as an object, a repeated name keeping its last value.
// Built from the query text when first read; most nodes of a long list are saved without anyone
// looking at it.
class QueryRaw : public util::JsonValue::Recipe {
 public:
  bool nests_within(int levels) const override { return levels >= 1; }  // an object of texts

 protected:
  virtual std::string_view query() const = 0;
  // The pairs of the form reading, a repeated name keeping its last value, without the list of pairs.
  Json build() const override {
    Json raw = Json::object();
    std::string_view rest = query();
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view seq = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (seq.empty()) continue;
      const std::size_t eq = seq.find('=');
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
      raw[form_component(seq.substr(0, eq))] = form_component(value);
    }
    return raw;
  }
};

// A query of up to N bytes kept inside the recipe, so that the one allocation of its shared pointer
// holds both.
template <std::size_t N>
class InlineQueryRaw final : public QueryRaw {
 public:
  explicit InlineQueryRaw(std::string_view q) : size_(q.size()) { q.copy(text_.data(), q.size()); }

 protected:
  std::string_view query() const override { return {text_.data(), size_}; }

 private:
  std::size_t size_;
  std::array<char, N> text_;  // only the first size_ bytes are set
};

class LongQueryRaw final : public QueryRaw {
 public:
  explicit LongQueryRaw(std::string_view q) : text_(q) {}

 protected:
  std::string_view query() const override { return text_; }

 private:
  std::string text_;
};

std::shared_ptr<const util::JsonValue::Recipe> query_raw(std::string_view q) {
  if (q.size() <= 40) return std::make_shared<const InlineQueryRaw<40>>(q);
  if (q.size() <= 104) return std::make_shared<const InlineQueryRaw<104>>(q);
  if (q.size() <= 232) return std::make_shared<const InlineQueryRaw<232>>(q);
  return std::make_shared<const LongQueryRaw>(q);
}

}  // namespace

namespace detail {

// The Host header of a node, {"Host": host}, built when first read.
class HostHeader final : public util::JsonValue::Recipe {
 public:
  explicit HostHeader(std::string_view host) : host_(host) {}
  bool nests_within(int levels) const override { return levels >= 1; }  // an object of one text

 protected:
  Json build() const override {
    Json h(Json::value_t::object);
    h.get_ref<Json::object_t&>().emplace("Host", host_);
    return h;
  }

 private:
  std::string host_;
};

void set_host_header(ProxyNode& n, std::string_view host) {
  n.headers = util::JsonValue(std::make_shared<const HostHeader>(host));
}

}  // namespace detail

namespace {

util::Status link_node(const LinkParts& link, const WholeShadowsocks* whole, const HoppingPorts* hopping,
                       const Origin& source, ProxyNode& n);

// "http://example.com/sub" is a page, not a proxy: no credentials, no port, and a path or query.
bool plainly_web_address(std::string_view line) {
  if (!starts_with_ascii_ci(line, "http://")) return false;
  const std::string_view rest = line.substr(7);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return false;
  const std::size_t bracket = authority.rfind(']');
  if (authority.find(':', bracket == std::string_view::npos ? 0 : bracket) != std::string_view::npos) return false;
  if (end == std::string_view::npos) return false;
  const std::string_view after = rest.substr(end);
  const std::string_view path = after.substr(0, after.find_first_of("?#"));
  return path.size() > 1 || after.starts_with('?') || after.find('?') != std::string_view::npos;
}

util::Status read_uri_link(std::string_view line_in, const Origin& source, ProxyNode& n,
                           LinkSplit split = LinkSplit::plain_first) {
  const std::string_view line = trimmed(line_in);
  if (plainly_web_address(line)) return util::err("是网页地址，不是代理链接");
  const std::optional<WholeShadowsocks> whole = unwrap_whole_shadowsocks(line);
  Hopping hopping;
  if (!whole) {
    auto cut = cut_port_list(line);
    if (!cut.ok()) return std::move(cut).take_error();
    hopping = std::move(*cut);
  }
  std::string_view text = line;
  if (whole) text = whole->link;
  else if (hopping) text = hopping->link;
  const WholeShadowsocks* w = whole ? &*whole : nullptr;
  const HoppingPorts* h = hopping ? &*hopping : nullptr;
  // Most links have the plain shape and are read where they lie; the general parser reads the rest.
  if (split == LinkSplit::plain_first)
    if (auto plain = split_share_link(text)) return link_node(*plain, w, h, source, n);
  auto parsed = util::text::parse_url(text);
  if (!parsed) return util::err("不是有效的链接");
  const util::text::Url& url = *parsed;
  LinkParts link;
  link.scheme = find_scheme(url.scheme);
  if (link.scheme == nullptr) return util::err("不支持的链接类型 " + detail::shown(url.scheme));
  if (!url.host || url.host->empty()) return util::err("缺少服务器地址");
  link.user = url.username;
  link.pass = url.password;
  link.host = *url.host;
  link.port = url.written_port;
  if (url.query) link.query = *url.query;
  if (url.fragment) link.fragment = *url.fragment;
  return link_node(link, w, h, source, n);
}

util::Status link_node(const LinkParts& link, const WholeShadowsocks* whole, const HoppingPorts* hopping,
                       const Origin& source, ProxyNode& n) {
  const Scheme* scheme = link.scheme;
  // The port as written: "http://h:80" keeps 80 although the URL standard drops a default port.
  std::uint16_t port = scheme->default_port;
  if (link.port) {
    auto usable = detail::usable_port(*link.port);
    if (!usable) return util::err("端口 " + std::to_string(*link.port) + " 无效");
    port = *usable;
  }

  detail::start_node(n, std::string(scheme->type), source);
  n.server = link.host;
  n.port = port;
  if (link.fragment && !link.fragment->empty()) n.name = decoded_part(*link.fragment);
  // A nameless node is named by its server and every port it may use.
  if (n.name.empty()) n.name = hopping ? n.server + ":" + hopping->written : detail::fallback_name(n.server, n.port);
  if (hopping) detail::set_server_ports(n, hopping->ports.ranges);

  const LinkQuery q(link.query.value_or(std::string_view()));
  q.put(n.sni, {Param::sni, Param::peer});
  q.put(n.fingerprint, {Param::fp, Param::fingerprint});
  q.put(n.network, {Param::type, Param::network});
  q.put(n.path, {Param::path});
  q.put(n.serviceName, {Param::serviceName});
  const auto security = q.first({Param::security});
  if (security) {
    if (*security == "tls" || *security == "reality" || *security == "xtls") n.tls = true;
    // A trojan link says "none" to run without the TLS trojan otherwise always has.
    else if (*security == "none" && scheme->type == "trojan") n.tls = false;
  } else if (q.has(Param::sni)) {
    n.tls = true;
  }
  if (auto host = q.first({Param::host})) {
    if (host_header_transport(n.network)) set_host_header(n, *host);
    if (!n.sni && n.tls.value_or(false)) n.sni = std::move(host);
  }
  // User information is percent-encoded in a correct link ("p@ss" arrives as "p%40ss").
  // Decoded only for the types that take them, each once, straight into its member.
  auto user = [&] { return decoded_part(link.user); };
  auto pass = [&] {
    return link.pass.empty() ? std::nullopt : std::optional<std::string>(decoded_part(link.pass));
  };
  const std::string_view type = scheme->type;
  if (type == "vless") {
    n.uuid = user();
    q.put(n.flow, {Param::flow});
    if (security == "reality") {
      RealityConfig& r = n.reality.emplace();
      q.put(r.publicKey, {Param::pbk});
      q.put(r.shortId, {Param::sid});
      q.put(r.spiderX, {Param::spx});
    }
  } else if (type == "trojan" || type == "shadowtls" || type == "anytls" || type == "wireguard") {
    // WireGuard links carry the private key where others carry the password.
    n.password = link.user.empty() ? pass() : std::optional<std::string>(user());
  } else if (type == "hysteria2") {
    // "user:pass" is the userpass form of authentication: the whole of it is the password.
    if (link.user.empty()) {
      n.password = pass();
    } else {
      std::string whole_auth = user();
      if (auto p = pass()) (whole_auth += ':') += *p;
      n.password = std::move(whole_auth);
    }
    n.hysteria = hysteria_from_query(q);
  } else if (type == "hysteria") {
    n.password = link.user.empty() ? q.first({Param::auth}) : std::optional<std::string>(user());
    n.hysteria = hysteria_from_query(q);
  } else if (type == "tuic" || type == "http" || type == "socks" || type == "naive") {
    n.uuid = non_empty(user());
    n.password = pass();
  } else if (type == "shadowsocks") {
    if (whole) {
      n.method = whole->method;
      n.password = whole->password;
    } else {
      fill_shadowsocks(n, link);
    }
  }
  n.raw = util::JsonValue(query_raw(link.query.value_or(std::string_view())));
  return {};
}

}  // namespace

util::Status read_uri_line(std::string_view line, const Origin& source, ProxyNode& into) {
  return starts_with_ascii_ci(line, "vmess://") ? read_vmess_link(line, source, into)
                                                : read_uri_link(line, source, into);
}

util::Result<ProxyNode> parse_uri_link(std::string_view line, const Origin& source, LinkSplit split) {
  ProxyNode n;
  if (auto read = read_uri_link(line, source, n, split); !read.ok()) return read.take_error();
  return n;
}

}  // namespace zephlin::subscription_parser

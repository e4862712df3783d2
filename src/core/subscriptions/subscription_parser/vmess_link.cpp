// The vmess share link: "vmess://" and base64 of a JSON object whose members name the server.
#include <nlohmann/json.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "core/subscriptions/subscription_parser/json_lookup.hpp"
#include "core/subscriptions/subscription_parser/json_read.hpp"
#include "core/subscriptions/subscription_parser/node_fields.hpp"
#include "core/subscriptions/subscription_parser/share_link.hpp"
#include "core/subscriptions/subscription_parser/share_link_parts.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::subscription_parser {
namespace {

using namespace detail;
using util::Json;


// A member of a vmess payload as the reader sees it: a text, an unsigned integer, or something else.
struct VmessMember {
  enum Kind { text, unsigned_number, other, yes, no, null } kind = other;  // the last three only when read in place
  std::string_view value;    // for text
  std::uint64_t number = 0;  // for unsigned_number
};

// The members a vmess payload is read for.
enum class VmessKey : std::uint8_t { add, port, ps, id, net, tls, host, sni, fp, path, count };
constexpr std::array<std::string_view, static_cast<std::size_t>(VmessKey::count)> kVmessKeyNames = {
    "add", "port", "ps", "id", "net", "tls", "host", "sni", "fp", "path"};

std::optional<VmessKey> vmess_key(std::string_view name) {
  for (std::size_t i = 0; i < kVmessKeyNames.size(); ++i)
    if (kVmessKeyNames[i] == name) return static_cast<VmessKey>(i);
  return std::nullopt;
}

// The payload's members from the parsed JSON.
class JsonMembers {
 public:
  explicit JsonMembers(const Json& v) : v_(v) {}
  std::optional<VmessMember> operator()(VmessKey key) const {
    const Json* m = detail::member(&v_, kVmessKeyNames[static_cast<std::size_t>(key)]);
    if (m == nullptr) return std::nullopt;
    if (m->is_string()) return VmessMember{VmessMember::text, m->get_ref<const std::string&>(), 0};
    if (auto u = detail::as_uint(m)) return VmessMember{VmessMember::unsigned_number, {}, *u};
    return VmessMember{};
  }

 private:
  const Json& v_;
};

// Where the JSON text whose contents start at from closes: the place of its closing quote, or npos when
// an escape or a control byte comes first or it does not close. high gathers the contents' high bits.
std::size_t plain_text_end(std::string_view t, std::size_t from, std::uint64_t& high) {
  std::size_t k = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; k + 8 <= t.size(); k += 8) {
      std::uint64_t w;
      std::memcpy(&w, t.data() + k, sizeof w);
      const std::uint64_t quote = has_byte(w, '"');
      const std::uint64_t fault = below(w, 0x20) | has_byte(w, '\\');
      if (quote == 0) {
        if (fault != 0) return std::string_view::npos;
        high |= w & kHighs;
        continue;
      }
      // The lowest flag of each test is a true one: a fault flagged before the quote is a fault there.
      const unsigned at = static_cast<unsigned>(std::countr_zero(quote)) / 8;
      const std::uint64_t before = (std::uint64_t{1} << (8 * at)) - 1;
      if ((fault & before) != 0) return std::string_view::npos;
      high |= w & kHighs & before;
      return k + at;
    }
  }
  for (; k < t.size(); ++k) {
    const auto c = static_cast<unsigned char>(t[k]);
    if (c == '"') return k;
    if (c < 0x20 || c == '\\') return std::string_view::npos;
    high |= c & 0x80u;
  }
  return std::string_view::npos;
}

// Whether t is one flat object of plain texts (no escapes), small unsigned integers, true, false and null;
// see is given each member in text order. Anything else is left to the JSON parser: what this accepts is
// JSON the parser reads to the same values. see may have been given members before a refusal.
template <class See>
bool scan_flat(std::string_view t, See&& see) {
  std::size_t i = 0;
  // Members are mostly written without white space: one comparison settles that.
  auto ws = [&] {
    while (i < t.size() && static_cast<unsigned char>(t[i]) <= ' ' &&
           (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
      ++i;
  };
  auto text = [&](std::string_view& v) {
    if (i >= t.size() || t[i] != '"') return false;
    const std::size_t start = ++i;
    std::uint64_t high = 0;
    const std::size_t quote = plain_text_end(t, start, high);
    if (quote == std::string_view::npos) return false;
    v = std::string_view(t.data() + start, quote - start);
    i = quote + 1;
    return high == 0 || util::text::is_valid_utf8(v);
  };
  auto word = [&](std::string_view w) {
    return t.size() - i >= w.size() && std::memcmp(t.data() + i, w.data(), w.size()) == 0;
  };
  ws();
  if (i >= t.size() || t[i] != '{') return false;
  ++i;
  ws();
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (!text(key)) return false;
      ws();
      if (i >= t.size() || t[i] != ':') return false;
      ++i;
      ws();
      VmessMember m;
      if (i >= t.size()) return false;
      if (t[i] == '"') {
        m.kind = VmessMember::text;
        if (!text(m.value)) return false;
      } else if (t[i] >= '0' && t[i] <= '9') {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        // No leading zero and at most 18 digits: the parser reads the same unsigned integer.
        if ((t[start] == '0' && i - start > 1) || i - start > 18) return false;
        if (i < t.size() && (t[i] == '.' || t[i] == 'e' || t[i] == 'E')) return false;
        m.kind = VmessMember::unsigned_number;
        for (std::size_t k = start; k < i; ++k) m.number = m.number * 10 + static_cast<unsigned>(t[k] - '0');
      } else if (word("true") || word("null")) {
        m.kind = t[i] == 't' ? VmessMember::yes : VmessMember::null;
        i += 4;
      } else if (word("false")) {
        m.kind = VmessMember::no;
        i += 5;
      } else {
        return false;
      }
      see(key, m);
      ws();
      if (i < t.size() && t[i] == ',') {
        ++i;
        ws();
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return false;
    }
  }
  ws();
  return i == t.size();
}

// The members of a flat payload (as scan_flat takes it) the node is read from, where they lie; a repeated
// name keeps its last value, as with the JSON parser.
class FlatMembers {
 public:
  bool scan(std::string_view t) {
    return scan_flat(t, [this](std::string_view key, const VmessMember& m) {
      if (const auto k = vmess_key(key)) {
        read_[static_cast<std::size_t>(*k)] = m;
        found_ |= 1u << static_cast<unsigned>(*k);
      }
    });
  }
  std::optional<VmessMember> operator()(VmessKey key) const {
    const auto k = static_cast<std::size_t>(key);
    if ((found_ & (1u << k)) == 0) return std::nullopt;
    return read_[k];
  }

 private:
  std::array<VmessMember, static_cast<std::size_t>(VmessKey::count)> read_;  // set where found_ says
  std::uint32_t found_ = 0;
};

// The object the JSON parser makes of a flat payload.
std::optional<Json> flat_json(std::string_view t) {
  Json out = Json::object();
  const bool flat = scan_flat(t, [&](std::string_view key, const VmessMember& m) {
    Json& slot = out[std::string(key)];
    switch (m.kind) {
      case VmessMember::text: slot = std::string(m.value); break;
      case VmessMember::unsigned_number: slot = m.number; break;
      case VmessMember::yes: slot = true; break;
      case VmessMember::no: slot = false; break;
      default: slot = nullptr; break;
    }
  });
  if (!flat) return std::nullopt;
  return out;
}

// The raw of a vmess node read in place: its payload, parsed when first read.
class PayloadRaw final : public util::JsonValue::Recipe {
 public:
  explicit PayloadRaw(std::string payload) : payload_(std::move(payload)) {}
  bool nests_within(int levels) const override { return levels >= 1; }  // a flat object

 protected:
  Json build() const override {
    if (auto flat = flat_json(payload_)) return std::move(*flat);
    return detail::read_json(payload_).value_or(Json::object());  // not reached: the payload was read in place
  }

 private:
  std::string payload_;
};

template <class Members>
util::Status vmess_node(const Members& find, const Origin& source, ProxyNode& n) {
  using K = VmessKey;
  auto text = [&](VmessKey key) -> std::optional<std::string_view> {
    auto m = find(key);
    if (!m || m->kind != VmessMember::text) return std::nullopt;
    return m->value;
  };
  auto non_empty_text = [&](VmessKey key) -> std::optional<std::string_view> {
    auto v = text(key);
    return v && !v->empty() ? v : std::nullopt;
  };
  auto owned = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };

  const std::string_view server = text(K::add).value_or("");
  if (server.empty()) return util::err("缺少服务器地址");

  std::uint16_t port = 443;
  if (auto p = find(K::port); p && p->kind == VmessMember::unsigned_number) {
    auto usable = detail::usable_port(p->number);
    if (!usable) return util::err("端口 " + std::to_string(p->number) + " 无效");
    port = *usable;
  } else if (p && p->kind == VmessMember::text) {
    if (auto parsed = detail::parse_unsigned<std::uint16_t>(p->value)) {
      if (*parsed == 0) return util::err("端口 0 无效");
      port = *parsed;
    }
  }

  detail::start_node(n, "vmess", source);
  n.server = std::string(server);
  n.port = port;
  const auto ps = non_empty_text(K::ps);
  n.name = ps ? std::string(*ps) : detail::fallback_name(n.server, n.port);
  n.uuid = owned(text(K::id));
  n.network = owned(text(K::net));
  if (non_empty_text(K::tls) == "tls") n.tls = true;
  const auto host = non_empty_text(K::host);
  // An empty "sni" is no sni; the host header stands in for it only over TLS.
  n.sni = owned(non_empty_text(K::sni));
  if (!n.sni && n.tls.value_or(false) && host) n.sni = std::string(*host);
  if (host && host_header_transport(n.network)) set_host_header(n, *host);
  n.fingerprint = owned(non_empty_text(K::fp));
  n.path = owned(text(K::path));
  // Over gRPC the "path" member carries the service name.
  if (n.network == "grpc" && n.path && !n.path->empty()) n.serviceName = n.path;
  return {};
}

}  // namespace

namespace detail {

util::Status read_vmess_link(std::string_view line, const Origin& source, ProxyNode& n) {
  if (!starts_with_ascii_ci(line, "vmess://")) return util::err("不是 vmess 链接");
  auto decoded = decode_base64_text(trimmed(line.substr(8)));
  if (!decoded) return util::err("vmess 内容不是 base64 文本");
  // Most payloads are one flat object and are read where they lie; their JSON is built when first read.
  if (FlatMembers flat; flat.scan(*decoded)) {
    if (auto read = vmess_node(flat, source, n); !read.ok()) return read;
    n.raw = util::JsonValue(std::make_shared<const PayloadRaw>(std::move(*decoded)));
    return {};
  }
  auto value = detail::read_json(*decoded);
  if (!value) return util::err("vmess 内容不是 JSON");
  if (auto read = vmess_node(JsonMembers(*value), source, n); !read.ok()) return read;
  n.raw = util::JsonValue(std::move(*value));
  return {};
}

}  // namespace detail

util::Result<ProxyNode> parse_vmess_link(std::string_view line, const Origin& source) {
  ProxyNode n;
  if (auto read = detail::read_vmess_link(line, source, n); !read.ok()) return read.take_error();
  return n;
}

}  // namespace zephlin::subscription_parser

/*
 * Finds a node's IP address without accepting a fake one from the system resolver. resolve_node_ip
 * takes an IP literal as it is, then the system's first answer unless it lies in the fake range,
 * then asks the configured resolvers one by one over UDP. encode_query builds the DNS question and
 * parse_reply reads the answer, checking it against the same encoding. The AppState overload
 * supplies the resolvers, the probe and the query ids.
 */
#include "core/diagnostics/node_resolve/node_resolve.hpp"

#include <arpa/inet.h>


#include "core/state/app_state/app_state.hpp"
#include "platform/net_probe.hpp"
#include "util/ids.hpp"
#include "util/text/ascii.hpp"

namespace zephlin::node_resolve {
namespace {
using namespace std::chrono_literals;

// Reads two bytes in network order, 0x01 0x02 giving 0x0102. The caller must have checked that at
// + 1 is inside b; the unsigned casts keep bytes above 0x7F from turning negative.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Skips a name at pos (a compression pointer ends it without being followed); false past the end.
bool skip_name(std::string_view b, std::size_t& pos) {
  for (;;) {
    if (pos >= b.size()) return false;
    const auto len = static_cast<unsigned char>(b[pos]);
    if (len == 0) {
      pos += 1;
      return true;
    }
    // Two set top bits mark a pointer of two bytes, which is the last part of a name.
    if ((len & 0xC0) == 0xC0) {
      pos += 2;
      return pos <= b.size();
    }
    // Steps over the length byte and its label, 4 bytes for a label of 3. A jump past the end is
    // caught by the check at the top of the loop.
    pos += 1u + len;
  }
}

// The standard text of an IP literal; none for any other text.
std::optional<std::string> literal(const std::string& text) {
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN] = {};
  // Going to binary and back gives one spelling per address, so "0:0:0:0:0:0:0:1" comes out as
  // "::1" in the IPv6 branch below.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out);
  std::string t = text;
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return inet_ntop(AF_INET6, buf, out, sizeof out);
  return std::nullopt;
}

}  // namespace

bool in_fake_ip_range(std::string_view address) {
  unsigned char b[4];
  if (inet_pton(AF_INET, std::string(address).c_str(), b) != 1) return false;
  // Covers the /15 block whose second octet is 18 or 19; IPv6 text has already returned false.
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

std::optional<std::string> encode_query(std::string_view name, std::uint16_t id) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  // Flags with only recursion desired set, one question, and zero for the other three counts. The
  // explicit length is needed because the literal contains NUL bytes.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = name.find('.', from);
    const std::string_view label = name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    // Refuses an empty name and a leading, doubled or trailing dot; 63 is the longest label DNS
    // allows. "a.bc" is encoded as 1 'a' 2 'b' 'c'.
    if (label.empty() || label.size() > 63) return std::nullopt;
    q += static_cast<char>(label.size());
    q += label;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // The root label that ends the name, then type A and class IN, so only IPv4 addresses are asked
  // for.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

std::optional<std::string> parse_reply(std::string_view b, std::uint16_t id, std::string_view name) {
  // The fixed DNS header is 12 bytes; the fields read below rely on this check.
  if (b.size() < 12 || u16(b, 0) != id) return std::nullopt;
  const std::uint16_t flags = u16(b, 2);
  // A response, without an error code, to exactly our one question.
  if (!(flags & 0x8000) || (flags & 0x000F) != 0 || u16(b, 4) != 1) return std::nullopt;
  const auto query = encode_query(name, id);
  if (!query) return std::nullopt;
  const std::string_view question = std::string_view(*query).substr(12);
  if (b.size() < 12 + question.size()) return std::nullopt;
  // Compared without regard to letter case, as DNS names are. Length bytes are at most 63, below
  // 'A', so lower leaves those of our question unchanged.
  for (std::size_t i = 0; i < question.size(); ++i)
    if (lower(b[12 + i]) != lower(question[i])) return std::nullopt;
  std::size_t pos = 12 + question.size();
  const std::uint16_t answers = u16(b, 6);
  for (std::uint16_t i = 0; i < answers; ++i) {
    // Ten bytes follow the name: type, class, a four-byte TTL and the data length. They must all
    // be present before they are read.
    if (!skip_name(b, pos) || pos + 10 > b.size()) return std::nullopt;
    const std::uint16_t type = u16(b, pos), klass = u16(b, pos + 2), rdlength = u16(b, pos + 8);
    pos += 10;
    // The data must fit as well, since the address is read straight from the buffer.
    if (pos + rdlength > b.size()) return std::nullopt;
    if (type == 1 && klass == 1 && rdlength == 4) {
      char out[INET_ADDRSTRLEN] = {};
      return std::string(inet_ntop(AF_INET, b.data() + pos, out, sizeof out));
    }
    pos += rdlength;  // a CNAME or anything else: on to the next record
  }
  return std::nullopt;
}

std::optional<Resolver> parse_resolver(std::string_view text) {
  // The last colon separates the port. What precedes it must be an IPv4 address, so an IPv6
  // resolver is refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Resolver r{std::string(text.substr(0, colon)), 0};
  unsigned char b[4];
  if (inet_pton(AF_INET, r.address.c_str(), b) != 1) return std::nullopt;
  const std::string_view p = text.substr(colon + 1);
  const auto port = util::text::parse_digits<std::uint16_t>(p);
  if (!port || *port == 0) return std::nullopt;
  r.port = *port;
  return r;
}

std::optional<std::string> resolve_node_ip(platform::NetProbe& net, const std::vector<Resolver>& resolvers,
                                           const std::string& server, std::uint16_t port,
                                           const std::function<std::uint16_t()>& new_id) {
  if (auto lit = literal(server)) return lit;
  if (auto sys = net.resolve(server, port); sys.ok() && !sys->empty()) {
    const std::string& first = sys->front();
    // A fake address is no use as the node's real one, so the lookup falls through to the
    // resolvers.
    if (!in_fake_ip_range(first)) return first;
  }
  for (const auto& r : resolvers) {
    const std::uint16_t id = new_id();
    const auto query = encode_query(server, id);
    if (!query) return std::nullopt;  // the name cannot be asked of anyone
    std::optional<std::string> address;
    // Only the resolver's own answer to this query counts: a datagram from elsewhere, or with
    // another id, could be anyone's and is passed over while the wait lasts.
    auto mine = [&](const platform::NetProbe::Datagram& d) {
      if (d.from_address != r.address || d.from_port != r.port || d.bytes.size() < 2 || u16(d.bytes, 0) != id)
        return false;
      // A matching reply without a usable address still returns true: the wait ends, address stays
      // empty and the next resolver is asked.
      address = parse_reply(d.bytes, id, server);
      return true;
    };
    auto got = net.udp_exchange(r.address, r.port, *query, kMaxReply, 3s, mine);
    if (got.ok() && address) return address;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_node_ip(AppState& st, const std::string& server, std::uint16_t port) {
  std::vector<Resolver> resolvers;
  for (const auto& t : st.public_services.resolvers)
    if (auto r = parse_resolver(t)) resolvers.push_back(*r);
  auto new_id = [&st]() -> std::uint16_t {
    // The id is read from hex text, "00ff" giving 255, with 0 when the text does not parse.
    return util::text::parse_hex<std::uint16_t>(st.ids().short_hex(4)).value_or(0);
  };
  return resolve_node_ip(*st.net, resolvers, server, port, new_id);
}

}  // namespace zephlin::node_resolve

#pragma once
// A node's server as one IP address, even while the system's DNS answers from the kernel's fake-IP
// range: then public resolvers are asked directly with a query of our own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephlin {
namespace platform {
class NetProbe;
}
namespace util {
class IdSource;
}
}  // namespace zephlin

namespace zephlin::node_resolve {

inline constexpr std::size_t kMaxReply = 1500;

// 198.18.0.0/15, the range the generated configuration's fake-IP answers come from.
bool in_fake_ip_range(std::string_view address);

// A standard recursive A query for name with the given id; none when a label of the name is empty
// or longer than 63 bytes.
std::optional<std::string> encode_query(std::string_view name, std::uint16_t id);
// The first A record of a reply to that query: it must carry the id, be a response (QR) without an
// error code, and ask the same single question (names compared without regard to ASCII case).
std::optional<std::string> parse_reply(std::string_view reply, std::uint16_t id, std::string_view name);

struct Resolver {
  std::string address;
  std::uint16_t port = 53;
};
// "address:port" (IPv4 only); none for anything else.
std::optional<Resolver> parse_resolver(std::string_view text);

// An IP literal as its standard text; else the system resolver's first answer unless it is a fake
// IP; else the first resolver of the list whose reply, from its own address and port, holds an A
// record. None when all fail.
std::optional<std::string> resolve_node_ip(platform::NetProbe& net, const std::vector<Resolver>& resolvers,
                                           const std::string& server, std::uint16_t port,
                                           const std::function<std::uint16_t()>& new_id);
// The same with the resolvers as texts ("address:port", the unreadable ones skipped) and query ids
// from the id source.
std::optional<std::string> resolve_node_ip(platform::NetProbe& net, const std::vector<std::string>& resolvers,
                                           util::IdSource& ids, const std::string& server, std::uint16_t port);

}  // namespace zephlin::node_resolve

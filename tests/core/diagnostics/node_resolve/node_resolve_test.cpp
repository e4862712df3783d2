#include <gtest/gtest.h>

#include "core/diagnostics/node_resolve/node_resolve.hpp"
#include "platform/linux/posix_net_probe.hpp"
#include "support/fake_net_probe.hpp"
#include "support/scripted_socket_server.hpp"

namespace zephlin::node_resolve {
namespace {

// High byte first, as DNS wants: be16(0x4000) gives the bytes 40 00. The braces build the string
// from two characters, so a zero byte stays in it.
std::string be16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// A reply to the query q: its header with the answer count and flags, its question, then records.
std::string reply(const std::string& q, unsigned flags, unsigned answers, const std::string& records) {
  // The fixed DNS header is 12 bytes, so q.substr(12) is the question with its type and class. The
  // two zero counts are the remaining sections.
  return q.substr(0, 2) + be16(flags) + be16(1) + be16(answers) + be16(0) + be16(0) + q.substr(12) + records;
}
std::string record(const std::string& owner, unsigned type, const std::string& data) {
  return owner + be16(type) + be16(1) + std::string("\0\0\0\x3c", 4) + be16(static_cast<unsigned>(data.size())) + data;
}
// A compression pointer: the two top bits mark it and the rest is the offset 12, right behind the
// header.
const std::string kPtr = std::string("\xC0\x0C", 2);  // the question's name
const std::string kAddr = std::string("\xCB\x00\x71\x07", 4);  // 203.0.113.7

TEST(NodeResolve, QueryEncoding) {
  auto q = encode_query("a.Example.com", 0xBEEF);
  ASSERT_TRUE(q);
  // Labels keep their case and the name ends with a zero byte: 1+1+1+7+1+3+1 = 15. The literals
  // are split because \x01 followed directly by a would read the a as a further hex digit.
  EXPECT_EQ(*q, std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                    std::string("\x01" "a" "\x07" "Example" "\x03" "com" "\x00", 15) + std::string("\x00\x01\x00\x01", 4));
  for (const char* bad : {"trailing.dot.", ".lead", "a..b", ""}) EXPECT_FALSE(encode_query(bad, 1)) << bad;
  // A label holds at most 63 bytes, since the two top bits of its length byte are taken by
  // compression pointers.
  EXPECT_FALSE(encode_query(std::string(64, 'a') + ".com", 1));
  EXPECT_TRUE(encode_query(std::string(63, 'a') + ".com", 1));
}

TEST(NodeResolve, ReplyChecks) {
  const std::string q = *encode_query("node.example", 0x1234);
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> want;
  };
  // node.example gives a query of 12 + 14 + 4 = 30 bytes, so the first record's data starts at 30
  // + 12 = 42, or 0x2A: the A record after the CNAME is owned by that alias target. The cut reply
  // keeps 14 record bytes, which leaves two of the address's four.
  const std::vector<Case> cases = {
      {"A record", reply(q, 0x8180, 1, record(kPtr, 1, kAddr)), "203.0.113.7"},
      {"CNAME then A", reply(q, 0x8180, 2, record(kPtr, 5, std::string("\x03" "cdn" "\xC0\x0C", 6)) + record(std::string("\xC0\x2A", 2), 1, kAddr)),
       "203.0.113.7"},
      {"owner written out", reply(q, 0x8180, 1, record(q.substr(12, q.size() - 16), 1, kAddr)), "203.0.113.7"},
      {"question in other case", reply(q.substr(0, 13) + "NODE" + q.substr(17), 0x8180, 1, record(kPtr, 1, kAddr)),
       "203.0.113.7"},
      {"other id", "\x43\x21" + reply(q, 0x8180, 1, record(kPtr, 1, kAddr)).substr(2), std::nullopt},
      {"not a response", reply(q, 0x0100, 1, record(kPtr, 1, kAddr)), std::nullopt},
      {"NXDOMAIN", reply(q, 0x8183, 1, record(kPtr, 1, kAddr)), std::nullopt},
      {"another question", reply(*encode_query("other.example", 0x1234), 0x8180, 1, record(kPtr, 1, kAddr)), std::nullopt},
      {"no answers", reply(q, 0x8180, 0, ""), std::nullopt},
      {"AAAA only", reply(q, 0x8180, 1, record(kPtr, 28, std::string(16, '\1'))), std::nullopt},
      {"A cut short", reply(q, 0x8180, 1, record(kPtr, 1, kAddr)).substr(0, q.size() + 14), std::nullopt},
      {"short header", q.substr(0, 11), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reply(c.bytes, 0x1234, "node.example"), c.want) << c.what;
}

TEST(NodeResolve, LiteralsAndRealAddressesNeedNoQuery) {
  test::FakeNetProbe net;
  net.names["real.example"] = {"198.20.0.1"};
  net.names["v6.example"] = {"2001:db8::5"};
  const std::vector<Resolver> resolvers{{"127.0.0.1", 9}};
  auto id = [] { return std::uint16_t{7}; };
  EXPECT_EQ(resolve_node_ip(net, resolvers, "1.2.3.4", 443, id), "1.2.3.4");
  EXPECT_EQ(resolve_node_ip(net, resolvers, "2001:0db8:0000::0001", 443, id), "2001:db8::1");
  EXPECT_EQ(resolve_node_ip(net, resolvers, "[2001:db8::1]", 443, id), "2001:db8::1");
  EXPECT_EQ(resolve_node_ip(net, resolvers, "real.example", 443, id), "198.20.0.1");
  EXPECT_EQ(resolve_node_ip(net, resolvers, "v6.example", 443, id), "2001:db8::5");
  // Unresolvable and not encodable: nothing is sent at all.
  EXPECT_EQ(resolve_node_ip(net, resolvers, "gone.example.", 443, id), std::nullopt);
  EXPECT_TRUE(net.datagrams.empty());
}

TEST(NodeResolve, FakeIpIsAskedOfTheResolversOverUdp) {
  auto posix = platform::make_posix_net_probe();
  int calls = 0;
  // The first resolver sends a stray answer with another id before the real one.
  test::ScriptedUdpServer first([&](const std::string& q) -> std::vector<std::string> {
    ++calls;
    std::string stray = reply(q, 0x8180, 1, record(kPtr, 1, std::string("\x0A\0\0\x01", 4)));
    // Only the high id byte changes, 0x40 to 0x15 for the first query; were the stray taken, the
    // result would be 10.0.0.1.
    stray[0] = static_cast<char>(stray[0] ^ 0x55);
    return {stray, reply(q, 0x8180, 2, record(kPtr, 5, std::string("\x01" "x" "\xC0\x0C", 4)) +
                                            record(std::string("\xC0\x2A", 2), 1, kAddr))};
  });
  test::FakeNetProbe net;
  net.real = posix.get();
  net.names["node.example"] = {"198.18.0.7"};
  std::uint16_t next = 0x4000;
  auto id = [&] { return next++; };
  const std::vector<Resolver> resolvers{{"127.0.0.1", static_cast<std::uint16_t>(first.port())}};
  EXPECT_EQ(resolve_node_ip(net, resolvers, "node.example", 443, id), "203.0.113.7");
  ASSERT_EQ(first.queries().size(), 1u);
  EXPECT_EQ(first.queries()[0].substr(0, 2), be16(0x4000));

  // A silent resolver, then one answering: the second answers; 198.19.255.1 is fake too.
  test::ScriptedUdpServer silent([](const std::string&) { return std::vector<std::string>{}; });
  net.names["other.example"] = {"198.19.255.1"};
  const std::vector<Resolver> two{{"127.0.0.1", static_cast<std::uint16_t>(silent.port())},
                                  {"127.0.0.1", static_cast<std::uint16_t>(first.port())}};
  EXPECT_EQ(resolve_node_ip(net, two, "other.example", 443, id), "203.0.113.7");
  EXPECT_EQ(silent.queries().size(), 1u);
  EXPECT_EQ(calls, 2);
}

TEST(NodeResolve, AnswerFromAnotherSourceIsNotUsed) {
  test::FakeNetProbe net;
  net.names["node.example"] = {"198.18.0.7"};
  const std::string q = *encode_query("node.example", 7);
  const std::string good = reply(q, 0x8180, 1, record(kPtr, 1, kAddr));
  // Both replies carry the right id and question, so only the source can rule them out: the first
  // has another address, the second another port.
  net.replies = {{"127.0.0.2", 53, good}, {"127.0.0.1", 5353, good}};
  auto id = [] { return std::uint16_t{7}; };
  EXPECT_EQ(resolve_node_ip(net, {{"127.0.0.1", 53}}, "node.example", 443, id), std::nullopt);
  net.replies.push_back({"127.0.0.1", 53, good});
  EXPECT_EQ(resolve_node_ip(net, {{"127.0.0.1", 53}}, "node.example", 443, id), "203.0.113.7");
}

TEST(NodeResolve, ResolverTexts) {
  EXPECT_EQ(parse_resolver("223.5.5.5:53")->address, "223.5.5.5");
  EXPECT_EQ(parse_resolver("127.0.0.1:5353")->port, 5353);
  // A resolver needs a literal address and a port from 1 to 65535; a host name is refused.
  for (const char* bad : {"223.5.5.5", "dns.example:53", "1.2.3.4:0", "1.2.3.4:70000", "1.2.3.4:x"})
    EXPECT_FALSE(parse_resolver(bad)) << bad;
}

}  // namespace
}  // namespace zephlin::node_resolve

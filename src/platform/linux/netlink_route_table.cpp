/*
 * Reads and edits the kernel's routing state over rtnetlink: it tells whether a tun device carries
 * traffic, clears rules in the tun's priority range, and holds back unmarked packets. Questions go
 * through dump(), whose callbacks pick fields out of each message with attributes(); changes go
 * out one message at a time and wait for the kernel's acknowledgement. Nothing is remembered
 * between calls: rules to delete are found by a fresh dump, copied, and sent back as deletions
 * once that dump has ended. A hold is therefore recognised by its priority and shape, whichever
 * object placed it.
 */
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "platform/route_table.hpp"

namespace zephlin::platform {
namespace {

// Sends one dump request and hands every message of the answer to each; false when the socket fails.
bool dump(int type, unsigned char family, const std::function<void(const nlmsghdr&)>& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // Closes the socket on every way out, also when a callback throws.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr h;
    rtmsg r;  // a fib_rule_hdr has the same size and leads with the family too
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = static_cast<unsigned short>(type);
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  // The family is the first byte of the link, route and rule headers alike, so this one request
  // shape serves all three dumps.
  req.r.rtm_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
  std::vector<char> buf(1 << 16);
  // An answer may span several datagrams, each with several messages, so reading goes on until
  // NLMSG_DONE. A failed send skips the loop. When a later read fails, the callback has already
  // seen the earlier messages, so false can come with partial results.
  for (bool done = !ok; !done;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
// The kernel's own macros compare its unsigned lengths with the int they are handed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        done = true;
        break;
      }
      each(*h);
    }
#pragma GCC diagnostic pop
  }
  return ok;
}

// Sends one request and waits for its acknowledgement: the kernel's error number, 0 when it took it,
// -1 when no answer came.
int request_error(const std::vector<char>& message) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int error = -1;
  // The message must carry NLM_F_ACK: without it the kernel stays silent about a request it took,
  // and recv would wait.
  if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    // An acknowledgement is an NLMSG_ERROR message too, with error 0. Refusals carry a negated
    // errno, hence the comparison with -EEXIST further down. A short or different reply leaves -1.
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR)
      error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
  }
  ::close(fd);
  return error;
}

// True when the kernel took the request.
bool request(const std::vector<char>& message) { return request_error(message) == 0; }

// One rule message: header, fib_rule_hdr, then the attributes added.
struct RuleMessage {
  std::vector<char> bytes;
  RuleMessage(int type, unsigned short flags, const fib_rule_hdr& rule) {
    nlmsghdr h{};
    h.nlmsg_type = static_cast<unsigned short>(type);
    h.nlmsg_flags = flags;
    h.nlmsg_seq = 3;
    // 16 bytes of netlink header and 12 of rule header make 28; the resize also zeroes whatever is
    // not copied in.
    bytes.resize(NLMSG_LENGTH(sizeof(fib_rule_hdr)));
    std::memcpy(bytes.data(), &h, sizeof h);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &rule, sizeof rule);
    finish();
  }
  void u32(unsigned short type, std::uint32_t v) { raw(type, &v, sizeof v); }
  void raw(unsigned short type, const void* data, std::size_t size) {
    // Appends one attribute at the next aligned offset. A 32-bit value added to the bare 28 bytes
    // starts at 28, takes RTA_SPACE(4) = 8 bytes and leaves a message of 36. The attribute pointer
    // is taken after the resize, which may move the buffer.
    const std::size_t at = NLMSG_ALIGN(bytes.size());
    bytes.resize(at + RTA_SPACE(size));
    auto* a = reinterpret_cast<rtattr*>(bytes.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(a), data, size);
    finish();
  }
  // Must follow each change of size, as the kernel reads only as far as nlmsg_len says.
  void finish() { reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = static_cast<std::uint32_t>(bytes.size()); }
};

// Like request(), but an "already there" answer counts as taken.
bool request_or_exists(const std::vector<char>& message) {
  // With NLM_F_EXCL a rule already in place is answered with EEXIST, so asking again neither fails
  // nor adds a second copy.
  const int error = request_error(message);
  return error == 0 || error == -EEXIST;
}

// Head must be the fixed struct this message type carries after its netlink header; with another
// size the walk would start in the wrong place.
template <class Head>
void attributes(const nlmsghdr& h, const std::function<void(const rtattr&)>& each) {
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(&h)) + NLMSG_ALIGN(sizeof(Head)));
  int len = static_cast<int>(h.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(Head)));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) each(*a);
}

// For attributes with a four-byte payload only: the length is not looked at here.
std::uint32_t u32(const rtattr& a) {
  std::uint32_t v = 0;
  std::memcpy(&v, RTA_DATA(&a), sizeof v);
  return v;
}

class NetlinkRouteTable final : public RouteTable {
 public:
  // Goes from name to index, then to the tables whose default route leaves by that index, then to
  // the rules that lead to those tables. An unknown interface returns the untouched defaults.
  TunRouting tun_routing(const std::string& interface) override {
    TunRouting out;
    const unsigned index = ::if_nametoindex(interface.c_str());
    if (index == 0) return out;
    // Up: the device's flags from its link message.
    (void)dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWLINK) return;
      const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
      if (static_cast<unsigned>(info->ifi_index) == index && (info->ifi_flags & IFF_UP)) out.device = true;
    });
    // Tables with a default route through the device.
    std::set<std::uint32_t> tables;
    for (unsigned char family : {AF_INET, AF_INET6})
      (void)dump(RTM_GETROUTE, family, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWROUTE) return;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(&h));
        // Prefix length 0 is a default route; the type test drops unreachable and blackhole ones,
        // which lead to no device.
        if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
        // The header's table field has eight bits, so a number such as 2022 arrives only in
        // RTA_TABLE, which overrides it.
        std::uint32_t table = r->rtm_table, oif = 0;
        attributes<rtmsg>(h, [&](const rtattr& a) {
          if (a.rta_type == RTA_TABLE) table = u32(a);
          if (a.rta_type == RTA_OIF) oif = u32(a);
        });
        if (oif == index) tables.insert(table);
      });
    out.default_route = !tables.empty();
    // A rule that sends traffic to one of those tables (the main table alone counts without a rule).
    for (unsigned char family : {AF_INET, AF_INET6})
      (void)dump(RTM_GETRULE, family, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWRULE) return;
        const auto* r = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&h));
        if (r->action != FR_ACT_TO_TBL) return;
        std::uint32_t table = r->table;
        attributes<fib_rule_hdr>(h, [&](const rtattr& a) {
          if (a.rta_type == FRA_TABLE) table = u32(a);
        });
        if (tables.count(table)) out.rules = true;
      });
    return out;
  }

  int remove_tun_rules() override {
    // Deletions wait until both dumps are over, so the rule list does not change while it is being
    // read.
    std::vector<std::vector<char>> doomed;
    for (unsigned char family : {AF_INET, AF_INET6})
      (void)dump(RTM_GETRULE, family, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWRULE) return;
        const auto* r = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&h));
        std::uint32_t table = r->table, priority = 0;
        bool suppress = false, dport = false;
        attributes<fib_rule_hdr>(h, [&](const rtattr& a) {
          if (a.rta_type == FRA_TABLE) table = u32(a);
          if (a.rta_type == FRA_PRIORITY) priority = u32(a);
          if (a.rta_type == FRA_SUPPRESS_PREFIXLEN) suppress = true;
          if (a.rta_type == FRA_DPORT_RANGE) dport = true;
        });
        // Both ends of the range belong to it. A rule dumped without a priority counts as 0.
        if (priority < kTunRuleFirst || priority > kTunRuleLast) return;
        // Beside its own table, the inbound sends everything but DNS to the main table's specific
        // routes ("not dport 53 lookup main suppress_prefixlength 0").
        const bool main_but_dns =
            r->action == FR_ACT_TO_TBL && table == RT_TABLE_MAIN && suppress && dport && (r->flags & FIB_RULE_INVERT);
        // Goto, nop and unreachable rules are taken by action alone, so for them the priority
        // range is the whole test.
        const bool ours = (r->action == FR_ACT_TO_TBL && table == kTunTable) || main_but_dns ||
                          r->action == FR_ACT_GOTO || r->action == FR_ACT_NOP || r->action == FR_ACT_UNREACHABLE;
        if (!ours) return;
        // The rule as dumped, sent back as its own deletion.
        std::vector<char> del(reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + h.nlmsg_len);
        auto* d = reinterpret_cast<nlmsghdr*>(del.data());
        d->nlmsg_type = RTM_DELRULE;
        d->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        d->nlmsg_seq = 2;
        d->nlmsg_pid = 0;
        doomed.push_back(std::move(del));
      });
    int removed = 0;
    for (const auto& m : doomed) removed += request(m) ? 1 : 0;
    return removed;
  }

  // Places two rules per family, tried in priority order. A packet to the LAN matches a specific
  // route in the main table and leaves; one that would need the default route falls through to the
  // second rule, which refuses it unless it bears the mark. Marked packets go on to the rules
  // after these.
  bool hold(std::uint32_t kernel_mark) override {
    bool all = true;
    for (unsigned char family : {AF_INET, AF_INET6}) {
      // The main table's specific routes first, DNS excepted (as the inbound's own rule): the LAN and
      // the device's own subnet, which the kernel checks a gateway of table 2022 against before its
      // rules exist.
      fib_rule_hdr m{};
      m.family = family;
      m.action = FR_ACT_TO_TBL;
      m.table = RT_TABLE_MAIN;
      m.flags = FIB_RULE_INVERT;  // not dport 53
      RuleMessage main(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, m);
      main.u32(FRA_PRIORITY, kHoldPriority);
      // Ignores a result whose prefix length is 0 or less: a /24 route is used, the default route
      // is passed over.
      main.u32(FRA_SUPPRESS_PREFIXLEN, 0);
      fib_rule_port_range dns{53, 53};
      main.raw(FRA_DPORT_RANGE, &dns, sizeof dns);
      // The call stands before "&& all" so that the remaining rules are still tried after one
      // fails.
      all = request_or_exists(main.bytes) && all;
      fib_rule_hdr r{};
      r.family = family;
      r.action = FR_ACT_UNREACHABLE;
      r.flags = FIB_RULE_INVERT;  // not fwmark
      RuleMessage hold(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, r);
      hold.u32(FRA_PRIORITY, kHoldPriority + 1);
      hold.u32(FRA_FWMARK, kernel_mark);
      // A full mask compares all 32 bits, so a packet marked 3 does not pass for mark 1.
      hold.u32(FRA_FWMASK, 0xffffffffu);
      all = request_or_exists(hold.bytes) && all;
    }
    return all;
  }

  int release_hold() override {
    int removed = 0;
    // A refused deletion is left out of the count and does not stop the others.
    for (auto& m : hold_rules()) removed += request(m) ? 1 : 0;
    return removed;
  }

  // With both families held in full this gives 4; a smaller number above 0 means a partial hold.
  int holds() override { return static_cast<int>(hold_rules().size()); }

  // IPv4 decides first; IPv6 is asked only when IPv4 yields no name.
  std::optional<std::string> default_interface() override {
    for (unsigned char family : {AF_INET, AF_INET6}) {
      std::uint32_t best_oif = 0, best_metric = 0;
      (void)dump(RTM_GETROUTE, family, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWROUTE) return;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(&h));
        if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
        std::uint32_t table = r->rtm_table, oif = 0, metric = 0;
        attributes<rtmsg>(h, [&](const rtattr& a) {
          if (a.rta_type == RTA_TABLE) table = u32(a);
          if (a.rta_type == RTA_OIF) oif = u32(a);
          if (a.rta_type == RTA_PRIORITY) metric = u32(a);
        });
        // Other tables are left out, so a tun's default route in a table of its own is not chosen.
        if (table != RT_TABLE_MAIN || oif == 0) return;
        // The lowest metric wins: of 600 and 100, the route with 100. On a tie the first one
        // dumped stays. Index 0 is no interface, so it can stand for "none yet", and a route
        // without a metric counts as 0.
        if (best_oif == 0 || metric < best_metric) best_oif = oif, best_metric = metric;
      });
      char name[IF_NAMESIZE] = {};
      if (best_oif != 0 && ::if_indextoname(best_oif, name)) return std::string(name);
    }
    return std::nullopt;
  }

 private:
  // The hold's rules in place (the main table's specific routes at kHoldPriority, unreachable for
  // unmarked packets right after), each as its deletion.
  static std::vector<std::vector<char>> hold_rules() {
    std::vector<std::vector<char>> out;
    for (unsigned char family : {AF_INET, AF_INET6})
      (void)dump(RTM_GETRULE, family, [&](const nlmsghdr& h) {
        if (h.nlmsg_type != RTM_NEWRULE) return;
        const auto* r = static_cast<const fib_rule_hdr*>(NLMSG_DATA(&h));
        std::uint32_t priority = 0, table = r->table;
        bool mark = false, suppress = false, dport = false;
        attributes<fib_rule_hdr>(h, [&](const rtattr& a) {
          if (a.rta_type == FRA_PRIORITY) priority = u32(a);
          if (a.rta_type == FRA_FWMARK) mark = true;
          if (a.rta_type == FRA_TABLE) table = u32(a);
          if (a.rta_type == FRA_SUPPRESS_PREFIXLEN) suppress = true;
          if (a.rta_type == FRA_DPORT_RANGE) dport = true;
        });
        // Both hold rules are inverted, so a plain unreachable rule at the same priority is not
        // mistaken for one.
        if (!(r->flags & FIB_RULE_INVERT)) return;
        const bool main_but_dns = priority == kHoldPriority && r->action == FR_ACT_TO_TBL && table == RT_TABLE_MAIN &&
                                  suppress && dport;
        // Only the presence of a mark is checked, not its value, so a hold placed with a different
        // mark is found as well.
        const bool unreachable = priority == kHoldPriority + 1 && r->action == FR_ACT_UNREACHABLE && mark;
        if (!main_but_dns && !unreachable) return;
        std::vector<char> m(reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + h.nlmsg_len);
        // Turned into a deletion in the same way as in remove_tun_rules(), ready for request().
        auto* d = reinterpret_cast<nlmsghdr*>(m.data());
        d->nlmsg_type = RTM_DELRULE;
        d->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        d->nlmsg_seq = 4;
        d->nlmsg_pid = 0;
        out.push_back(std::move(m));
      });
    return out;
  }
};

}  // namespace

// Making the object opens no socket and changes no rule; that happens only inside its methods.
std::unique_ptr<RouteTable> make_netlink_route_table() { return std::make_unique<NetlinkRouteTable>(); }

}  // namespace zephlin::platform

#pragma once
// Rule model shared by route rules, DNS rules and rule-set files, with the matchers that
// decide whether a connection fits.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zephlin::kernel {

struct IpAddr {
  bool v4 = true;
  std::array<uint8_t, 16> b{};  // IPv4 uses the first four bytes

  static std::optional<IpAddr> parse(std::string_view text);
  std::string str() const;
  bool is_private() const;
  bool operator==(const IpAddr& o) const { return v4 == o.v4 && b == o.b; }
};

using u128 = unsigned __int128;

// Sorted, merged, inclusive address ranges; IPv4 before IPv6.
class IpSet {
 public:
  // Each entry a CIDR prefix or a bare address; `what` names the field in errors.
  static util::Result<IpSet> parse(const std::vector<std::string>& entries, std::string_view what);
  void add_v4(uint32_t from, uint32_t to) { v4_.push_back({from, to}); }
  void add_v6(u128 from, u128 to) { v6_.push_back({from, to}); }
  void normalize();
  bool contains(const IpAddr& a) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // Minimal prefix list covering every range, always with "/bits".
  std::vector<std::string> to_cidrs() const;
  const std::vector<std::pair<uint32_t, uint32_t>>& v4() const { return v4_; }
  const std::vector<std::pair<u128, u128>>& v6() const { return v6_; }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<u128, u128>> v6_;
};

// domain / domain_suffix semantics: "a.com" (no dot) matches a.com and its subdomains,
// ".a.com" only subdomains, domain entries exactly.
class DomainMatcher {
 public:
  void add_domain(const std::string& d) { exact_.insert(d); }
  void add_suffix(const std::string& s);
  bool empty() const { return exact_.empty() && root_.empty() && dot_.empty(); }
  bool match(std::string_view host_lower) const;

 private:
  std::unordered_set<std::string> exact_, root_, dot_;
};

struct PortRange {
  uint16_t from = 0, to = 65535;
};
util::Result<PortRange> parse_port_range(std::string_view text);

class RuleSetRegistry;

// What a connection looks like to the router.
struct Metadata {
  std::string inbound_tag, inbound_type;
  std::string network = "tcp";
  std::string domain;  // destination host name, lower case; empty for an address
  std::optional<IpAddr> dest_ip;
  std::vector<IpAddr> resolved;  // filled by the resolve action
  uint16_t dest_port = 0;
  std::optional<IpAddr> source_ip;
  uint16_t source_port = 0;
  std::string protocol;       // sniffed
  std::string sniffed_domain;  // sniffed, lower case
  std::string user;
  std::string clash_mode = "Rule";
  // The local process behind the connection, when it could be found.
  std::string process_path;
  std::optional<uint32_t> uid;
  std::string uid_name;
  std::string destination() const;  // host:port as logged
};

struct Rule;

// One compiled rule: headless rule items plus the route/DNS-only items.
struct Rule {
  bool logical = false;
  // logical
  bool mode_and = true;
  std::vector<Rule> rules;
  bool invert = false;

  // headless items (in source-file order)
  std::vector<uint16_t> query_type;
  std::vector<std::string> network, domain, domain_suffix, domain_keyword, domain_regex;
  std::vector<std::string> source_ip_cidr, ip_cidr;
  std::vector<uint16_t> source_port;
  std::vector<std::string> source_port_range;
  std::vector<uint16_t> port;
  std::vector<std::string> port_range;
  std::vector<std::string> process_name, process_path, process_path_regex, package_name;
  std::vector<std::string> network_type;
  bool network_is_expensive = false, network_is_constrained = false;
  std::vector<std::string> wifi_ssid, wifi_bssid;
  std::vector<std::pair<std::string, std::vector<std::string>>> network_interface_address;
  std::vector<std::string> default_interface_address;
  std::optional<std::string> adguard;  // opaque binary item, kept as read

  // route and DNS rule items
  std::vector<std::string> inbound, protocol, auth_user, client, clash_mode, rule_set;
  std::vector<std::string> user, interface_address, preferred_by;
  std::vector<int64_t> user_id;
  std::optional<int> ip_version;
  bool ip_is_private = false, source_ip_is_private = false;
  bool rule_set_ip_cidr_match_source = false, rule_set_ip_cidr_accept_empty = false;
  bool ip_accept_any = false;
  std::vector<std::string> dns_outbound;  // deprecated DNS item

  // Compiles regexes, prefixes and ranges; errors in the kernel's words. Rule-set rules need a
  // condition; a route or DNS rule without one matches everything.
  util::Status compile(bool headless = true);
  bool match(const Metadata& m, const RuleSetRegistry* sets) const;
  bool has_conditions() const;
  // Whether matching needs the process behind a connection.
  bool needs_process() const;
  // The rule as the kernel's log shows it, e.g. "domain_suffix=[a b] port=443".
  std::string describe() const;

 private:
  struct Compiled;  // the rule's items, made by compile()
  std::shared_ptr<const Compiled> c_;
};

// The rule sets of one configuration, by tag.
class RuleSetRegistry {
 public:
  virtual ~RuleSetRegistry() = default;
  // Null when no set has that tag.
  virtual const std::vector<Rule>* find(std::string_view tag) const = 0;
};

std::string to_lower_ascii(std::string_view s);
// Reverses a UTF-8 text by code points.
std::string reverse_utf8(std::string_view s);

}  // namespace zephlin::kernel

/*
 * Parses and matches the values rules are made of (addresses, prefixes, ports, host names) and
 * evaluates whole rules against a connection. Text from the rule fields is checked and turned into
 * compiled parts by Rule::compile, which has make_rule_items build the matchers that Rule::match
 * later runs. Address prefixes become sorted integer ranges, so IpSet lookups depend on normalize
 * having run after the last range was added. A default rule must be compiled before it can match,
 * while a logical rule only combines the results of its sub rules.
 */
#include "kernel/rules.hpp"

#include "kernel/rule_items.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace zephlin::kernel {

namespace {

// Puts the first byte at the top, so that numeric order equals address order; the range code
// depends on that.
u128 v6_value(const IpAddr& a) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | a.b[i];
  return v;
}

uint32_t v4_value(const IpAddr& a) {
  return (uint32_t(a.b[0]) << 24) | (uint32_t(a.b[1]) << 16) | (uint32_t(a.b[2]) << 8) | a.b[3];
}

IpAddr from_v4(uint32_t v) {
  IpAddr a;
  a.v4 = true;
  a.b[0] = v >> 24;
  a.b[1] = (v >> 16) & 0xff;
  a.b[2] = (v >> 8) & 0xff;
  a.b[3] = v & 0xff;
  return a;
}

IpAddr from_v6(u128 v) {
  IpAddr a;
  a.v4 = false;
  for (int i = 15; i >= 0; --i) {
    a.b[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return a;
}

// After sorting by start, a range can only touch the last one kept, so one pass is enough.
// Overlapping and adjacent ranges are joined: 10-20 and 21-30 become 10-30.
template <class T>
void merge_ranges(std::vector<std::pair<T, T>>& r) {
  std::sort(r.begin(), r.end());
  std::vector<std::pair<T, T>> out;
  const T max = static_cast<T>(~T(0));
  for (auto& x : r) {
    // The test against max comes first because adding 1 to the highest address would wrap to 0.
    if (!out.empty() && (x.first <= out.back().second || (out.back().second != max && x.first == out.back().second + 1))) {
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  r = std::move(out);
}

// Needs the sorted, disjoint ranges merge_ranges leaves. upper_bound finds the first range
// starting after v, so only the one before it can hold v. For 10-20 and 30-40 with v = 25, that
// candidate is 10-20, and 25 lies past its end.
template <class T>
bool range_contains(const std::vector<std::pair<T, T>>& r, T v) {
  auto it = std::upper_bound(r.begin(), r.end(), v, [](T x, const std::pair<T, T>& p) { return x < p.first; });
  if (it == r.begin()) return false;
  --it;
  return v >= it->first && v <= it->second;
}

template <class T>
void cidrs_of(T a, T b, int width, const std::function<std::string(T)>& fmt, std::vector<std::string>& out) {
  while (true) {
    int k = 0;
    for (int bits = width; bits >= 0; --bits) {
      // Shifting by the full width of the type is undefined, so the block covering everything has
      // its mask built separately.
      T mask = bits == width ? static_cast<T>(~T(0)) : ((T(1) << bits) - 1);
      if ((a & mask) != 0) continue;
      T last = a + mask;
      if (last < a || last > b) continue;
      k = bits;
      break;
    }
    out.push_back(fmt(a) + "/" + std::to_string(width - k));
    T span = k == width ? static_cast<T>(~T(0)) : ((T(1) << k) - 1);
    T last = a + span;
    // Must stop before the increment, since a range ending at the highest address would wrap a to
    // 0 and start again.
    if (last >= b) break;
    a = last + 1;
  }
}

}  // namespace

std::string to_lower_ascii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Splits by lead byte only and does not check continuation bytes. A stray byte or a sequence cut
// off at the end is moved as single bytes, so no input is refused or lost. Reversing valid text
// twice gives the text back, which the domain set keys rely on.
std::string reverse_utf8(std::string_view s) {
  std::vector<std::string_view> cps;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    cps.push_back(s.substr(i, len));
    i += len;
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) out += *it;
  return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  std::string t(text);
  IpAddr a;
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    a.v4 = true;
    std::memcpy(a.b.data(), &v4, 4);
    return a;
  }
  if (!t.empty() && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    a.v4 = false;
    std::memcpy(a.b.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

bool IpAddr::is_private() const {
  if (v4) {
    uint32_t v = v4_value(*this);
    auto in = [&](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0x64400000, 10) || v == 0;
  }
  u128 v = v6_value(*this);
  if (v == 1 || v == 0) return true;
  uint8_t first = b[0];
  return (first & 0xfe) == 0xfc || (first == 0xfe && (b[1] & 0xc0) == 0x80);
}

// All or nothing: the first bad entry fails the whole list, and the error gives its zero-based
// index. A bare address counts as a prefix of full width, and an empty list gives an empty set.
util::Result<IpSet> IpSet::parse(const std::vector<std::string>& entries, std::string_view what) {
  IpSet set;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    auto fail = [&]() {
      return util::err(std::string(what) + ": parse [" + std::to_string(i) + "]: netip.ParsePrefix(\"" + e +
                       "\"): invalid prefix");
    };
    size_t slash = e.find('/');
    std::string addr_text = slash == std::string::npos ? e : e.substr(0, slash);
    // IpAddr::parse would accept a bracketed address, which is not valid in a prefix, so it is
    // refused here.
    if (addr_text.find('[') != std::string::npos) return fail();
    auto a = IpAddr::parse(addr_text);
    if (!a) return fail();
    int width = a->v4 ? 32 : 128;
    int bits = width;
    if (slash != std::string::npos) {
      std::string b = e.substr(slash + 1);
      // Allowing only one to three digits rules out signs and spaces and keeps stoi from throwing.
      if (b.empty() || b.size() > 3 || !std::all_of(b.begin(), b.end(), ::isdigit)) return fail();
      bits = std::stoi(b);
      if (bits > width) return fail();
    }
    if (a->v4) {
      uint32_t v = v4_value(*a);
      uint32_t host = bits == 0 ? 0xffffffffu : (bits == 32 ? 0u : ((1u << (32 - bits)) - 1));
      set.add_v4(v & ~host, (v & ~host) | host);
    } else {
      u128 v = v6_value(*a);
      u128 host = bits == 0 ? ~u128(0) : (bits == 128 ? u128(0) : ((u128(1) << (128 - bits)) - 1));
      set.add_v6(v & ~host, (v & ~host) | host);
    }
  }
  set.normalize();
  return set;
}

// Must run after the last add_v4 or add_v6 and before contains, whose binary search needs sorted,
// disjoint ranges.
void IpSet::normalize() {
  merge_ranges(v4_);
  merge_ranges(v6_);
}

// The families are never mixed: an IPv4-mapped IPv6 address is looked up only among the IPv6
// ranges.
bool IpSet::contains(const IpAddr& a) const {
  return a.v4 ? range_contains(v4_, v4_value(a)) : range_contains(v6_, v6_value(a));
}

std::vector<std::string> IpSet::to_cidrs() const {
  std::vector<std::string> out;
  for (auto& r : v4_)
    cidrs_of<uint32_t>(r.first, r.second, 32, [](uint32_t v) { return from_v4(v).str(); }, out);
  for (auto& r : v6_) cidrs_of<u128>(r.first, r.second, 128, [](u128 v) { return from_v6(v).str(); }, out);
  return out;
}

// The leading dot stays in the stored entry, so match can look up the rest of the host from a dot
// onwards without building a new key.
void DomainMatcher::add_suffix(const std::string& s) {
  if (!s.empty() && s[0] == '.')
    dot_.insert(s);
  else
    root_.insert(s);
}

// Tries the whole host, then the tail at each dot, so the cost grows with the labels of the host
// and not with the number of entries. For "x.b.com" the tails are ".b.com" and "b.com", then
// ".com" and "com". "xb.com" does not match the suffix "b.com", because tails start only at dots.
// The host must already be lower case.
bool DomainMatcher::match(std::string_view h) const {
  std::string host(h);
  if (exact_.count(host) || root_.count(host)) return true;
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '.') continue;
    if (!dot_.empty() && dot_.count(host.substr(i))) return true;
    if (!root_.empty() && root_.count(host.substr(i + 1))) return true;
  }
  return false;
}

// A missing side takes the limit of the port space: ":3000" is 0-3000, "4000:" is 4000-65535 and
// ":" is every port. A single port without a colon is an error.
util::Result<PortRange> parse_port_range(std::string_view text) {
  size_t colon = text.find(':');
  auto bad = [&]() { return util::err("bad port range: " + std::string(text)); };
  if (colon == std::string_view::npos) return bad();
  auto num = [](std::string_view s, uint16_t def) -> std::optional<uint16_t> {
    if (s.empty()) return def;
    if (s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return std::nullopt;
    int v = std::stoi(std::string(s));
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
  };
  auto a = num(text.substr(0, colon), 0);
  auto b = num(text.substr(colon + 1), 65535);
  if (!a || !b) return bad();
  return PortRange{*a, *b};
}

// The domain wins over the address. A bare IPv6 address gets brackets so that its colons stay
// apart from the port, as in "[::1]:443".
std::string Metadata::destination() const {
  std::string host = !domain.empty() ? domain : dest_ip ? dest_ip->str() : std::string();
  if (dest_ip && !dest_ip->v4 && domain.empty()) host = "[" + host + "]";
  return host + ":" + std::to_string(dest_port);
}

// The invert and rule_set_ip_cidr_* flags do not count, since they only modify other items. A new
// item field must be added here, or a headless rule holding nothing else is refused by compile.
// For a logical rule it is enough to have sub rules, whose own conditions are checked when they
// are compiled.
bool Rule::has_conditions() const {
  if (logical) return !rules.empty();
  return !query_type.empty() || !network.empty() || !domain.empty() || !domain_suffix.empty() ||
         !domain_keyword.empty() || !domain_regex.empty() || !source_ip_cidr.empty() || !ip_cidr.empty() ||
         !source_port.empty() || !source_port_range.empty() || !port.empty() || !port_range.empty() ||
         !process_name.empty() || !process_path.empty() || !process_path_regex.empty() || !package_name.empty() ||
         !network_type.empty() || network_is_expensive || network_is_constrained || !wifi_ssid.empty() ||
         !wifi_bssid.empty() || !network_interface_address.empty() || !default_interface_address.empty() ||
         adguard.has_value() || !inbound.empty() || !protocol.empty() || !auth_user.empty() || !client.empty() ||
         !clash_mode.empty() || !rule_set.empty() || !user.empty() || !user_id.empty() ||
         !interface_address.empty() || !preferred_by.empty() || ip_version.has_value() || ip_is_private ||
         source_ip_is_private || ip_accept_any || !dns_outbound.empty();
}

bool Rule::needs_process() const {
  if (!process_name.empty() || !process_path.empty() || !process_path_regex.empty() || !user.empty() || !user_id.empty())
    return true;
  for (auto& r : rules)
    if (r.needs_process()) return true;
  return false;
}

// Held through a shared pointer to const, so copies of a compiled rule share one set of items.
struct Rule::Compiled {
  std::vector<std::unique_ptr<const RuleItem>> items;

  // Each group of items needs one that matches, and every other item must match.
  bool matches(const Metadata& m, const RuleSetRegistry* sets) const {
    // A sniffed name takes precedence over the requested one for the host that items are given.
    const std::string& host = !m.sniffed_domain.empty() ? m.sniffed_domain : m.domain;
    std::vector<IpAddr> destinations;
    if (m.dest_ip) destinations.push_back(*m.dest_ip);
    destinations.insert(destinations.end(), m.resolved.begin(), m.resolved.end());
    MatchInput in{m, host, destinations, sets};
    // Sized from Group::user, so a group numbered above it would index past both arrays.
    constexpr size_t kGroups = static_cast<size_t>(RuleItem::Group::user) + 1;
    bool present[kGroups] = {}, matched[kGroups] = {};
    for (auto& item : items) {
      auto g = static_cast<size_t>(item->group());
      // Once a group has a match, its remaining items are skipped, as they cannot change the
      // result.
      if (item->group() == RuleItem::Group::all || matched[g]) continue;
      present[g] = true;
      matched[g] = item->match(in);
    }
    for (size_t g = 1; g < kGroups; ++g)
      if (present[g] && !matched[g]) return false;
    for (auto& item : items)
      if (item->group() == RuleItem::Group::all && !item->match(in)) return false;
    return true;
  }
};

// Stops at the first error and sets c_ only at the very end, so a failed compile leaves the
// earlier matcher in place. A logical rule compiles its sub rules and gets no matcher of its own;
// it is refused when empty, even if headless is false.
util::Status Rule::compile(bool headless) {
  if (logical) {
    if (rules.empty()) return util::err("missing conditions");
    for (size_t i = 0; i < rules.size(); ++i) {
      auto st = rules[i].compile(headless);
      if (!st) return util::err("sub rule[" + std::to_string(i) + "]: " + st.error());
    }
    return {};
  }
  if (headless && !has_conditions()) return util::err("missing conditions");
  // This is a local, so the items made from it must take over what they need and not keep the
  // pointer.
  CompiledParts parts;
  auto* c = &parts;
  for (auto& d : domain) {
    if (d.empty()) return util::err("domain: empty item is not allowed");
  }
  for (auto& d : domain_suffix) {
    if (d.empty()) return util::err("domain_suffix: empty item is not allowed");
  }
  for (auto& r : domain_regex) {
    RE2::Options opt;
    // Keeps RE2 from logging a bad pattern itself; the caller gets the reason through the returned
    // error.
    opt.set_log_errors(false);
    auto re = std::make_shared<RE2>(r, opt);
    if (!re->ok()) return util::err("domain_regex: error parsing regexp: " + re->error());
    c->regexes.push_back(re);
  }
  for (auto& r : process_path_regex) {
    RE2::Options opt;
    opt.set_log_errors(false);
    auto re = std::make_shared<RE2>(r, opt);
    if (!re->ok()) return util::err("process_path_regex: error parsing regexp: " + re->error());
    c->process_regexes.push_back(re);
  }
  auto ips = IpSet::parse(ip_cidr, "ipcidr");
  if (!ips) return util::err(ips.error());
  c->ips = std::move(*ips);
  auto sips = IpSet::parse(source_ip_cidr, "source_ip_cidr");
  if (!sips) return util::err(sips.error());
  c->source_ips = std::move(*sips);
  for (auto& r : port_range) {
    auto pr = parse_port_range(r);
    if (!pr) return util::err(pr.error());
    c->port_ranges.push_back(*pr);
  }
  for (auto& r : source_port_range) {
    auto pr = parse_port_range(r);
    if (!pr) return util::err(pr.error());
    c->source_port_ranges.push_back(*pr);
  }
  for (auto& n : network)
    if (n != "tcp" && n != "udp") return util::err("unknown network: " + n);
  for (auto& t : network_type)
    if (t != "wifi" && t != "cellular" && t != "ethernet" && t != "other") return util::err("unknown interface type: " + t);
  if (ip_version && *ip_version != 4 && *ip_version != 6) return util::err("invalid ip version: " + std::to_string(*ip_version));
  auto compiled = std::make_shared<Compiled>();
  compiled->items = make_rule_items(*this, &parts);
  c_ = std::move(compiled);
  return {};
}

// A logical rule stops at the first sub rule that settles it: a miss for "and", a hit for "or".
// Comparing with != flips the result when invert is set, and sub rules apply their own invert
// first. A default rule that was never compiled does not match, even with invert set.
bool Rule::match(const Metadata& m, const RuleSetRegistry* sets) const {
  if (logical) {
    bool r = mode_and;
    for (auto& s : rules) {
      bool x = s.match(m, sets);
      if (mode_and && !x) {
        r = false;
        break;
      }
      if (!mode_and && x) {
        r = true;
        break;
      }
    }
    return r != invert;
  }
  if (!c_) return false;
  return c_->matches(m, sets) != invert;
}

// Works before compile as well: without compiled items it builds temporary ones with no compiled
// parts. Items with an empty description are left out, so no double spaces appear.
std::string Rule::describe() const {
  std::vector<std::string> parts;
  auto add = [&](std::string s) {
    if (!s.empty()) parts.push_back(std::move(s));
  };
  if (logical) {
    for (auto& r : rules) parts.push_back(r.describe());
    std::string j;
    for (size_t i = 0; i < parts.size(); ++i) j += (i ? (mode_and ? " && " : " || ") : "") + parts[i];
    return invert ? "!(" + j + ")" : j;
  }
  if (c_) {
    for (auto& item : c_->items) add(item->describe());
  } else {
    for (auto& item : make_rule_items(*this, nullptr)) add(item->describe());
  }
  std::string j;
  for (size_t i = 0; i < parts.size(); ++i) j += (i ? " " : "") + parts[i];
  return invert ? "!(" + j + ")" : j;
}

}  // namespace zephlin::kernel

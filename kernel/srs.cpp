/*
 * Converts rule sets between Rule objects and the binary file: the letters SRS, a version byte and
 * a zlib stream holding a count and the rules. Reading goes from read_srs through zlib_decompress
 * and decode_srs_payload to read_rule; writing takes the opposite path from write_srs to
 * write_rule and its item table. The item codes tie both directions together, so a code in the
 * table must mean the same in read_rule's switch. Inside the readers failures are exceptions,
 * which the decode functions turn into error results. write_srs uses the version it is given, so a
 * caller wanting the lowest one asks srs_write_version first.
 */
#include "kernel/srs.hpp"

#include <zlib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace zephlin::kernel {

namespace {

// Appends to one growing buffer. Fixed-size numbers go high byte first, while uvarint puts its low
// bits first; Reader must mirror each method exactly.
class Writer {
 public:
  std::string out;
  void byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02.
  void uvarint(uint64_t v) {
    while (v >= 0x80) {
      byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    byte(static_cast<uint8_t>(v));
  }
  void u64be(uint64_t v) {
    for (int i = 7; i >= 0; --i) byte(static_cast<uint8_t>(v >> (i * 8)));
  }
  void bytes(std::string_view s) { out.append(s); }
  void str_list(const std::vector<std::string>& l) {
    uvarint(l.size());
    for (auto& s : l) {
      uvarint(s.size());
      bytes(s);
    }
  }
  void u16_list(const std::vector<uint16_t>& l) {
    uvarint(l.size());
    for (auto v : l) {
      byte(v >> 8);
      byte(v & 0xff);
    }
  }
};

// Means that the input ended early or is malformed. It carries no text; the decode functions
// report it as "unexpected EOF".
struct ReadError {};

// A cursor over bytes it does not own, so the input must outlive it. The number and list readers
// all go through byte() and bytes(), which check the bounds and throw ReadError.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  uint8_t byte() {
    if (p_ >= d_.size()) throw ReadError{};
    return static_cast<uint8_t>(d_[p_++]);
  }
  // Takes at most ten bytes, enough for 64 bits; a tenth byte that still announces another one is
  // an error.
  uint64_t uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t b = byte();
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw ReadError{};
  }
  uint64_t u64be() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // Compares n with what is left instead of adding it to the position, so a huge length from the
  // file cannot overflow. The view returned points into the input.
  std::string_view bytes(uint64_t n) {
    if (n > d_.size() - p_) throw ReadError{};
    auto s = d_.substr(p_, n);
    p_ += n;
    return s;
  }
  // Nothing is reserved from the count, which comes from the file. Every entry uses at least one
  // byte, so a false count ends in a ReadError and not in a huge allocation.
  std::vector<std::string> str_list() {
    uint64_t n = uvarint();
    std::vector<std::string> l;
    for (uint64_t i = 0; i < n; ++i) l.emplace_back(bytes(uvarint()));
    return l;
  }
  std::vector<uint16_t> u16_list() {
    uint64_t n = uvarint();
    std::vector<uint16_t> l;
    for (uint64_t i = 0; i < n; ++i) {
      uint16_t hi = byte();
      l.push_back(static_cast<uint16_t>((hi << 8) | byte()));
    }
    return l;
  }
  size_t pos() const { return p_; }
  std::string_view rest() const { return d_.substr(p_); }
  void advance(size_t n) { p_ += n; }

 private:
  std::string_view d_;
  size_t p_ = 0;
};

// The position in this list is the code stored in the file, so "cellular" is 1. Reordering it
// would change the meaning of existing files.
const std::vector<std::string> kIfaceTypes = {"wifi", "cellular", "ethernet", "other"};

util::Result<uint8_t> iface_code(const std::string& name) {
  for (size_t i = 0; i < kIfaceTypes.size(); ++i)
    if (kIfaceTypes[i] == name) return static_cast<uint8_t>(i);
  return util::err("unknown interface type: " + name);
}

// "addr/bits" or a bare address.
util::Status write_prefix(Writer& w, const std::string& text) {
  size_t slash = text.find('/');
  auto a = IpAddr::parse(slash == std::string::npos ? text : text.substr(0, slash));
  if (!a) return util::err("netip.ParsePrefix(\"" + text + "\"): invalid prefix");
  int width = a->v4 ? 32 : 128;
  int bits = width;
  if (slash != std::string::npos) {
    try {
      bits = std::stoi(text.substr(slash + 1));
    } catch (...) {
      return util::err("netip.ParsePrefix(\"" + text + "\"): bad bits");
    }
    if (bits < 0 || bits > width) return util::err("netip.ParsePrefix(\"" + text + "\"): prefix length out of range");
  }
  w.uvarint(a->v4 ? 4 : 16);
  w.bytes(std::string_view(reinterpret_cast<const char*>(a->b.data()), a->v4 ? 4 : 16));
  w.byte(static_cast<uint8_t>(bits));
  return {};
}

// Reverses write_prefix. A full-width prefix comes back as a bare address, which write_prefix
// expands to the same width again.
std::string read_prefix(Reader& r) {
  uint64_t len = r.uvarint();
  if (len != 4 && len != 16) throw ReadError{};
  auto raw = r.bytes(len);
  IpAddr a;
  a.v4 = len == 4;
  std::copy(raw.begin(), raw.end(), a.b.begin());
  int bits = r.byte();
  if (bits == (a.v4 ? 32 : 128)) return a.str();
  return a.str() + "/" + std::to_string(bits);
}

void write_ip_set(Writer& w, const IpSet& set) {
  w.byte(1);
  w.u64be(set.v4().size() + set.v6().size());
  for (auto& r : set.v4()) {
    w.uvarint(4);
    for (int i = 3; i >= 0; --i) w.byte(static_cast<uint8_t>(r.first >> (i * 8)));
    w.uvarint(4);
    for (int i = 3; i >= 0; --i) w.byte(static_cast<uint8_t>(r.second >> (i * 8)));
  }
  for (auto& r : set.v6()) {
    w.uvarint(16);
    for (int i = 15; i >= 0; --i) w.byte(static_cast<uint8_t>(r.first >> (i * 8)));
    w.uvarint(16);
    for (int i = 15; i >= 0; --i) w.byte(static_cast<uint8_t>(r.second >> (i * 8)));
  }
}

std::vector<std::string> read_ip_set(Reader& r) {
  if (r.byte() != 1) throw ReadError{};
  uint64_t n = r.u64be();
  IpSet set;
  for (uint64_t i = 0; i < n; ++i) {
    // Both ends are consumed before their lengths are judged, so skipping a range still leaves the
    // reader at the next one.
    uint64_t la = r.uvarint();
    auto a = r.bytes(la);
    uint64_t lb = r.uvarint();
    auto b = r.bytes(lb);
    if (la != lb || (la != 4 && la != 16)) continue;  // the kernel reads such ends as invalid addresses
    if (la == 4) {
      uint32_t x = 0, y = 0;
      for (int k = 0; k < 4; ++k) {
        // The cast matters because char may be signed, and a byte from 0x80 up would otherwise
        // smear ones over the higher bits.
        x = (x << 8) | static_cast<uint8_t>(a[k]);
        y = (y << 8) | static_cast<uint8_t>(b[k]);
      }
      set.add_v4(x, y);
    } else {
      u128 x = 0, y = 0;
      for (int k = 0; k < 16; ++k) {
        x = (x << 8) | static_cast<uint8_t>(a[k]);
        y = (y << 8) | static_cast<uint8_t>(b[k]);
      }
      set.add_v6(x, y);
    }
  }
  set.normalize();
  return set.to_cidrs();
}

// Trie over sorted keys, written breadth first.
std::string succinct_encode(std::vector<std::string> keys) {
  // Sorting puts keys with a common prefix side by side, so a node is just a span lo to hi of keys
  // sharing their first depth bytes. For "a" and "ab" the labels are "ab", the leaf bits 1 and 2
  // are set (word 6), and the bitmap reads 0 1 0 1 1 from its lowest bit (word 26).
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<uint64_t> leaves, bitmap;
  std::string labels;
  auto set_bit = [](std::vector<uint64_t>& v, size_t i) {
    if (v.size() <= i / 64) v.resize(i / 64 + 1, 0);
    v[i / 64] |= uint64_t(1) << (i % 64);
  };
  struct Node {
    size_t lo, hi, depth;
  };
  std::deque<Node> queue;
  queue.push_back({0, keys.size(), 0});
  size_t node_index = 0, bit = 0;
  while (!queue.empty()) {
    Node n = queue.front();
    queue.pop_front();
    size_t i = n.lo;
    // A key ending at this node sorts before its extensions and is unique, so only the first key
    // of the span needs checking.
    if (i < n.hi && keys[i].size() == n.depth) {
      set_bit(leaves, node_index);
      ++i;
    }
    while (i < n.hi) {
      unsigned char label = static_cast<unsigned char>(keys[i][n.depth]);
      size_t j = i;
      while (j < n.hi && static_cast<unsigned char>(keys[j][n.depth]) == label) ++j;
      labels.push_back(static_cast<char>(label));
      ++bit;  // a zero bit per child edge
      queue.push_back({i, j, n.depth + 1});
      i = j;
    }
    // A one bit closes the node. Nodes are numbered in queue order, which lets the decoder find
    // children without stored pointers.
    set_bit(bitmap, bit++);
    ++node_index;
  }
  bitmap.resize((bit + 63) / 64, 0);
  Writer w;
  w.byte(0);
  w.uvarint(leaves.size());
  for (auto x : leaves) w.u64be(x);
  w.uvarint(bitmap.size());
  for (auto x : bitmap) w.u64be(x);
  w.uvarint(labels.size());
  w.bytes(labels);
  return w.out;
}

// Rebuilds the trie from the bit string: a zero adds an edge to the current node, a one moves on
// to the next node. As nodes were numbered breadth first, edge e always leads to node e + 1, and
// there is one node more than there are labels.
std::vector<std::string> succinct_decode(Reader& r) {
  r.byte();  // reserved
  uint64_t nl = r.uvarint();
  // Each word takes eight bytes, so the count is held against the remaining input before memory is
  // allocated for it.
  if (nl > r.rest().size() / 8) throw ReadError{};
  std::vector<uint64_t> leaves(nl);
  for (auto& x : leaves) x = r.u64be();
  uint64_t nb = r.uvarint();
  if (nb > r.rest().size() / 8) throw ReadError{};
  std::vector<uint64_t> bitmap(nb);
  for (auto& x : bitmap) x = r.u64be();
  std::string labels(r.bytes(r.uvarint()));
  size_t nodes = labels.size() + 1;
  std::vector<std::vector<std::pair<char, size_t>>> children(nodes);
  size_t n = 0, e = 0;
  for (size_t b = 0; n < nodes; ++b) {
    if (b / 64 >= bitmap.size()) throw ReadError{};
    bool one = (bitmap[b / 64] >> (b % 64)) & 1;
    if (one) {
      ++n;
    } else {
      if (e >= labels.size()) throw ReadError{};
      children[n].push_back({labels[e], e + 1});
      ++e;
    }
  }
  // The leaf words stop at the last leaf, so nodes beyond them are simply not leaves.
  auto is_leaf = [&](size_t i) { return i / 64 < leaves.size() && ((leaves[i / 64] >> (i % 64)) & 1); };
  std::vector<std::string> keys;
  // An explicit stack keeps long keys from deepening the call stack. Children are pushed in
  // reverse, so keys come out in the stored label order.
  std::vector<std::pair<size_t, std::string>> stack{{0, ""}};
  while (!stack.empty()) {
    auto [node, prefix] = stack.back();
    stack.pop_back();
    if (is_leaf(node)) keys.push_back(prefix);
    for (auto it = children[node].rbegin(); it != children[node].rend(); ++it) {
      // A child always has a higher number than its parent in breadth-first order. Enforcing this
      // guarantees that the walk over a malformed bitmap ends.
      if (it->second <= node) throw ReadError{};
      stack.push_back({it->second, prefix + it->first});
    }
  }
  return keys;
}

// Turns trie keys back into domain and suffix lists. Once a key is reversed, a leading \r marks a
// suffix for subdomains only, \n marks a suffix that includes the name itself, and no mark means
// an exact domain.
DomainLists dump_keys(const std::vector<std::string>& keys) {
  std::set<std::string> exact, dot;
  std::vector<std::string> suffix;
  for (auto& k : keys) {
    std::string d = reverse_utf8(k);
    if (!d.empty() && d[0] == '\r')
      dot.insert(d.substr(1));
    else if (!d.empty() && d[0] == '\n')
      suffix.push_back(d.substr(1));
    else
      exact.insert(d);
  }
  // An exact "a.com" together with ".a.com" matches the same hosts as the suffix "a.com", so the
  // pair is folded into it. This undoes the two keys encode_domain_set writes for versions below
  // 2.
  for (auto& s : dot) {
    if (s.size() > 1 && s[0] == '.' && exact.count(s.substr(1))) {
      exact.erase(s.substr(1));
      suffix.push_back(s.substr(1));
    } else {
      suffix.push_back(s);
    }
  }
  std::sort(suffix.begin(), suffix.end());
  DomainLists out;
  out.domain.assign(exact.begin(), exact.end());
  out.domain_suffix = std::move(suffix);
  return out;
}

// One item of a default rule, written when the rule has it; the table below keeps the writer's order.
using ItemWriter = util::Status (*)(Writer& w, const Rule& r, uint8_t version);

// Called only once a rule is known to have the item, so rules without it can still be written in
// older versions.
util::Status need_version(uint8_t version, int since, std::string_view name) {
  if (version < since)
    return util::err("`" + std::string(name) + "` rule item is only supported in version " + std::to_string(since) +
                     " or later");
  return {};
}

// The field and its code are template arguments, so every table row is a plain function with the
// ItemWriter signature. An empty list writes nothing, not even the code, and thus reads back the
// same as an absent one.
template <std::vector<std::string> Rule::*list, uint8_t code>
util::Status write_strings(Writer& w, const Rule& r, uint8_t) {
  if (!(r.*list).empty()) {
    w.byte(code);
    w.str_list(r.*list);
  }
  return {};
}

// Numbers take two bytes, high byte first: ports 80 and 443 under code 9 give 09 02 00 50 01 BB in
// hex.
template <std::vector<uint16_t> Rule::*list, uint8_t code>
util::Status write_numbers(Writer& w, const Rule& r, uint8_t) {
  if (!(r.*list).empty()) {
    w.byte(code);
    w.u16_list(r.*list);
  }
  return {};
}

// Both lists share item 2 and a single trie, so the item is needed as soon as either has entries.
// The version decides how suffixes are keyed.
util::Status write_domains(Writer& w, const Rule& r, uint8_t version) {
  if (r.domain.empty() && r.domain_suffix.empty()) return {};
  for (auto& d : r.domain)
    if (d.empty()) return util::err("domain: empty item is not allowed");
  for (auto& d : r.domain_suffix)
    if (d.empty()) return util::err("domain_suffix: empty item is not allowed");
  w.byte(2);
  w.bytes(encode_domain_set(r.domain, r.domain_suffix, version));
  return {};
}

// The list is parsed before the code is written, so an invalid entry adds nothing to the output.
// what only names the field in the error.
util::Status write_addresses(Writer& w, const std::vector<std::string>& list, uint8_t code, std::string_view what) {
  if (list.empty()) return {};
  auto s = IpSet::parse(list, what);
  if (!s) return util::err(s.error());
  w.byte(code);
  write_ip_set(w, *s);
  return {};
}
util::Status write_source_ip_cidr(Writer& w, const Rule& r, uint8_t) {
  return write_addresses(w, r.source_ip_cidr, 5, "source_ip_cidr");
}
util::Status write_ip_cidr(Writer& w, const Rule& r, uint8_t) { return write_addresses(w, r.ip_cidr, 6, "ipcidr"); }

// After the code come a count and one byte per type: wifi and other give 12 02 00 03 in hex.
util::Status write_network_type(Writer& w, const Rule& r, uint8_t version) {
  if (r.network_type.empty()) return {};
  if (auto st = need_version(version, 3, "network_type"); !st) return st;
  w.byte(18);
  w.uvarint(r.network_type.size());
  for (auto& t : r.network_type) {
    auto c = iface_code(t);
    if (!c) return util::err(c.error());
    w.byte(*c);
  }
  return {};
}

// The code alone stands for true, with no value after it; a false flag is left out. The name in
// the error is chosen by the code, so a further flag would need its own case.
template <bool Rule::*flag, uint8_t code>
util::Status write_flag(Writer& w, const Rule& r, uint8_t version) {
  if (!(r.*flag)) return {};
  if (auto st = need_version(version, 3, code == 19 ? "network_is_expensive" : "network_is_constrained"); !st) return st;
  w.byte(code);
  return {};
}

util::Status write_prefixes(Writer& w, const std::vector<std::string>& prefixes) {
  w.uvarint(prefixes.size());
  for (auto& p : prefixes)
    if (auto st = write_prefix(w, p); !st) return st;
  return {};
}

// Holds a count, then for each interface type its code byte followed by a counted prefix list of
// its own.
util::Status write_network_interface_address(Writer& w, const Rule& r, uint8_t version) {
  if (r.network_interface_address.empty()) return {};
  if (auto st = need_version(version, 4, "network_interface_address"); !st) return st;
  w.byte(21);
  w.uvarint(r.network_interface_address.size());
  for (auto& [type, prefixes] : r.network_interface_address) {
    auto c = iface_code(type);
    if (!c) return util::err(c.error());
    w.byte(*c);
    if (auto st = write_prefixes(w, prefixes); !st) return st;
  }
  return {};
}

util::Status write_default_interface_address(Writer& w, const Rule& r, uint8_t version) {
  if (r.default_interface_address.empty()) return {};
  if (auto st = need_version(version, 4, "default_interface_address"); !st) return st;
  w.byte(22);
  return write_prefixes(w, r.default_interface_address);
}

// The bytes are copied as they were read and get no length in front; read_rule finds their end by
// decoding them.
util::Status write_adguard(Writer& w, const Rule& r, uint8_t version) {
  if (!r.adguard) return {};
  if (auto st = need_version(version, 2, "adguard"); !st) return st;
  w.byte(16);
  w.bytes(*r.adguard);
  return {};
}

// The other kernel's writer order: 0-12, 17, 13, 18-22, 14, 15, 16.
constexpr ItemWriter kItemWriters[] = {
    write_numbers<&Rule::query_type, 0>,
    write_strings<&Rule::network, 1>,
    write_domains,
    write_strings<&Rule::domain_keyword, 3>,
    write_strings<&Rule::domain_regex, 4>,
    write_source_ip_cidr,
    write_ip_cidr,
    write_numbers<&Rule::source_port, 7>,
    write_strings<&Rule::source_port_range, 8>,
    write_numbers<&Rule::port, 9>,
    write_strings<&Rule::port_range, 10>,
    write_strings<&Rule::process_name, 11>,
    write_strings<&Rule::process_path, 12>,
    write_strings<&Rule::process_path_regex, 17>,
    write_strings<&Rule::package_name, 13>,
    write_network_type,
    write_flag<&Rule::network_is_expensive, 19>,
    write_flag<&Rule::network_is_constrained, 20>,
    write_network_interface_address,
    write_default_interface_address,
    write_strings<&Rule::wifi_ssid, 14>,
    write_strings<&Rule::wifi_bssid, 15>,
    write_adguard,
};

// Writes a type byte, the body and the invert byte. A default rule closes its items with 0xff,
// while a logical rule gives a count of sub rules instead. A rule with only port 443 becomes 00 09
// 01 01 BB FF 00 in hex. After an error the buffer holds a partial rule and must be dropped.
util::Status write_rule(Writer& w, const Rule& r, uint8_t version) {
  if (r.logical) {
    w.byte(1);
    w.byte(r.mode_and ? 0 : 1);
    w.uvarint(r.rules.size());
    for (auto& s : r.rules) {
      auto st = write_rule(w, s, version);
      if (!st) return st;
    }
    w.byte(r.invert ? 1 : 0);
    return {};
  }
  w.byte(0);
  for (ItemWriter item : kItemWriters)
    if (auto st = item(w, r, version); !st) return st;
  w.byte(0xff);
  w.byte(r.invert ? 1 : 0);
  return {};
}

// For input that is long enough but has an invalid value. Unlike ReadError it brings its own text,
// to which decode_srs_payload adds the index of the rule.
struct RuleError {
  std::string message;
};

// Accepts items in any order, not just the order of the writer table. The depth starts at 0 and
// bounds the recursion, so deeply nested logical rules in a file cannot exhaust the stack.
Rule read_rule(Reader& r, int depth) {
  if (depth > 64) throw RuleError{"rule nesting too deep"};
  uint8_t type = r.byte();
  Rule rule;
  if (type == 1) {
    rule.logical = true;
    uint8_t mode = r.byte();
    if (mode > 1) throw RuleError{"unknown logical mode: " + std::to_string(mode)};
    rule.mode_and = mode == 0;
    uint64_t n = r.uvarint();
    for (uint64_t i = 0; i < n; ++i) rule.rules.push_back(read_rule(r, depth + 1));
    rule.invert = r.byte() != 0;
    return rule;
  }
  if (type != 0) throw RuleError{"unknown rule type: " + std::to_string(type)};
  // Serves only the error for an unknown item; -1 there means that the very first item was
  // unknown.
  int last = -1;
  while (true) {
    uint8_t item = r.byte();
    // If a code appears twice, the later list replaces the earlier one, except for 18, 21 and 22,
    // which append.
    switch (item) {
      case 0: rule.query_type = r.u16_list(); break;
      case 1: rule.network = r.str_list(); break;
      case 2: {
        size_t start = r.pos();
        auto keys = succinct_decode(r);
        (void)start;
        auto lists = dump_keys(keys);
        rule.domain = std::move(lists.domain);
        rule.domain_suffix = std::move(lists.domain_suffix);
        break;
      }
      case 3: rule.domain_keyword = r.str_list(); break;
      case 4: rule.domain_regex = r.str_list(); break;
      case 5: rule.source_ip_cidr = read_ip_set(r); break;
      case 6: rule.ip_cidr = read_ip_set(r); break;
      case 7: rule.source_port = r.u16_list(); break;
      case 8: rule.source_port_range = r.str_list(); break;
      case 9: rule.port = r.u16_list(); break;
      case 10: rule.port_range = r.str_list(); break;
      case 11: rule.process_name = r.str_list(); break;
      case 12: rule.process_path = r.str_list(); break;
      case 13: rule.package_name = r.str_list(); break;
      case 14: rule.wifi_ssid = r.str_list(); break;
      case 15: rule.wifi_bssid = r.str_list(); break;
      case 16: {
        size_t start = r.pos();
        // The decoded keys are thrown away: decoding only moves the reader to the end of the item,
        // which gives the length of the raw bytes to keep for write_adguard.
        auto rest_before = r.rest();
        succinct_decode(r);
        rule.adguard = std::string(rest_before.substr(0, r.pos() - start));
        break;
      }
      case 17: rule.process_path_regex = r.str_list(); break;
      case 18: {
        uint64_t n = r.uvarint();
        for (uint64_t i = 0; i < n; ++i) {
          uint8_t c = r.byte();
          if (c >= kIfaceTypes.size()) throw RuleError{"unknown interface type: " + std::to_string(c)};
          rule.network_type.push_back(kIfaceTypes[c]);
        }
        break;
      }
      case 19: rule.network_is_expensive = true; break;
      case 20: rule.network_is_constrained = true; break;
      case 21: {
        uint64_t n = r.uvarint();
        for (uint64_t i = 0; i < n; ++i) {
          uint8_t c = r.byte();
          if (c >= kIfaceTypes.size()) throw RuleError{"unknown interface type: " + std::to_string(c)};
          std::vector<std::string> prefixes;
          uint64_t k = r.uvarint();
          for (uint64_t j = 0; j < k; ++j) prefixes.push_back(read_prefix(r));
          rule.network_interface_address.push_back({kIfaceTypes[c], std::move(prefixes)});
        }
        break;
      }
      case 22: {
        uint64_t k = r.uvarint();
        for (uint64_t j = 0; j < k; ++j) rule.default_interface_address.push_back(read_prefix(r));
        break;
      }
      case 0xff:
        rule.invert = r.byte() != 0;
        return rule;
      default:
        // Items carry no overall length, so an unknown one cannot be skipped and the whole rule
        // fails.
        throw RuleError{"unknown rule item type: " + std::to_string(item) + ", last type: " + std::to_string(last)};
    }
    last = item;
  }
}

// Descends through logical rules and applies pred only to the default rules below them; one hit is
// enough.
bool has_item(const Rule& r, bool (*pred)(const Rule&)) {
  if (r.logical) {
    for (auto& s : r.rules)
      if (has_item(s, pred)) return true;
    return false;
  }
  return pred(r);
}

}  // namespace

// Keys are stored reversed so that names with the same ending share a path from the root of the
// trie. From version 2 the suffix "a.com" is one key marked with \n; below that it becomes an
// exact "a.com" plus a \r key for ".a.com".
std::string encode_domain_set(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes,
                              uint8_t version) {
  std::set<std::string> seen;
  std::vector<std::string> keys;
  for (auto& s : suffixes) {
    if (!seen.insert(s).second) continue;
    if (!s.empty() && s[0] == '.') {
      keys.push_back(reverse_utf8("\r" + s));
    } else if (version >= 2) {
      keys.push_back(reverse_utf8("\n" + s));
    } else {
      keys.push_back(reverse_utf8(s));
      // If ".a.com" was listed earlier, its \r key is already there. If it is listed later,
      // succinct_encode removes the duplicate.
      if (!seen.count("." + s)) keys.push_back(reverse_utf8("\r." + s));
    }
  }
  for (auto& d : domains) {
    // seen already holds the suffixes, so a domain equal to a suffix is dropped; the suffix
    // matches that name as well.
    if (!seen.insert(d).second) continue;
    keys.push_back(reverse_utf8(d));
  }
  return succinct_encode(std::move(keys));
}

util::Result<DomainLists> decode_domain_set(std::string_view bytes) {
  try {
    Reader r(bytes);
    return dump_keys(succinct_decode(r));
  } catch (const ReadError&) {
    return util::err("unexpected EOF");
  }
}

// One bad rule discards the whole result. The inner handlers add the rule index to the error,
// while the outer one covers a count that cannot be read. Bytes after the last rule are not looked
// at.
util::Result<std::vector<Rule>> decode_srs_payload(std::string_view payload) {
  Reader r(payload);
  std::vector<Rule> rules;
  try {
    uint64_t n = r.uvarint();
    for (uint64_t i = 0; i < n; ++i) {
      try {
        rules.push_back(read_rule(r, 0));
      } catch (const RuleError& e) {
        return util::err("read rule[" + std::to_string(i) + "]: " + e.message);
      } catch (const ReadError&) {
        return util::err("read rule[" + std::to_string(i) + "]: unexpected EOF");
      }
    }
  } catch (const ReadError&) {
    return util::err("unexpected EOF");
  }
  return rules;
}

// The first rule that cannot be written ends the encoding, and the partial buffer is discarded.
// The error does not say which top-level rule it was.
util::Result<std::string> encode_srs_payload(const std::vector<Rule>& rules, uint8_t version) {
  Writer w;
  w.uvarint(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    auto st = write_rule(w, rules[i], version);
    if (!st) return util::err(st.error());
  }
  return w.out;
}

// compressBound gives the largest possible size, so the buffer always suffices; compress2 then
// sets len to the real size, and the string is cut to it.
std::string zlib_compress(std::string_view data) {
  uLongf len = compressBound(data.size());
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
  out.resize(len);
  return out;
}

util::Result<std::string> zlib_decompress(std::string_view data) {
  // Zeroing the structure selects zlib's default allocators and must happen before inflateInit.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return util::err("zlib: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  // Inflates in 64 KiB pieces until zlib reports something other than Z_OK. A stream cut short
  // ends in Z_BUF_ERROR, and the output so far is still returned; rules missing from it then
  // surface in Reader as an unexpected end.
  int ret = Z_OK;
  while (ret == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // A bad checksum after complete data is tolerated: the rules end before it.
  if (ret != Z_STREAM_END && ret != Z_DATA_ERROR && !(ret == Z_BUF_ERROR && !out.empty()))
    return util::err("zlib: invalid header");
  if (ret == Z_DATA_ERROR && out.empty()) return util::err("zlib: invalid header");
  return out;
}

// The length test also covers the version byte at index 3, and everything after it is the
// compressed payload. The version is kept in the result, so writing the content again uses the
// same one unless the caller changes it.
util::Result<RuleSetContent> read_srs(std::string_view file) {
  if (file.size() < 4 || file.substr(0, 3) != "SRS") return util::err("invalid sing-box rule-set file");
  uint8_t version = static_cast<uint8_t>(file[3]);
  if (version > kSrsMaxVersion) return util::err("unsupported version: " + std::to_string(version));
  auto payload = zlib_decompress(file.substr(4));
  if (!payload) return util::err(payload.error());
  auto rules = decode_srs_payload(*payload);
  if (!rules) return util::err(rules.error());
  RuleSetContent c;
  c.version = version;
  c.rules = std::move(*rules);
  return c;
}

// Lowers the version while no rule needs the newer items. The checks run from 4 down so that one
// can lead to the next: version 4 content with only network_type gives 3, and with none of the
// newer items it drops to 2. Versions up to 2 are returned unchanged.
uint8_t srs_write_version(const RuleSetContent& content) {
  uint8_t v = content.version;
  if (v <= 2) return v;
  auto uses = [&](bool (*pred)(const Rule&)) {
    for (auto& r : content.rules)
      if (has_item(r, pred)) return true;
    return false;
  };
  if (v >= 4 && !uses([](const Rule& r) { return !r.network_interface_address.empty() || !r.default_interface_address.empty(); }))
    v = 3;
  if (v == 3 && !uses([](const Rule& r) { return !r.network_type.empty() || r.network_is_expensive || r.network_is_constrained; }))
    v = 2;
  return v;
}

// The same version goes into the header and decides how items are encoded, so the two cannot
// disagree. An item that needs a later version makes the write fail.
util::Result<std::string> write_srs(const RuleSetContent& content) {
  auto payload = encode_srs_payload(content.rules, content.version);
  if (!payload) return util::err(payload.error());
  std::string out = "SRS";
  out.push_back(static_cast<char>(content.version));
  out += zlib_compress(*payload);
  return out;
}

}  // namespace zephlin::kernel

/*
 * Turns the filled fields of a rule into a list of small matchers that can also describe
 * themselves. make_rule_items goes through the fields in a fixed order and adds an item for each
 * field, or family of fields, in use; the item builds its text on construction and keeps its own
 * data. Matching then reads only the MatchInput passed in, so items hold no state between
 * connections. An item answers for itself alone, and its group tells the caller how to combine
 * that answer with the others. Regexes, address sets and port ranges come ready made from
 * CompiledParts.
 */
#include "kernel/rule_items.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace zephlin::kernel {

namespace {

using Group = RuleItem::Group;

// "name=x", "name=[a b c]" or "name=[a b c...]" past three entries; empty for none.
std::string list_text(std::string_view name, const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string s(name);
  s += "=";
  if (items.size() == 1) return s + items[0];
  s += "[";
  size_t n = std::min<size_t>(items.size(), 3);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += " ";
    s += items[i];
  }
  if (items.size() > 3) s += "...";
  return s + "]";
}

template <class T>
std::vector<std::string> to_strings(const std::vector<T>& v) {
  std::vector<std::string> out;
  for (auto& x : v) out.push_back(std::to_string(x));
  return out;
}

// Compares whole entries byte by byte; callers that want to ignore case lower both sides first.
bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A text of the connection among the listed ones (inbound, network, auth_user, protocol, clash_mode).
class TextItem : public RuleItem {
 public:
  // The base is initialised before the members, so list_text still sees the full list before it is
  // moved into list_. The other items that move their list rely on the same order.
  TextItem(const char* name, std::vector<std::string> list, std::string Metadata::*field, bool any_case = false)
      : RuleItem(Group::all, list_text(name, list)), list_(std::move(list)), field_(field), any_case_(any_case) {
    // Only the stored copy is lowered. The description was built above from the list as written,
    // so it keeps the user's spelling.
    if (any_case_)
      for (auto& x : list_) x = to_lower_ascii(x);
  }
  bool match(const MatchInput& in) const override {
    // The conditional yields a temporary string that lives until the call returns, so the view
    // taken by contains stays valid.
    return contains(list_, any_case_ ? to_lower_ascii(in.m.*field_) : in.m.*field_);
  }

 private:
  std::vector<std::string> list_;
  std::string Metadata::*field_;
  bool any_case_;
};

// One destination of the wanted version is enough: a host resolved to both an IPv4 and an IPv6
// address matches ip_version 4 and also 6. With no destination address at all it does not match.
class IpVersionItem : public RuleItem {
 public:
  explicit IpVersionItem(int v) : RuleItem(Group::all, "ip_version=" + std::to_string(v)), v_(v) {}
  bool match(const MatchInput& in) const override {
    for (auto& a : in.destinations)
      if ((a.v4 ? 4 : 6) == v_) return true;
    return false;
  }

 private:
  int v_;
};

// What this kernel cannot observe on a connection (the client, the Wi-Fi, the DNS query): never matches.
class UnseenItem : public RuleItem {
 public:
  // The group is `all`, where each item must match, so a single item of this kind keeps the items
  // of its rule from matching as a whole. Leaving it out instead would make the rule wider than it
  // was written.
  explicit UnseenItem(std::string text) : RuleItem(Group::all, std::move(text)) {}
  bool match(const MatchInput&) const override { return false; }
};

// Serves both domain and domain_suffix, which differ in how entries are put into the matcher. When
// `matching` is false the matcher stays empty, which spares the work for items that are built just
// for their text.
class DomainItem : public RuleItem {
 public:
  DomainItem(const std::vector<std::string>& list, bool suffix, bool matching)
      : RuleItem(Group::destination, list_text(suffix ? "domain_suffix" : "domain", list)) {
    if (matching)
      for (auto& d : list) suffix ? domains_.add_suffix(d) : domains_.add_domain(d);
  }
  bool match(const MatchInput& in) const override { return !in.host.empty() && domains_.match(in.host); }

 private:
  DomainMatcher domains_;
};

// Looks for a keyword anywhere in the host, without regard to label borders: "ads" is found in
// "loads.example". Case is compared as it stands.
class KeywordItem : public RuleItem {
 public:
  explicit KeywordItem(std::vector<std::string> list)
      : RuleItem(Group::destination, list_text("domain_keyword", list)), list_(std::move(list)) {}
  bool match(const MatchInput& in) const override {
    if (in.host.empty()) return false;
    for (auto& k : list_)
      if (in.host.find(k) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> list_;
};

// domain_regex on the host, process_path_regex on the process path.
class RegexItem : public RuleItem {
 public:
  // The patterns serve only the description; matching uses the compiled regexes, which are shared
  // with the parts they came from. Each pointer must be non-null, as match dereferences it
  // unchecked.
  RegexItem(const std::vector<std::string>& patterns, std::vector<std::shared_ptr<re2::RE2>> regexes, bool process)
      : RuleItem(process ? Group::process : Group::destination,
                 list_text(process ? "process_path_regex" : "domain_regex", patterns)),
        regexes_(std::move(regexes)),
        process_(process) {}
  bool match(const MatchInput& in) const override {
    const std::string& text = process_ ? in.m.process_path : in.host;
    if (text.empty()) return false;
    // PartialMatch is not anchored, so a pattern may hit in the middle of the text unless it uses
    // ^ or $ itself.
    for (auto& re : regexes_)
      if (RE2::PartialMatch(text, *re)) return true;
    return false;
  }

 private:
  std::vector<std::shared_ptr<re2::RE2>> regexes_;
  bool process_;
};

// ip_cidr and ip_is_private on the destinations, their source_ forms on the source address.
class AddressItem : public RuleItem {
 public:
  // The text is handed in ready made because the set no longer offers the entries as they were
  // written. With is_private the set is not consulted, and callers pass an empty one.
  AddressItem(std::string text, IpSet set, bool is_private, bool source)
      : RuleItem(source ? Group::source_address : Group::destination, std::move(text)),
        set_(std::move(set)),
        private_(is_private),
        source_(source) {}
  bool match(const MatchInput& in) const override {
    // A connection without a known source address does not match, whichever test is asked for.
    if (source_) return in.m.source_ip && fits(*in.m.source_ip);
    for (auto& a : in.destinations)
      if (fits(a)) return true;
    return false;
  }

 private:
  bool fits(const IpAddr& a) const { return private_ ? a.is_private() : set_.contains(a); }
  IpSet set_;
  bool private_, source_;
};

// Kept for the binary rule sets that carry it; this kernel does not match it.
class AdguardItem : public RuleItem {
 public:
  // The empty text keeps it out of the log. It still counts in the destination group: beside a
  // domain item that matches it does no harm, but alone it leaves the group without a match.
  AdguardItem() : RuleItem(Group::destination, "") {}
  bool match(const MatchInput&) const override { return false; }
};

class PortItem : public RuleItem {
 public:
  // to_strings reads the ports for the base before they are moved into ports_.
  PortItem(std::vector<uint16_t> ports, bool source)
      : RuleItem(source ? Group::source_port : Group::port, list_text(source ? "source_port" : "port", to_strings(ports))),
        ports_(std::move(ports)),
        source_(source) {}
  bool match(const MatchInput& in) const override {
    uint16_t p = source_ ? in.m.source_port : in.m.dest_port;
    return std::find(ports_.begin(), ports_.end(), p) != ports_.end();
  }

 private:
  std::vector<uint16_t> ports_;
  bool source_;
};

// Both ends of a range belong to it: 8000 to 8010 takes in 8000 and 8010. The text shows the
// ranges as written in the rule, while matching uses the parsed ones.
class PortRangeItem : public RuleItem {
 public:
  PortRangeItem(const std::vector<std::string>& text, std::vector<PortRange> ranges, bool source)
      : RuleItem(source ? Group::source_port : Group::port, list_text(source ? "source_port_range" : "port_range", text)),
        ranges_(std::move(ranges)),
        source_(source) {}
  bool match(const MatchInput& in) const override {
    uint16_t p = source_ ? in.m.source_port : in.m.dest_port;
    for (auto& r : ranges_)
      if (p >= r.from && p <= r.to) return true;
    return false;
  }

 private:
  std::vector<PortRange> ranges_;
  bool source_;
};

// process_name on the file name of the process path, process_path on the whole.
class ProcessItem : public RuleItem {
 public:
  ProcessItem(std::vector<std::string> list, bool whole_path)
      : RuleItem(Group::process, list_text(whole_path ? "process_path" : "process_name", list)),
        list_(std::move(list)),
        whole_(whole_path) {}
  bool match(const MatchInput& in) const override {
    const std::string& path = in.m.process_path;
    if (path.empty()) return false;
    // For /usr/bin/curl the last slash is at 8, so the name starts at 9 and is "curl". Without a
    // slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
    return contains(list_, whole_ ? path : path.substr(path.rfind('/') + 1));
  }

 private:
  std::vector<std::string> list_;
  bool whole_;
};

class UserItem : public RuleItem {
 public:
  explicit UserItem(std::vector<std::string> names)
      : RuleItem(Group::user, list_text("user", names)), names_(std::move(names)) {}
  // The name is looked at only when a uid is known, so an unset uid_name is not compared with the
  // list.
  bool match(const MatchInput& in) const override { return in.m.uid && contains(names_, in.m.uid_name); }

 private:
  std::vector<std::string> names_;
};

class UserIdItem : public RuleItem {
 public:
  explicit UserIdItem(std::vector<int64_t> ids)
      : RuleItem(Group::user, list_text("user_id", to_strings(ids))), ids_(std::move(ids)) {}
  bool match(const MatchInput& in) const override {
    // The uid is widened to the type of the listed ids, so the comparison is between equal types
    // and a negative id in the list equals no unsigned uid.
    return in.m.uid && std::find(ids_.begin(), ids_.end(), int64_t(*in.m.uid)) != ids_.end();
  }

 private:
  std::vector<int64_t> ids_;
};

// Any rule of the named sets; with rule_set_ip_cidr_match_source their addresses are the source's.
class RuleSetItem : public RuleItem {
 public:
  RuleSetItem(std::vector<std::string> tags, bool match_source)
      : RuleItem(Group::all, list_text("rule_set", tags)), tags_(std::move(tags)), match_source_(match_source) {}
  bool match(const MatchInput& in) const override {
    if (!in.sets) return false;
    // Declared outside the branch because `use` may point to it throughout the loops below.
    Metadata alt;
    const Metadata* use = &in.m;
    if (match_source_) {
      // Works on a copy, as the input belongs to the caller. Putting the source address in the
      // place of the destination, and dropping the resolved addresses, makes the sets' ip_cidr
      // items test the source. Other fields, such as the ports, stay as they were.
      alt = in.m;
      alt.dest_ip = in.m.source_ip;
      alt.resolved.clear();
      use = &alt;
    }
    for (auto& tag : tags_) {
      const auto* rs = in.sets->find(tag);
      // A tag the registry does not know is skipped, and the remaining tags can still match.
      if (!rs) continue;
      // One matching rule in one set is enough. The registry is passed along so that the rules of
      // the set are matched with the same sets at hand.
      for (auto& r : *rs)
        if (r.match(*use, in.sets)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> tags_;
  bool match_source_;
};

using Items = std::vector<std::unique_ptr<const RuleItem>>;

// Lists passed from a rule arrive as const references, so a constructor that takes them by value
// gets a copy, and the item does not depend on the rule staying alive.
template <class T, class... A>
void add(Items& items, A&&... a) {
  items.push_back(std::make_unique<T>(std::forward<A>(a)...));
}

// The caller builds the text before `present` is checked; for an absent list this is just the
// empty string.
void add_unseen(Items& items, bool present, std::string text) {
  if (present) add<UnseenItem>(items, std::move(text));
}

// Destination and source: domains, addresses and ports.
void add_address_items(Items& items, const Rule& r, const CompiledParts& p, bool matching) {
  if (!r.domain.empty()) add<DomainItem>(items, r.domain, false, matching);
  if (!r.domain_suffix.empty()) add<DomainItem>(items, r.domain_suffix, true, matching);
  if (!r.domain_keyword.empty()) add<KeywordItem>(items, r.domain_keyword);
  if (!r.domain_regex.empty()) add<RegexItem>(items, r.domain_regex, p.regexes, false);
  // The two closing flags are is_private and source, in that order, here and in the address items
  // below.
  if (!r.source_ip_cidr.empty()) add<AddressItem>(items, list_text("source_ip_cidr", r.source_ip_cidr), p.source_ips, false, true);
  if (r.source_ip_is_private) add<AddressItem>(items, "source_ip_is_private", IpSet{}, true, true);
  if (!r.ip_cidr.empty()) add<AddressItem>(items, list_text("ip_cidr", r.ip_cidr), p.ips, false, false);
  if (r.ip_is_private) add<AddressItem>(items, "ip_is_private", IpSet{}, true, false);
  if (!r.source_port.empty()) add<PortItem>(items, r.source_port, true);
  if (!r.source_port_range.empty()) add<PortRangeItem>(items, r.source_port_range, p.source_port_ranges, true);
  if (!r.port.empty()) add<PortItem>(items, r.port, false);
  if (!r.port_range.empty()) add<PortRangeItem>(items, r.port_range, p.port_ranges, false);
}

}  // namespace

Items make_rule_items(const Rule& r, const CompiledParts* parts) {
  // Static, so that the reference below stays valid, and empty, so that items built without parts
  // have no regex, address or range to match on.
  static const CompiledParts none;
  const CompiledParts& p = parts ? *parts : none;
  Items items;
  if (!r.inbound.empty()) add<TextItem>(items, "inbound", r.inbound, &Metadata::inbound_tag);
  if (r.ip_version) add<IpVersionItem>(items, *r.ip_version);
  if (!r.network.empty()) add<TextItem>(items, "network", r.network, &Metadata::network);
  if (!r.auth_user.empty()) add<TextItem>(items, "auth_user", r.auth_user, &Metadata::user);
  if (!r.protocol.empty()) add<TextItem>(items, "protocol", r.protocol, &Metadata::protocol);
  add_unseen(items, !r.client.empty(), list_text("client", r.client));
  add_unseen(items, !r.query_type.empty(), list_text("query_type", to_strings(r.query_type)));
  // Without parts the domain matchers are left unfilled as well.
  add_address_items(items, r, p, parts != nullptr);
  if (!r.process_name.empty()) add<ProcessItem>(items, r.process_name, false);
  if (!r.process_path.empty()) add<ProcessItem>(items, r.process_path, true);
  if (!r.process_path_regex.empty()) add<RegexItem>(items, r.process_path_regex, p.process_regexes, true);
  add_unseen(items, !r.package_name.empty(), list_text("package_name", r.package_name));
  if (!r.user.empty()) add<UserItem>(items, r.user);
  if (!r.user_id.empty()) add<UserIdItem>(items, r.user_id);
  // Of the text items only this one ignores case, so "Global" in a rule matches the mode "global".
  if (!r.clash_mode.empty()) add<TextItem>(items, "clash_mode", r.clash_mode, &Metadata::clash_mode, true);
  add_unseen(items, !r.network_type.empty(), list_text("network_type", r.network_type));
  add_unseen(items, r.network_is_expensive, "network_is_expensive=true");
  add_unseen(items, r.network_is_constrained, "network_is_constrained=true");
  add_unseen(items, !r.wifi_ssid.empty(), list_text("wifi_ssid", r.wifi_ssid));
  add_unseen(items, !r.wifi_bssid.empty(), list_text("wifi_bssid", r.wifi_bssid));
  if (r.adguard) add<AdguardItem>(items);
  // One item stands for all these fields. Its empty text adds nothing to the description, yet it
  // keeps a rule that uses any of them from matching.
  add_unseen(items, !r.network_interface_address.empty() || !r.default_interface_address.empty() ||
                        !r.interface_address.empty() || !r.preferred_by.empty() || !r.dns_outbound.empty() ||
                        r.ip_accept_any,
             "");
  if (!r.rule_set.empty()) add<RuleSetItem>(items, r.rule_set, r.rule_set_ip_cidr_match_source);
  return items;
}

}  // namespace zephlin::kernel

/*
 * Loads the rule sets a configuration names and checks that its parts fit together, stopping at
 * the first problem and returning it as an error text. validate_config drives the work: it loads
 * the rule sets, builds lookups of outbound and DNS server tags, and hands these to the checks of
 * route rules, DNS, outbounds, loops and listeners. The Config is const throughout, so rules are
 * compiled on copies. The outbound lookup points into the Config instead of copying it, so the
 * Config must stay unchanged while the checks run.
 */
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>
#include <unordered_map>

#include "kernel/config.hpp"
#include "kernel/rule_json.hpp"
#include "kernel/rule_sets.hpp"
#include "kernel/srs.hpp"

namespace zephlin::kernel {

// A null result means the tag was not declared, while a remote set that has only been registered
// yields a pointer to an empty vector. The pointer refers into sets, so it is good only while that
// entry exists.
const std::vector<Rule>* LoadedRuleSets::find(std::string_view tag) const {
  auto it = sets.find(tag);
  return it == sets.end() ? nullptr : &it->second;
}

// Reads the whole file into memory, parses it, then compiles the rules in place. Only the format
// "binary" selects the SRS reader; every other value is parsed as a source rule set.
util::Result<std::vector<Rule>> load_rule_set_file(const std::string& path, const std::string& format) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::err("open " + path + ": no such file or directory");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Rule> rules;
  if (format == "binary") {
    auto c = read_srs(data);
    if (!c) return util::err(c.error());
    rules = std::move(c->rules);
  } else {
    auto c = parse_source_rule_set(data);
    if (!c) return util::err(c.error());
    rules = std::move(c->rules);
  }
  // Compile errors name the rule by its zero-based position, so a failure in the third rule reads
  // "parse rule_set.rules.[2]".
  for (size_t i = 0; i < rules.size(); ++i) {
    auto st = rules[i].compile();
    if (!st) return util::err("parse rule_set.rules.[" + std::to_string(i) + "]: " + st.error());
  }
  return rules;
}

// Turns the declared rule sets into compiled rules by tag. Inline rules are copied and compiled
// here and local files are read from disk, so the result also depends on those files.
util::Result<std::shared_ptr<LoadedRuleSets>> load_rule_sets(const Config& c) {
  auto out = std::make_shared<LoadedRuleSets>();
  for (auto& d : c.route.rule_sets) {
    std::string where = "initialize router: parse rule-set[" + std::to_string(d.index) + "]: ";
    if (d.tag.empty()) return util::err(where + "missing tag");
    // Tested before any rules are loaded, because the assignment at the end of the loop would
    // silently replace the earlier set with the same tag.
    if (out->sets.count(d.tag)) return util::err("initialize router: duplicate rule-set tag: " + d.tag);
    std::vector<Rule> rules;
    if (d.type == "inline") {
      if (d.inline_rules.empty()) return util::err(where + "empty inline rule-set");
      rules = d.inline_rules;
      for (size_t i = 0; i < rules.size(); ++i) {
        auto st = rules[i].compile();
        if (!st) return util::err(where + "parse rule_set.rules.[" + std::to_string(i) + "]: " + st.error());
      }
    } else {
      if (d.format.empty()) return util::err(where + "missing format");
      // Any type other than "inline" and "local" falls into the branch below and needs a URL.
      if (d.type == "local") {
        if (d.path.empty()) return util::err(where + "missing path");
        auto r = load_rule_set_file(d.path, d.format);
        if (!r) return util::err(where + r.error());
        rules = std::move(*r);
      } else {
        if (d.url.empty()) return util::err(where + "missing url");
        // Nothing is fetched here: the tag is noted for later and the set is stored with no rules,
        // so that references to it still resolve.
        out->remote_tags.push_back(d.tag);
      }
    }
    out->sets[d.tag] = std::move(rules);
  }
  return out;
}

namespace {

// The match is case-sensitive, and the empty string passes, so a configuration may leave the level
// out.
bool valid_log_level(const std::string& l) {
  static const std::set<std::string> levels = {"", "trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"};
  return levels.count(l) > 0;
}

util::Status check_rule_refs(const Rule& r, const LoadedRuleSets& sets, const std::string& where) {
  for (auto& t : r.rule_set)
    if (!sets.find(t)) return util::err(where + "rule-set not found: " + t);
  // Nested rules can name rule sets too, so the search descends into them; an error keeps the
  // prefix of the outermost rule.
  for (auto& s : r.rules) {
    auto st = check_rule_refs(s, sets, where);
    if (!st) return st;
  }
  return {};
}

}  // namespace

namespace {

// Outbounds by tag (an untagged one by its index), looked up once per member and detour: hashed,
// as tags of large configurations share long prefixes.
struct OutboundIndex {
  // Owns the text of the made-up index tags that by_tag views. A deque fits because adding at its
  // end does not move existing strings, whereas a growing vector could move them and leave the
  // views dangling.
  std::deque<std::string> index_tags;
  // Keys view the tags in the outbound list or in index_tags, and values point into that list, so
  // the list must outlive this index and must not be resized.
  std::unordered_map<std::string_view, const OutboundOptions*> by_tag;

  explicit OutboundIndex(const std::vector<OutboundOptions>& list) {
    by_tag.reserve(list.size());
    for (auto& o : list) {
      std::string_view t = o.tag;
      if (t.empty()) t = index_tags.emplace_back(std::to_string(o.index));
      // When two outbounds share a key, the later one replaces the earlier.
      by_tag[t] = &o;
    }
  }
  bool has(std::string_view t) const { return by_tag.count(t) > 0; }
};

util::Status check_route_rules(const Config& c, const LoadedRuleSets& sets, const OutboundIndex& outbounds,
                               const std::set<std::string>& dns_servers) {
  for (size_t i = 0; i < c.route.rules.size(); ++i) {
    std::string where = "initialize router: parse rule[" + std::to_string(i) + "]: ";
    // compile changes the rule, so it runs on a copy, and the reference check then walks that same
    // copy.
    Rule copy = c.route.rules[i].rule;
    auto st = copy.compile(false);
    if (!st) return util::err(where + st.error());
    if (auto rs = check_rule_refs(copy, sets, where); !rs) return rs;
    const auto& a = c.route.rules[i].action;
    // An empty outbound passes for both actions; only a name that was given has to exist.
    if ((a.type == ActionType::route || a.type == ActionType::bypass) && !a.outbound.empty() && !outbounds.has(a.outbound))
      return util::err(where + "outbound not found: " + a.outbound);
    if (a.tls_fragment && a.tls_record_fragment)
      return util::err(where + "`tls_fragment` and `tls_record_fragment` are mutually exclusive");
    if (a.type == ActionType::resolve && !a.resolve_server.empty() && !dns_servers.count(a.resolve_server))
      return util::err(where + "DNS server not found: " + a.resolve_server);
  }
  return {};
}

util::Status check_dns(const Config& c, const LoadedRuleSets& sets, const OutboundIndex& outbounds,
                       const std::set<std::string>& dns_servers) {
  for (auto& s : c.dns.servers) {
    std::string where = "initialize DNS server[" + std::to_string(s.index) + "]: ";
    if (!s.detour.empty() && !outbounds.has(s.detour)) return util::err(where + "detour outbound not found: " + s.detour);
    // The names are looked up among tagged servers only, so a server without a tag cannot serve as
    // a resolver.
    for (auto& r : s.domain_resolvers)
      if (!dns_servers.count(r)) return util::err(where + "domain resolver not found: " + r);
  }
  for (size_t i = 0; i < c.dns.rules.size(); ++i) {
    std::string where = "initialize dns router: parse dns rule[" + std::to_string(i) + "]: ";
    const auto& dr = c.dns.rules[i];
    Rule copy = dr.rule;
    auto st = copy.compile(false);
    if (!st) return util::err(where + st.error());
    // Only the "route" action requires a server, but a server named under any other action must
    // still exist.
    if (dr.action == "route" && dr.server.empty()) return util::err(where + "missing server field");
    if (!dr.server.empty() && !dns_servers.count(dr.server)) return util::err(where + "server not found: " + dr.server);
    if (auto rs = check_rule_refs(copy, sets, where); !rs) return rs;
  }
  if (!c.dns.final.empty() && !dns_servers.count(c.dns.final)) return util::err("default DNS server not found: " + c.dns.final);
  if (!c.route.default_domain_resolver.empty() && !dns_servers.count(c.route.default_domain_resolver))
    return util::err("default domain resolver not found: " + c.route.default_domain_resolver);
  return {};
}

// What building each outbound refuses, as the other kernel's check reports it, then the members and
// detours it finds only at start.
util::Status check_outbounds(const Config& c, const OutboundIndex& outbounds, const std::set<std::string>& dns_servers) {
  BuildContext build;
  // Counts all servers, including untagged ones, while dns_tags holds only the tags, so the two
  // sizes can differ.
  build.dns_servers = c.dns.servers.size();
  build.default_resolver = !c.route.default_domain_resolver.empty();
  build.dns_tags = dns_servers;
  // The place and tag texts are made only for an error: thousands of outbounds pass.
  auto where = [](const OutboundOptions& o) { return o.where() + ": "; };
  // This pass finishes before any reference is looked up, so a build error in outbound 5 is
  // reported ahead of an unknown member in outbound 0.
  for (auto& o : c.outbounds) {
    if (auto st = build_outbound(o, build); !st) return util::err(where(o) + st.error());
    if (o.is_group() && o.members.empty()) return util::err(where(o) + "missing tags");
  }
  for (auto& o : c.outbounds) {
    if (!o.is_group() && o.detour.empty()) continue;
    // Uses the same fallback as OutboundIndex, so an untagged outbound at index 3 is called "3" in
    // messages.
    std::string tag = o.tag.empty() ? std::to_string(o.index) : o.tag;
    if (o.is_group()) {
      for (auto& m : o.members)
        if (!outbounds.has(m)) return util::err(where(o) + "dependency[" + m + "] not found for outbound[" + tag + "]");
      // Existing somewhere in the configuration is not enough: the default must be one of the
      // group's own members.
      if (!o.default_member.empty() && std::find(o.members.begin(), o.members.end(), o.default_member) == o.members.end())
        return util::err(where(o) + "default outbound not found: " + o.default_member);
      // Equal values pass; an interval of 180000 ms with an idle timeout of 179999 ms is refused.
      if (o.type == "urltest" && o.interval_ms > o.idle_timeout_ms)
        return util::err(where(o) + "interval must be less or equal than idle_timeout");
    }
    if (!o.detour.empty() && !outbounds.has(o.detour))
      return util::err(where(o) + "dependency[" + o.detour + "] not found for outbound[" + tag + "]");
  }
  return {};
}

// Groups and detours must not loop. Visited in tag order, so the cycle reported is always the same.
util::Status check_cycles(const OutboundIndex& outbounds) {
  std::vector<std::string_view> order;
  order.reserve(outbounds.by_tag.size());
  for (auto& [t, _] : outbounds.by_tag) order.push_back(t);
  std::sort(order.begin(), order.end());
  // 0 means not visited, 1 means on the current path and 2 means finished with no loop found below
  // it.
  std::unordered_map<std::string_view, int> state;
  state.reserve(outbounds.by_tag.size());
  std::vector<std::string_view> stack;
  // Depth-first walk over members, then the detour. With a listing b and b detouring to a,
  // visiting a marks it 1, goes to b, and meets a again while it is still 1, which gives "a -> b
  // -> a".
  std::function<util::Status(std::string_view)> visit = [&](std::string_view t) -> util::Status {
    auto o = outbounds.by_tag.find(t);
    if (o == outbounds.by_tag.end()) return {};  // nothing to follow, so never part of a loop
    int& s = state[t];
    // A shared outbound is walked once; without this, groups that overlap heavily would be walked
    // again for every path leading to them.
    if (s == 2) return {};
    if (s == 1) {
      std::string path;
      // The path starts at the first sight of t on the stack, so outbounds that merely lead into
      // the loop are left out of the message.
      auto it = std::find(stack.begin(), stack.end(), t);
      for (; it != stack.end(); ++it) path += std::string(*it) + " -> ";
      return util::err("circular outbound dependency: " + path + std::string(t));
    }
    s = 1;
    stack.push_back(t);
    for (auto& d : o->second->members)
      if (auto st = visit(d); !st) return st;
    if (!o->second->detour.empty())
      if (auto st = visit(o->second->detour); !st) return st;
    stack.pop_back();
    state[t] = 2;
    return {};
  };
  for (auto t : order)
    if (auto st = visit(t); !st) return st;
  return {};
}

util::Status check_listeners(const Config& c) {
  if (c.clash_api && !c.clash_api->external_controller.empty()) {
    const auto& ec = c.clash_api->external_controller;
    // The last colon is taken because an IPv6 host has colons of its own: "[::1]:9090" gives the
    // port "9090".
    size_t colon = ec.rfind(':');
    bool ok = colon != std::string::npos;
    if (ok) {
      std::string port = ec.substr(colon + 1);
      // The digit and length tests run before std::stoi, which would throw on text without a
      // number or on a value too large for int. "65535" passes, while "65536" fails the range and
      // "090900" the length.
      ok = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit) && std::stoi(port) <= 65535;
    }
    if (!ok) return util::err("initialize clash-api: listen tcp " + ec + ": address " + ec + ": missing port in address");
  }
  for (auto& in : c.inbounds) {
    // An empty listen address is accepted; any other text must parse as an IP address, so a host
    // name is refused.
    if (!in.listen.empty() && !IpAddr::parse(in.listen))
      return util::err("initialize inbound[" + std::to_string(in.index) + "]: parse listen address: ParseAddr(\"" +
                       in.listen + "\"): unable to parse IP");
  }
  return {};
}

}  // namespace

// Returns the first failure in the order below, so a configuration with several faults shows them
// one at a time. The tag lookups must be complete before the checks that use them.
util::Status validate_config(const Config& c) {
  if (!valid_log_level(c.log.level)) return util::err("create log factory: parse log level: unknown log level: " + c.log.level);
  auto sets = load_rule_sets(c);
  if (!sets) return util::err(sets.error());
  OutboundIndex outbounds(c.outbounds);
  std::set<std::string> dns_servers;
  for (auto& s : c.dns.servers) {
    // Servers without a tag are skipped, so several may coexist; they are just not reachable by
    // name.
    if (!s.tag.empty() && !dns_servers.insert(s.tag).second) return util::err("initialize dns router: duplicate DNS server tag: " + s.tag);
  }
  if (auto st = check_route_rules(c, **sets, outbounds, dns_servers); !st) return st;
  if (auto st = check_dns(c, **sets, outbounds, dns_servers); !st) return st;
  if (auto st = check_outbounds(c, outbounds, dns_servers); !st) return st;
  if (auto st = check_cycles(outbounds); !st) return st;
  // "direct" is accepted as the final outbound even when no outbound carries that tag.
  auto outbound_exists = [&](const std::string& t) { return outbounds.has(t) || (t == "direct" && !outbounds.has("direct")); };
  if (!c.route.final.empty() && !outbound_exists(c.route.final)) return util::err("default outbound not found: " + c.route.final);
  return check_listeners(c);
}

}  // namespace zephlin::kernel

/*
 * Checks that the tags a configuration refers to exist, and gives one text line for each one that
 * does not. It first gathers the defined tags into four sets (outbounds with endpoints, DNS
 * servers, rule sets, inbounds), since a value may name something defined later in the document.
 * It then walks outbounds, endpoints, DNS and route in that order, and the Checker's methods
 * append to one shared problem list. Absent or oddly shaped sections are passed over, because the
 * lookups give null and the checks accept null.
 */
#include "config/references.hpp"

#include <nlohmann/json.hpp>

#include <string_view>
#include <unordered_set>

namespace zephlin::config {
namespace {
using util::Json;
using Tags = std::unordered_set<std::string>;

// The tags of a list's objects.
Tags tags_of(const Json* list) {
  // A missing list, or one that is no array, gives an empty set, so a reference of that kind is
  // then reported as dangling.
  Tags out;
  if (!list || !list->is_array()) return out;
  for (const Json& o : *list)
    if (o.is_object())
      if (auto t = o.find("tag"); t != o.end() && t->is_string()) out.insert(t->get<std::string>());
  return out;
}

// Gives a pointer into the configuration, not a copy, so the document must outlive it and stay
// unchanged. Null stands for both a missing key and a parent that is no object, which lets callers
// pass the result straight to a check.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

struct Checker {
  Tags outbounds, servers, rule_sets, inbounds;
  std::vector<std::string> problems;

  // Values that are absent or not text are ignored: this judges whether a tag exists, not whether
  // a value has the right type.
  void one(const Json* v, const Tags& known, const std::string& path, const char* what) {
    if (!v || !v->is_string()) return;
    const auto& tag = v->get_ref<const std::string&>();
    if (!known.contains(tag)) problems.push_back(path + " 指向不存在的" + what + "「" + tag + "」");
  }
  // A text or a list of texts.
  void some(const Json* v, const Tags& known, const std::string& path, const char* what) {
    // List items get their index in the path: an unknown second entry of a rule's inbound list is
    // reported at "route.rules[0].inbound[1]".
    if (!v) return;
    if (!v->is_array()) return one(v, known, path, what);
    for (std::size_t i = 0; i < v->size(); ++i) one(&(*v)[i], known, path + "[" + std::to_string(i) + "]", what);
  }
  // A resolver is a server's tag, or an object with one.
  void resolver(const Json* v, const std::string& path) {
    if (!v) return;
    if (v->is_object()) return one(member(*v, "server"), servers, path + ".server", "DNS 服务器");
    one(v, servers, path, "DNS 服务器");
  }
  // The conditions of a rule (of a logical rule's members too) name rule sets and inbounds.
  void conditions(const Json& rule, const std::string& path) {
    // Recurses through nested logical rules, extending the path by ".rules[i]" at each level.
    some(member(rule, "rule_set"), rule_sets, path + ".rule_set", "规则集");
    some(member(rule, "inbound"), inbounds, path + ".inbound", "入站");
    if (const Json* inner = member(rule, "rules"); inner && inner->is_array())
      for (std::size_t i = 0; i < inner->size(); ++i) conditions((*inner)[i], path + ".rules[" + std::to_string(i) + "]");
  }
};

}  // namespace

std::vector<std::string> dangling_references(const Json& config) {
  if (!config.is_object()) return {};
  Checker c;
  const Json* outbounds = member(config, "outbounds");
  const Json* endpoints = member(config, "endpoints");
  const Json* dns = member(config, "dns");
  const Json* route = member(config, "route");
  c.outbounds = tags_of(outbounds);
  // Endpoints share one tag namespace with outbounds, so a group may name either; without this
  // merge, references to endpoints would be reported as dangling.
  for (auto& t : tags_of(endpoints)) c.outbounds.insert(t);
  c.servers = tags_of(dns ? member(*dns, "servers") : nullptr);
  c.rule_sets = tags_of(route ? member(*route, "rule_set") : nullptr);
  c.inbounds = tags_of(member(config, "inbounds"));

  // Group members and the outbounds a dialer goes through.
  auto group_members = [&](const Json* list, const char* name) {
    // Runs over both lists with the same checks, as outbounds and endpoints can both carry a
    // detour and a domain resolver.
    if (!list || !list->is_array()) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& o = (*list)[i];
      const std::string at = std::string(name) + "[" + std::to_string(i) + "]";
      c.some(member(o, "outbounds"), c.outbounds, at + ".outbounds", "出站");
      c.one(member(o, "default"), c.outbounds, at + ".default", "出站");
      c.one(member(o, "detour"), c.outbounds, at + ".detour", "出站");
      c.resolver(member(o, "domain_resolver"), at + ".domain_resolver");
    }
  };
  group_members(outbounds, "outbounds");
  group_members(endpoints, "endpoints");

  if (dns && dns->is_object()) {
    if (const Json* servers = member(*dns, "servers"); servers && servers->is_array())
      for (std::size_t i = 0; i < servers->size(); ++i) {
        const std::string at = "dns.servers[" + std::to_string(i) + "]";
        c.one(member((*servers)[i], "detour"), c.outbounds, at + ".detour", "出站");
        c.resolver(member((*servers)[i], "domain_resolver"), at + ".domain_resolver");
      }
    if (const Json* rules = member(*dns, "rules"); rules && rules->is_array())
      for (std::size_t i = 0; i < rules->size(); ++i) {
        const std::string at = "dns.rules[" + std::to_string(i) + "]";
        c.one(member((*rules)[i], "server"), c.servers, at + ".server", "DNS 服务器");
        c.conditions((*rules)[i], at);
      }
    c.one(member(*dns, "final"), c.servers, "dns.final", "DNS 服务器");
  }

  if (route && route->is_object()) {
    if (const Json* rules = member(*route, "rules"); rules && rules->is_array())
      for (std::size_t i = 0; i < rules->size(); ++i) {
        const std::string at = "route.rules[" + std::to_string(i) + "]";
        const Json& rule = (*rules)[i];
        c.one(member(rule, "outbound"), c.outbounds, at + ".outbound", "出站");
        // A "resolve" action names the server it asks.
        if (const Json* action = member(rule, "action"); action && *action == "resolve")
          c.one(member(rule, "server"), c.servers, at + ".server", "DNS 服务器");
        c.conditions(rule, at);
      }
    if (const Json* sets = member(*route, "rule_set"); sets && sets->is_array())
      for (std::size_t i = 0; i < sets->size(); ++i)
        c.one(member((*sets)[i], "download_detour"), c.outbounds,
              "route.rule_set[" + std::to_string(i) + "].download_detour", "出站");
    c.one(member(*route, "final"), c.outbounds, "route.final", "出站");
    c.resolver(member(*route, "default_domain_resolver"), "route.default_domain_resolver");
  }
  // A member of a local object is not moved implicitly on return; without the move the list would
  // be copied.
  return std::move(c.problems);
}

std::string joined_problems(const std::vector<std::string>& problems) {
  std::string out;
  // The separator goes before each line but the first, so one problem gives just its text and an
  // empty list gives an empty text.
  for (std::size_t i = 0; i < problems.size(); ++i) out += (i ? "; " : "") + problems[i];
  return out;
}

}  // namespace zephlin::config

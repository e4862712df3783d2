/*
 * Converts rule sets between their JSON source form and Rule values, in both directions. Reading
 * parses the text, checks the version and decodes each rule, going down through logical rules by
 * recursion; writing follows the same tree back into JSON. Both directions share one table of
 * fields, so an entry added there is read and written alike. Decoding reports a fault by throwing
 * DecodeError with the path of the value, and parse_source_rule_set turns that into an error
 * result.
 */
#include "kernel/rule_json.hpp"

#include <nlohmann/json.hpp>
#include <variant>

namespace zephlin::kernel {

namespace {

// Searched in both directions, so each name and each code may stand here only once; a second entry
// for a code would not be reached when writing.
const std::vector<std::pair<std::string, uint16_t>> kDnsTypes = {
    {"A", 1},       {"NS", 2},       {"CNAME", 5},   {"SOA", 6},     {"PTR", 12},    {"HINFO", 13},
    {"MX", 15},     {"TXT", 16},     {"RP", 17},     {"AFSDB", 18},  {"SIG", 24},    {"KEY", 25},
    {"AAAA", 28},   {"LOC", 29},     {"SRV", 33},    {"NAPTR", 35},  {"KX", 36},     {"CERT", 37},
    {"DNAME", 39},  {"OPT", 41},     {"APL", 42},    {"DS", 43},     {"SSHFP", 44},  {"IPSECKEY", 45},
    {"RRSIG", 46},  {"NSEC", 47},    {"DNSKEY", 48}, {"DHCID", 49},  {"NSEC3", 50},  {"NSEC3PARAM", 51},
    {"TLSA", 52},   {"SMIMEA", 53},  {"HIP", 55},    {"CDS", 59},    {"CDNSKEY", 60}, {"OPENPGPKEY", 61},
    {"CSYNC", 62},  {"ZONEMD", 63},  {"SVCB", 64},   {"HTTPS", 65},  {"SPF", 99},    {"EUI48", 108},
    {"EUI64", 109}, {"TKEY", 249},   {"TSIG", 250},  {"IXFR", 251},  {"AXFR", 252},  {"ANY", 255},
    {"URI", 256},   {"CAA", 257},    {"AVC", 258},   {"AMTRELAY", 260}};

// Accepts one value or an array, and numbers mixed with names: ["A", 28] gives 1 and 28. An absent
// key gives an empty list.
std::vector<uint16_t> read_query_types(ObjReader& o) {
  std::vector<uint16_t> out;
  const OJson* v = o.get("query_type");
  if (!v) return out;
  auto one = [&](const OJson& e, const std::string& p) {
    // The range is checked before the cast, which would otherwise cut 65536 down to 0. A number
    // out of range is no string either, so it ends in fail_type.
    if (e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 65535) {
      out.push_back(static_cast<uint16_t>(e.get<int64_t>()));
    } else if (e.is_string()) {
      auto c = dns_type_code(e.get<std::string>());
      // Names are compared exactly, so "aaaa" is refused where "AAAA" is taken.
      if (!c) throw DecodeError(p + ": unknown DNS query type: " + e.get<std::string>());
      out.push_back(*c);
    } else {
      fail_type(p, e, "DNSQueryType");
    }
  };
  if (v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) one((*v)[i], index_path(o.sub("query_type"), i));
  } else {
    one(*v, o.sub("query_type"));
  }
  return out;
}

// The headless items that are lists or flags, in the files' order; query_type comes before them and
// the interface addresses after.
using Texts = std::vector<std::string> Rule::*;
using Ports = std::vector<uint16_t> Rule::*;
using Flag = bool Rule::*;
// Ties a JSON key to the member of Rule that stores it. The alternative held by the variant also
// selects how the value is read and written, so the table needs no separate type column.
struct HeadlessField {
  const char* key;
  std::variant<Texts, Ports, Flag> member;
};
const HeadlessField kHeadlessFields[] = {
    {"network", &Rule::network},
    {"domain", &Rule::domain},
    {"domain_suffix", &Rule::domain_suffix},
    {"domain_keyword", &Rule::domain_keyword},
    {"domain_regex", &Rule::domain_regex},
    {"source_ip_cidr", &Rule::source_ip_cidr},
    {"ip_cidr", &Rule::ip_cidr},
    {"source_port", &Rule::source_port},
    {"source_port_range", &Rule::source_port_range},
    {"port", &Rule::port},
    {"port_range", &Rule::port_range},
    {"process_name", &Rule::process_name},
    {"process_path", &Rule::process_path},
    {"process_path_regex", &Rule::process_path_regex},
    {"package_name", &Rule::package_name},
    {"network_type", &Rule::network_type},
    {"network_is_expensive", &Rule::network_is_expensive},
    {"network_is_constrained", &Rule::network_is_constrained},
    {"wifi_ssid", &Rule::wifi_ssid},
    {"wifi_bssid", &Rule::wifi_bssid},
};

// Leaves out an empty list and writes a single entry without brackets: ports {443} become 443,
// while {80, 443} become [80, 443].
template <class T>
void put_list(OJson& o, const char* key, const std::vector<T>& v) {
  if (v.empty()) return;
  if (v.size() == 1)
    o[key] = v[0];
  else
    o[key] = v;
}

std::string html_escape_json(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9 in UTF-8; with the loop's own step,
      // i moves past all three.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += c;
  }
  return out;
}

}  // namespace

std::optional<uint16_t> dns_type_code(std::string_view name) {
  for (auto& [n, c] : kDnsTypes)
    if (n == name) return c;
  return std::nullopt;
}

// A code without a name comes back as decimal text, 300 as "300"; encode_headless_rule relies on
// this to tell the two cases apart.
std::string dns_type_name(uint16_t code) {
  for (auto& [n, c] : kDnsTypes)
    if (c == code) return n;
  return std::to_string(code);
}

void read_headless_items(ObjReader& o, Rule& r) {
  r.query_type = read_query_types(o);
  for (const auto& f : kHeadlessFields) {
    // After the two tests only Flag can be left in the variant, so the plain std::get does not
    // throw.
    if (auto texts = std::get_if<Texts>(&f.member)) r.*(*texts) = o.str_list(f.key);
    else if (auto ports = std::get_if<Ports>(&f.member)) r.*(*ports) = o.u16_list(f.key);
    else r.*std::get<Flag>(f.member) = o.boolean(f.key);
  }
  if (const OJson* nia = o.get("network_interface_address")) {
    if (!nia->is_object()) fail_type(o.sub("network_interface_address"), *nia, "map");
    // The inner reader carries the longer path, so that an error in one interface's list names its
    // place.
    ObjReader inner(*nia, o.sub("network_interface_address"));
    for (auto it = nia->begin(); it != nia->end(); ++it) r.network_interface_address.push_back({it.key(), inner.str_list(it.key())});
  }
  r.default_interface_address = o.str_list("default_interface_address");
  r.invert = o.boolean("invert");
}

// A missing or empty type means a default rule. A logical rule reads only its mode, its sub-rules
// and invert; the mode must be given, as an empty one is refused like an unknown one.
Rule decode_headless_rule(const OJson& j, const std::string& path) {
  ObjReader o(j, path);
  std::string type = o.str_or("type", "");
  Rule r;
  if (type.empty() || type == "default") {
    read_headless_items(o, r);
  } else if (type == "logical") {
    r.logical = true;
    std::string mode = o.str_or("mode", "");
    if (mode == "and")
      r.mode_and = true;
    else if (mode == "or")
      r.mode_and = false;
    else
      throw DecodeError(o.sub("mode") + ": unknown logical mode: " + mode);
    auto subs = o.list("rules");
    for (size_t i = 0; i < subs.size(); ++i) r.rules.push_back(decode_headless_rule(*subs[i], index_path(o.sub("rules"), i)));
    r.invert = o.boolean("invert");
  } else {
    throw DecodeError(o.sub("type") + ": unknown rule type: " + type);
  }
  o.finish();
  return r;
}

util::Result<RuleSetContent> parse_source_rule_set(std::string_view text) {
  if (auto why = refuse_json_text(text)) return util::err(*why);
  OJson j;
  try {
    // The last two arguments turn on exceptions, which the handlers below need, and let the text
    // contain comments.
    j = OJson::parse(text, nullptr, true, true);
  } catch (const OJson::parse_error& e) {
    // The library counts bytes from 1, so one is taken off to get an offset; the check for 0 keeps
    // the unsigned value from wrapping.
    auto [row, col] = row_column(text, e.byte > 0 ? e.byte - 1 : 0);
    return util::err(std::string(e.what()) + ": row " + std::to_string(row) + ", column " + std::to_string(col));
  } catch (const OJson::exception& e) {
    // Other library errors have no byte position to report. This handler must follow the one for
    // parse_error, which derives from the same base and would be caught here first.
    return util::err(e.what());
  }
  try {
    ObjReader o(j, "");
    RuleSetContent c;
    auto v = o.integer("version", 0, 255, "uint8");
    // An absent version and version 0 are reported alike.
    if (!v || *v == 0) return util::err("missing rule-set version");
    if (*v > kSrsMaxVersion) return util::err("unknown rule-set version: " + std::to_string(*v));
    c.version = static_cast<uint8_t>(*v);
    auto rules = o.list("rules");
    for (size_t i = 0; i < rules.size(); ++i) c.rules.push_back(decode_headless_rule(*rules[i], index_path("rules", i)));
    o.finish();
    return c;
  } catch (const DecodeError& e) {
    return util::err(e.what());
  }
}

// Writes only what differs from the defaults: flags when true, lists when filled. A default rule
// gets no type key, which decode_headless_rule reads back as default. A logical rule returns
// early, so items set on it directly are not written.
OJson encode_headless_rule(const Rule& r) {
  OJson o = OJson::object();
  if (r.logical) {
    o["type"] = "logical";
    o["mode"] = r.mode_and ? "and" : "or";
    OJson subs = OJson::array();
    for (auto& s : r.rules) subs.push_back(encode_headless_rule(s));
    o["rules"] = subs;
    if (r.invert) o["invert"] = true;
    return o;
  }
  if (!r.query_type.empty()) {
    OJson q = OJson::array();
    for (auto t : r.query_type) {
      std::string n = dns_type_name(t);
      // Text equal to the decimal code means the type has no name here, so it is written as a
      // number: 28 becomes "AAAA", 300 stays 300.
      if (n == std::to_string(t))
        q.push_back(t);
      else
        q.push_back(n);
    }
    o["query_type"] = q.size() == 1 ? q[0] : q;
  }
  for (const auto& f : kHeadlessFields) {
    if (auto texts = std::get_if<Texts>(&f.member)) put_list(o, f.key, r.*(*texts));
    else if (auto ports = std::get_if<Ports>(&f.member)) put_list(o, f.key, r.*(*ports));
    else if (r.*std::get<Flag>(f.member)) o[f.key] = true;
  }
  if (!r.network_interface_address.empty()) {
    OJson m = OJson::object();
    // An interface whose address list is empty is dropped, since put_list then adds no key.
    for (auto& [k, v] : r.network_interface_address) put_list(m, k.c_str(), v);
    o["network_interface_address"] = m;
  }
  put_list(o, "default_interface_address", r.default_interface_address);
  if (r.invert) o["invert"] = true;
  return o;
}

std::string render_source_rule_set(const RuleSetContent& c) {
  OJson o = OJson::object();
  o["version"] = c.version;
  if (!c.rules.empty()) {
    OJson rules = OJson::array();
    for (auto& r : c.rules) rules.push_back(encode_headless_rule(r));
    o["rules"] = rules;
  }
  // Indents by two spaces and keeps non-ASCII characters as UTF-8, which is the form the escaping
  // step looks for. Invalid UTF-8 is replaced instead of making dump throw.
  return html_escape_json(o.dump(2, ' ', false, OJson::error_handler_t::replace)) + "\n";
}

}  // namespace zephlin::kernel

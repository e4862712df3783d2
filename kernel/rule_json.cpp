#include "kernel/rule_json.hpp"

#include <nlohmann/json.hpp>

namespace zephlin::kernel {

namespace {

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

std::vector<uint16_t> read_query_types(ObjReader& o) {
  std::vector<uint16_t> out;
  const OJson* v = o.get("query_type");
  if (!v) return out;
  auto one = [&](const OJson& e, const std::string& p) {
    if (e.is_number_integer() && e.get<int64_t>() >= 0 && e.get<int64_t>() <= 65535) {
      out.push_back(static_cast<uint16_t>(e.get<int64_t>()));
    } else if (e.is_string()) {
      auto c = dns_type_code(e.get<std::string>());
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

std::string dns_type_name(uint16_t code) {
  for (auto& [n, c] : kDnsTypes)
    if (c == code) return n;
  return std::to_string(code);
}

void read_headless_items(ObjReader& o, Rule& r) {
  r.query_type = read_query_types(o);
  r.network = o.str_list("network");
  r.domain = o.str_list("domain");
  r.domain_suffix = o.str_list("domain_suffix");
  r.domain_keyword = o.str_list("domain_keyword");
  r.domain_regex = o.str_list("domain_regex");
  r.source_ip_cidr = o.str_list("source_ip_cidr");
  r.ip_cidr = o.str_list("ip_cidr");
  r.source_port = o.u16_list("source_port");
  r.source_port_range = o.str_list("source_port_range");
  r.port = o.u16_list("port");
  r.port_range = o.str_list("port_range");
  r.process_name = o.str_list("process_name");
  r.process_path = o.str_list("process_path");
  r.process_path_regex = o.str_list("process_path_regex");
  r.package_name = o.str_list("package_name");
  r.network_type = o.str_list("network_type");
  r.network_is_expensive = o.boolean("network_is_expensive");
  r.network_is_constrained = o.boolean("network_is_constrained");
  r.wifi_ssid = o.str_list("wifi_ssid");
  r.wifi_bssid = o.str_list("wifi_bssid");
  if (const OJson* nia = o.get("network_interface_address")) {
    if (!nia->is_object()) fail_type(o.sub("network_interface_address"), *nia, "map");
    ObjReader inner(*nia, o.sub("network_interface_address"));
    for (auto it = nia->begin(); it != nia->end(); ++it) r.network_interface_address.push_back({it.key(), inner.str_list(it.key())});
  }
  r.default_interface_address = o.str_list("default_interface_address");
  r.invert = o.boolean("invert");
}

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
    j = OJson::parse(text, nullptr, true, true);
  } catch (const OJson::parse_error& e) {
    auto [row, col] = row_column(text, e.byte > 0 ? e.byte - 1 : 0);
    return util::err(std::string(e.what()) + ": row " + std::to_string(row) + ", column " + std::to_string(col));
  } catch (const OJson::exception& e) {
    return util::err(e.what());
  }
  try {
    ObjReader o(j, "");
    RuleSetContent c;
    auto v = o.integer("version", 0, 255, "uint8");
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
      if (n == std::to_string(t))
        q.push_back(t);
      else
        q.push_back(n);
    }
    o["query_type"] = q.size() == 1 ? q[0] : q;
  }
  put_list(o, "network", r.network);
  put_list(o, "domain", r.domain);
  put_list(o, "domain_suffix", r.domain_suffix);
  put_list(o, "domain_keyword", r.domain_keyword);
  put_list(o, "domain_regex", r.domain_regex);
  put_list(o, "source_ip_cidr", r.source_ip_cidr);
  put_list(o, "ip_cidr", r.ip_cidr);
  put_list(o, "source_port", r.source_port);
  put_list(o, "source_port_range", r.source_port_range);
  put_list(o, "port", r.port);
  put_list(o, "port_range", r.port_range);
  put_list(o, "process_name", r.process_name);
  put_list(o, "process_path", r.process_path);
  put_list(o, "process_path_regex", r.process_path_regex);
  put_list(o, "package_name", r.package_name);
  put_list(o, "network_type", r.network_type);
  if (r.network_is_expensive) o["network_is_expensive"] = true;
  if (r.network_is_constrained) o["network_is_constrained"] = true;
  put_list(o, "wifi_ssid", r.wifi_ssid);
  put_list(o, "wifi_bssid", r.wifi_bssid);
  if (!r.network_interface_address.empty()) {
    OJson m = OJson::object();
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
  return html_escape_json(o.dump(2, ' ', false, OJson::error_handler_t::replace)) + "\n";
}

}  // namespace zephlin::kernel

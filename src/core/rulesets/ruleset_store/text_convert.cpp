/*
 * Sorts the lines of a rule-set text into one list per matcher and writes the lists out as JSON,
 * and also checks and counts such text. The conversion first looks for a "payload:" head, which
 * decides whether each line is read as a plain entry or as a "TYPE,value" rule. The lists hold
 * views, not copies, so the text they point into must stay alive and unchanged until
 * write_document has returned. The converter, the checker and the line counters share one line
 * splitter and therefore agree on what a line is.
 */
#include "core/rulesets/ruleset_store/text_convert.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/text/json_string.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::ruleset_store {
namespace {

using util::text::trim;

// The lists in the sorted order of their keys, which is the order they are written in.
enum List {
  // The enumerators index Lists, kKeys and kRuleOf alike, so a new list needs the same position in
  // all three, and kLists must stay last to give their size.
  domain, domain_keyword, domain_regex, domain_suffix, ip_cidr, port, port_range, process_name, process_path,
  source_ip_cidr, source_port, source_port_range, kLists
};
constexpr std::array<std::string_view, kLists> kKeys = {
    "domain", "domain_keyword", "domain_regex", "domain_suffix", "ip_cidr", "port", "port_range", "process_name",
    "process_path", "source_ip_cidr", "source_port", "source_port_range"};
// The kernel ANDs the groups of one rule (only the destination matchers, the ports and the source
// ports are each ORed among themselves), so every group becomes a rule of its own.
constexpr std::array<int, kLists> kRuleOf = {0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 5};
// One more than the highest number in kRuleOf. The writer loops below this bound, so a list with a
// higher number would never be written.
constexpr int kRules = 6;
// These two lists are written as bare JSON numbers, the others as strings.
bool numeric(int list) { return list == port || list == source_port; }

using Lists = std::array<std::vector<std::string_view>, kLists>;

// Calls f for each line: split at line feeds, a carriage return before the feed dropped, no empty line
// after a final feed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Empty lines in the middle are passed on too: "a\r\n\nb" gives "a", "" and "b".
  // text_ruleset_problem relies on this for its line numbers.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    // The last line has no feed, so a carriage return at its end stays; the callers trim it away.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool is_ip_literal(std::string_view s) {
  char buf[64];
  // inet_pton needs a terminating zero, which a view does not have, hence the copy. The size check
  // leaves room for that zero, and the longest IPv6 text is well under 64 characters.
  if (s.empty() || s.size() >= sizeof buf) return false;
  s.copy(buf, s.size());
  buf[s.size()] = '\0';
  unsigned char out[16];
  return inet_pton(AF_INET, buf, out) == 1 || inet_pton(AF_INET6, buf, out) == 1;
}

std::string_view strip_all(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The order of the steps matters: the list dash goes first, then the quotes behind it. The line -
// '+.example.com' ends up as the suffix ".example.com".
void read_payload_line(std::string_view line, Lists& out) {
  line = trim(line);
  if (line.empty() || line.front() == '#' || line.starts_with("payload")) return;
  if (line.front() == '-') line = trim(line.substr(1));
  line = trim(strip_all(strip_all(line, '\''), '"'));
  if (line.empty()) return;
  if (line.front() == '+') {
    // Only the plus is cut off; the dot after it stays part of the suffix.
    out[domain_suffix].push_back(line.substr(1));
    return;
  }
  const bool slash = line.find('/') != std::string_view::npos;
  if (!slash) {
    out[domain_suffix].push_back(line);
    return;
  }
  // A range whose address holds dots is IPv4 (or IPv4 inside IPv6); anything else with a slash
  // and a dot is no address range and is kept as a suffix.
  const bool dot = line.find('.') != std::string_view::npos;
  if (!dot || is_ip_literal(line.substr(0, line.find('/')))) out[ip_cidr].push_back(line);
  else out[domain_suffix].push_back(line);
}

// Upper-cases ASCII in place and says whether the text was all ASCII.
bool ascii_upper(std::string_view in, std::string& out) {
  out.assign(in);
  for (char& c : out) {
    // Stops at the first non-ASCII byte and leaves out half converted. read_rule_line then
    // overwrites it with the full Unicode upper-casing.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return true;
}

// "443" as the port list's number, "1000-2000" (or "1000:2000") as the range list's text.
void add_port(std::string_view v, int number_list, int range_list, Lists& out) {
  auto digits = [](std::string_view d) {
    // The length and digit checks come before stoul, which would throw on empty, non-numeric or
    // overlong text. "70000" passes them and fails the range check instead.
    if (d.empty() || d.size() > 5 || d.find_first_not_of("0123456789") != std::string_view::npos) return false;
    unsigned long n = std::stoul(std::string(d));
    return n <= 65535;
  };
  const auto sep = v.find_first_of("-:");
  if (sep == std::string_view::npos) {
    if (digits(v)) out[static_cast<std::size_t>(number_list)].push_back(v);
    return;
  }
  // The split is at the first separator, so in "1-2-3" the second half is "2-3", which is no
  // number, and the value is dropped.
  std::string_view a = trim(v.substr(0, sep)), b = trim(v.substr(sep + 1));
  if (digits(a) && digits(b)) out[static_cast<std::size_t>(range_list)].push_back(v);
}

// Expects the type in upper case. A type without a list gives -1, and its line is left out of the
// result.
int list_of_type(std::string_view type) {
  if (type == "DOMAIN") return domain;
  if (type == "DOMAIN-SUFFIX") return domain_suffix;
  if (type == "DOMAIN-KEYWORD") return domain_keyword;
  if (type == "DOMAIN-REGEX") return domain_regex;
  if (type == "IP-CIDR" || type == "IP-CIDR6") return ip_cidr;
  if (type == "PROCESS-NAME") return process_name;
  if (type == "PROCESS-PATH") return process_path;
  if (type == "SRC-IP-CIDR") return source_ip_cidr;
  if (type == "DST-PORT") return port;
  if (type == "SRC-PORT") return source_port;
  return -1;
}

void read_rule_line(std::string_view line, Lists& out, std::string& scratch) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return;
  std::size_t comma = line.find(',');
  // A bare line is a domain (or an address range), as in the domain lists.
  if (comma == std::string_view::npos) return read_payload_line(line, out);
  std::string_view type = trim(line.substr(0, comma));
  // The common ASCII case reuses the caller's scratch buffer from line to line.
  if (!ascii_upper(type, scratch)) scratch = util::text::to_upper(type);
  int list = list_of_type(scratch);
  if (list < 0) return;
  std::string_view value = trim(line.substr(comma + 1));
  // A pattern may hold commas ("^a{1,3}$"): the rest of the line is the pattern.
  if (std::size_t next = value.find(','); next != std::string_view::npos && list != domain_regex)
    value = trim(value.substr(0, next));
  if (list == port) return add_port(value, port, port_range, out);
  if (list == source_port) return add_port(value, source_port, source_port_range, out);
  out[static_cast<std::size_t>(list)].push_back(value);
}

// A type word of a "TYPE,value" rule: letters, digits and "-", a letter first.
bool type_word(std::string_view t) {
  if (t.empty() || !((t.front() >= 'A' && t.front() <= 'Z') || (t.front() >= 'a' && t.front() <= 'z'))) return false;
  // An underscore is accepted as well.
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// An entry of a list: one word without spaces or control characters.
bool entry_word(std::string_view v) {
  // The unsigned comparison lets bytes from 0x80 up pass, so names in UTF-8 count as words.
  return !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string write_document(const Lists& lists) {
  // An estimate for reserve only; a low figure costs a reallocation, not correctness.
  std::size_t size = 64;
  for (const auto& l : lists)
    for (auto v : l) size += v.size() + 12;
  std::string out;
  out.reserve(size);
  out += "{\n  \"rules\": [";
  bool any_rule = false;
  // One domain "a.com" and one port "443" give two rule objects, the first with "domain" and the
  // second with "port".
  for (int r = 0; r < kRules; ++r) {
    bool any = false;
    for (std::size_t k = 0; k < kLists; ++k) {
      if (kRuleOf[k] != r || lists[k].empty()) continue;
      // The brace opens only at the first filled list of a rule, so a rule without entries leaves
      // no trace. any_rule still tells here whether an earlier rule needs a comma after it.
      if (!any) out += any_rule ? ",\n    {" : "\n    {";
      out += any ? ",\n      \"" : "\n      \"";
      any = any_rule = true;
      out += kKeys[k];
      out += "\": [";
      bool first = true;
      for (auto v : lists[k]) {
        out += first ? "\n        " : ",\n        ";
        first = false;
        if (numeric(static_cast<int>(k))) {
          // Going through a number drops leading zeros, which JSON does not allow: "0443" becomes
          // 443. add_port let only digits in, so stoul cannot throw.
          out += std::to_string(std::stoul(std::string(v)));
        } else if (k == port_range || k == source_port_range) {
          // Both spellings come out with a colon: "1000-2000" is written as "1000:2000".
          std::string range(v);
          std::replace(range.begin(), range.end(), '-', ':');
          util::text::append_json_string(out, range);
        } else {
          util::text::append_json_string(out, v);
        }
      }
      out += "\n      ]";
    }
    if (any) out += "\n    }";
  }
  out += any_rule ? "\n  ],\n  \"version\": 1\n}" : "\n    {}\n  ],\n  \"version\": 1\n}";
  return out;
}

}  // namespace

std::string convert_text_ruleset(std::string_view input) {
  // Declared outside the block because input, and later every view in the lists, may point into
  // it.
  std::string repaired;
  if (!util::text::is_valid_utf8(input)) {
    repaired = util::text::utf8_lossy(input);
    input = repaired;
  }
  // The whole text is searched before any line is read, so the head sets the mode for the lines
  // above it too.
  bool payload = false;
  for_each_line(input, [&](std::string_view line) {
    if (!payload && trim(line).starts_with("payload:")) payload = true;
  });
  Lists lists;
  std::string scratch;
  if (payload) for_each_line(input, [&](std::string_view line) { read_payload_line(line, lists); });
  else for_each_line(input, [&](std::string_view line) { read_rule_line(line, lists, scratch); });
  return write_document(lists);
}

}  // namespace zephlin::ruleset_store

namespace zephlin::ruleset_store {

// An array under "rules" is not searched further: {"a": {"rules": [1, 2]}, "b": [{"rules": [3]}]}
// gives 2 + 1 = 3.
std::uint64_t count_rules_in_json(const util::Json& value) {
  if (value.is_object()) {
    if (auto it = value.find("rules"); it != value.end() && it->is_array()) return it->size();
    std::uint64_t n = 0;
    for (const auto& m : value) n += count_rules_in_json(m);
    return n;
  }
  if (value.is_array()) {
    std::uint64_t n = 0;
    for (const auto& e : value) n += count_rules_in_json(e);
    return n;
  }
  return 0;
}

std::uint64_t count_non_blank_lines(std::string_view text) {
  std::uint64_t n = 0;
  for_each_line(text, [&](std::string_view line) {
    if (!util::text::trim(line).empty()) ++n;
  });
  return n;
}

std::uint64_t count_rule_lines(std::string_view text) {
  std::uint64_t n = 0;
  for_each_line(text, [&](std::string_view line) {
    std::string_view t = util::text::trim(line);
    if (!t.empty() && t.front() != '#') ++n;
  });
  return n;
}

}  // namespace zephlin::ruleset_store

namespace zephlin::ruleset_store {

std::optional<std::string> text_ruleset_problem(std::string_view text) {
  std::optional<std::string> problem;
  std::size_t number = 0;
  for_each_line(text, [&](std::string_view raw) {
    // Counted before any early return, so blank lines and comments are included and the number
    // matches what an editor shows.
    ++number;
    // The splitter cannot be stopped from inside, so the lines after the first problem are passed
    // over.
    if (problem) return;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line == "payload:") return;
    if (line.front() == '-') line = trim(line.substr(1));
    line = trim(strip_all(strip_all(line, '\''), '"'));
    bool ok = false;
    if (const std::size_t comma = line.find(','); comma != std::string_view::npos) {
      const std::string_view value = trim(line.substr(comma + 1));
      // A value may hold spaces, as file paths do, while a bare entry may not. Control characters
      // are refused in both.
      ok = type_word(trim(line.substr(0, comma))) && !value.empty() &&
           std::none_of(value.begin(), value.end(), [](char c) {
             const auto u = static_cast<unsigned char>(c);
             return u < 0x20 || u == 0x7f;
           });
    } else {
      ok = entry_word(line);
    }
    if (ok) return;
    problem = "第 " + std::to_string(number) + " 行不是规则: ";
    // The cut at 80 bytes can fall inside a multi-byte character, so the repair comes after it.
    util::text::append_json_string(*problem, util::text::utf8_lossy(raw.substr(0, 80)));
  });
  return problem;
}

}  // namespace zephlin::ruleset_store

#include "core/rules/rules/simulate.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <atomic>
#include <cstring>
#include <iostream>
#include <system_error>
#include <unordered_map>

#include "core/rulesets/ruleset_store/text_convert.hpp"
#include "util/text/ascii.hpp"
#include "platform/process_runner.hpp"
#include "util/file_name.hpp"
#include "util/store_file.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"
#include "platform/os_calls.hpp"

namespace zephlin::rules {
namespace fs = std::filesystem;
using util::Json;

struct SimulationCache {
  // Rule-set documents by source ("path:" + file for configuration sets, "id:" + id for stored ones).
  std::unordered_map<std::string, std::shared_ptr<const Json>> documents;
  // Keyed by the pattern text. Patterns that failed to compile are kept as well, so they are not
  // tried again for every target.
  std::unordered_map<std::string, std::shared_ptr<RE2>> regexes;
};

// Defined here because make_shared needs the complete SimulationCache.
SimulationContext::SimulationContext() : cache(std::make_shared<SimulationCache>()) {}
SimulationContext::~SimulationContext() = default;
// A context that has been moved from has no cache left and must not be used for matching until it
// is assigned again.
SimulationContext::SimulationContext(SimulationContext&&) noexcept = default;
SimulationContext& SimulationContext::operator=(SimulationContext&&) noexcept = default;

namespace {

// The address is in network byte order; IPv4 uses the first 4 bytes and leaves the others zero.
struct Ip {
  bool v4 = true;
  std::array<unsigned char, 16> b{};
};

std::optional<Ip> parse_ip(const std::string& s) {
  Ip ip;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) return ip;
    return std::nullopt;
  }
  ip.v4 = false;
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

// The caller must keep bits within the length of the address, 128 at most.
bool same_prefix(const Ip& a, const Ip& b, unsigned bits) {
  unsigned full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.b.data(), b.b.data(), full) != 0) return false;
  // Besides saving work, this return keeps the index in range: with 128 bits, full is 16, one past
  // the array.
  if (rest == 0) return true;
  // For a /20, full is 2 and rest is 4, so the mask is 0xf0 and the upper half of the third byte
  // is compared.
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.b[full] & mask) == (b.b[full] & mask);
}

// The limit of 255 only guards the narrowing; the caller checks the limit of the address family.
std::optional<unsigned> prefix_bits(std::string_view s) {
  const auto n = util::text::parse_u64(s);
  if (!n || *n > 255) return std::nullopt;
  return static_cast<unsigned>(*n);
}

// A CIDR element against an address; a bare address is its own full-length prefix, as the kernel
// reads it.
bool cidr_contains(const std::string& element, const Ip& target) {
  const auto slash = element.find('/');
  const std::string addr = element.substr(0, slash);
  auto net = parse_ip(addr);
  // Addresses of different families never match, whatever the prefix length.
  if (!net || net->v4 != target.v4) return false;
  const unsigned max = target.v4 ? 32 : 128;
  unsigned bits = max;
  if (slash != std::string::npos) {
    auto p = prefix_bits(std::string_view(element).substr(slash + 1));
    if (!p || *p > max) return false;
    bits = *p;
  }
  return same_prefix(*net, target, bits);
}

std::string lower(std::string_view s) {
  // Plain ASCII, the usual case for host names, is lowered in place; one byte above 0x7f sends the
  // whole string to the Unicode function.
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (!ascii) return util::text::to_lower(s);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The kernel's suffix: "a.com" catches a.com and its subdomains, ".a.com" only subdomains.
bool suffix_matches(const std::string& value, const std::string& target) {
  if (value.empty()) return false;
  if (value.front() == '.') {
    // Repeated leading dots shrink to one, so "..a.com" acts as ".a.com"; dots alone match
    // nothing.
    std::string_view v(value);
    while (v.size() > 1 && v[1] == '.') v.remove_prefix(1);
    if (v.size() <= 1) return false;
    return target.size() > v.size() && target.ends_with(v);
  }
  if (target == value) return true;
  // The character before the suffix must be a dot: "b.a.com" matches "a.com", but "xa.com" does
  // not.
  return target.size() > value.size() && target.ends_with(value) && target[target.size() - value.size() - 1] == '.';
}

// A broken list ends the rule without a match, while no_match lets the next list have its turn.
enum class ListResult { no_match, match, broken };

// Walks a list matcher; `hit` sees each string element. A non-string element breaks the whole rule.
template <class Hit>
ListResult walk_list(const Json& rule, const char* key, Hit&& hit, std::string& reason, const char* label) {
  auto it = rule.find(key);
  if (it == rule.end()) return ListResult::no_match;
  // The kernel reads a single string as a list of one; its decompiler writes one-entry lists so.
  if (it->is_string()) {
    const std::string& v = it->get_ref<const std::string&>();
    if (!hit(v)) return ListResult::no_match;
    reason = std::string(label) + v;
    return ListResult::match;
  }
  // A value that is neither a string nor an array is treated as an absent list.
  if (!it->is_array()) return ListResult::no_match;
  // The walk stops at the first hit, so a non-string element behind it no longer breaks the rule.
  for (const Json& e : *it) {
    if (!e.is_string()) return ListResult::broken;
    const std::string& v = e.get_ref<const std::string&>();
    if (hit(v)) {
      reason = std::string(label) + v;
      return ListResult::match;
    }
  }
  return ListResult::no_match;
}

// Returns null for a pattern that RE2 rejects. The cache owns the compiled object, so the pointer
// must not outlive it.
const RE2* compiled(SimulationContext& ctx, const std::string& pattern) {
  auto& slot = ctx.cache->regexes[pattern];
  if (!slot) {
    RE2::Options opt;
    // RE2 would otherwise log each bad pattern itself.
    opt.set_log_errors(false);
    slot = std::make_shared<RE2>(pattern, opt);
  }
  return slot->ok() ? slot.get() : nullptr;
}

void note(const SimulationContext& ctx, const std::string& line) {
  if (ctx.note) ctx.note(line);
  else std::cerr << line << '\n';
}

// An empty "rules" array counts as no rules, so the search moves on to the next source.
bool has_rules(const Json& doc) {
  auto it = doc.find("rules");
  return doc.is_object() && it != doc.end() && it->is_array() && !it->empty();
}

// The rules of a set are alternatives: the first that matches supplies the reason.
std::optional<std::string> match_document(const Json& doc, std::string_view target, SimulationContext& ctx) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("rules");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  for (const Json& r : *it)
    if (auto reason = match_route_rule(r, target, ctx)) return reason;
  return std::nullopt;
}

// A missing file, a directory and a failed read all look the same to the caller.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto bytes = platform::read_file(path, nullptr);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::pair<fs::file_time_type, std::uintmax_t>> file_stamp(const fs::path& p) {
  std::error_code ec1, ec2;
  auto t = fs::last_write_time(p, ec1);
  auto n = fs::file_size(p, ec2);
  if (ec1 || ec2) return std::nullopt;
  return std::make_pair(t, n);
}

// Device, inode, size and modification time of a file; empty when it cannot be read.
std::string source_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Compiled sets start with these three bytes; anything else is handled as text.
bool is_binary(const std::string& bytes) { return bytes.size() >= 3 && bytes.compare(0, 3, "SRS") == 0; }

// The document is shared with the cache, so growth of the map does not move it while a caller
// walks its rules.
std::shared_ptr<const Json> remember(SimulationContext& ctx, const std::string& key, Json doc) {
  auto p = std::make_shared<const Json>(std::move(doc));
  ctx.cache->documents[key] = p;
  return p;
}

std::optional<Json> usable(std::optional<Json> doc) {
  if (doc && has_rules(*doc)) return doc;
  return std::nullopt;
}

// Step 1: the file the configuration names for the tag. Nothing means "try the stored set".
std::shared_ptr<const Json> configuration_document(const std::string& tag, SimulationContext& ctx) {
  auto path_it = ctx.local_paths.find(tag);
  if (path_it == ctx.local_paths.end()) return nullptr;
  // Keyed by file and not by tag, so two tags that name the same file share one document.
  const std::string key = "path:" + path_it->second;
  // A cached document is returned without another look at the file; a changed file is seen only
  // with a new cache.
  if (auto it = ctx.cache->documents.find(key); it != ctx.cache->documents.end()) return it->second;
  auto bytes = read_bytes(path_it->second);
  if (!bytes) return nullptr;
  std::optional<Json> doc;
  if (is_binary(*bytes)) {
    // The tag becomes part of a file name below, so one that is not a plain name component is
    // refused.
    if (!ctx.kernel || !util::is_safe_file_component(tag)) return nullptr;
    const fs::path out = ctx.data_dir / "rulesets" / ("sim-" + tag + ".json");
    // The copy is reused while the file it came from is the same file: every rewrite of a set's file
    // (temporary and rename) gives it a new inode.
    const fs::path stamp_file = out.string() + ".src";
    const std::string stamp = source_stamp(path_it->second);
    // A missing stamp file gives an empty optional, which never equals the stamp, so the copy is
    // made anew.
    if (!stamp.empty() && read_bytes(stamp_file) == stamp) doc = usable(read_json_file(out));
    if (!doc) {
      std::error_code ec;
      fs::remove(stamp_file, ec);
      if (!decompile_rule_set(ctx, path_it->second, out).ok()) return nullptr;
      doc = read_json_file(out);
      // Without its stamp the copy is only made again next time: the notice says why.
      if (doc && !stamp.empty() && source_stamp(path_it->second) == stamp)
        if (auto w = util::store_file::write(stamp_file, stamp); !w.ok())
          note(ctx, "rule set copy " + tag + " not marked for reuse: " + w.error());
    }
  } else {
    auto parsed = util::parse_json(*bytes);
    if (parsed.ok()) doc = std::move(*parsed);
  }
  // Failures are not remembered, and the null result sends match_rule_set on to the stored set.
  if (!doc || !has_rules(*doc)) return nullptr;
  return remember(ctx, key, std::move(*doc));
}


// Steps 3.1 to 3.3 for one stored set. `final_miss` is set when the text cache could not be
// converted, which ends the search without a re-download.
std::optional<Json> stored_document_pass(const RuleSetEntry& set, SimulationContext& ctx, bool& final_miss) {
  // The caller has already checked the id, which goes into each file name below.
  const fs::path dir = ctx.data_dir / "rulesets";
  const fs::path sim = dir / (set.id + ".sim.json");
  if (auto d = usable(read_json_file(sim))) return d;
  if (auto d = usable(read_json_file(dir / (set.id + ".source.json")))) return d;
  auto bytes = read_bytes(dir / (set.id + ".txt"));
  if (!bytes) return std::nullopt;
  if (!is_binary(*bytes)) {
    // Invalid UTF-8 is replaced and does not end the conversion. The result is not tested for
    // rules, so a list without any counts as found and simply matches nothing.
    auto parsed = util::parse_json(ruleset_store::convert_text_ruleset(util::text::utf8_lossy(*bytes)));
    if (!parsed.ok()) {
      final_miss = true;
      return std::nullopt;
    }
    return std::move(*parsed);
  }
  // A binary cache cannot be read without the kernel. This is not final, so the caller may still
  // download again.
  if (!ctx.kernel) return std::nullopt;
  const fs::path txt = dir / (set.id + ".txt");
  const auto stamp = file_stamp(txt);
  if (auto done = decompile_rule_set(ctx, txt, sim); !done.ok()) {
    if (!done.error().empty()) note(ctx, "[simulate_match] sing-box decompile failed: " + done.error());
    return std::nullopt;
  }
  // The cache was rewritten meanwhile (the store then removed the copy): this copy is of the old file.
  if (file_stamp(txt) != stamp) {
    std::error_code ec;
    fs::remove(sim, ec);
    return std::nullopt;
  }
  return read_json_file(sim);
}

}  // namespace

std::map<std::string, std::string> local_rule_set_paths(const Json* route_rule_sets) {
  std::map<std::string, std::string> out;
  if (!route_rule_sets || !route_rule_sets->is_array()) return out;
  for (const Json& rs : *route_rule_sets) {
    if (!rs.is_object()) continue;
    auto type = rs.find("type"), tag = rs.find("tag"), path = rs.find("path");
    // Sets of other types are skipped. If two local sets share a tag, the later one wins.
    if (type == rs.end() || *type != "local") continue;
    if (tag == rs.end() || !tag->is_string() || path == rs.end() || !path->is_string()) continue;
    out[tag->get<std::string>()] = path->get<std::string>();
  }
  return out;
}

std::string normalise_target(std::string_view target) { return lower(util::text::trim(target)); }

namespace {
// Whether every matcher of the rule is one the simulation reads: only then does the opposite of its
// answer say what an inverted rule does.
bool fully_read(const Json& rule) {
  // Keys that match_as_written evaluates. A new matcher there belongs in this list too, or
  // inverted rules that use it give no answer.
  static const std::set<std::string_view> kRead = {"domain", "domain_suffix", "domain_keyword", "domain_regex",
                                                   "ip_cidr", "rule_set"};
  // Keys that set no condition themselves; the entries of "rules" are checked one by one below.
  static const std::set<std::string_view> kNotMatchers = {"action", "outbound", "id", "source", "invert", "type",
                                                          "mode", "rules"};
  if (!rule.is_object()) return false;
  for (auto it = rule.begin(); it != rule.end(); ++it)
    if (!kRead.count(it.key()) && !kNotMatchers.count(it.key())) return false;
  if (auto subs = rule.find("rules"); subs != rule.end() && subs->is_array())
    for (const Json& sub : *subs)
      if (!fully_read(sub)) return false;
  return true;
}

// Declared ahead because it and match_route_rule call each other for nested rules.
std::optional<std::string> match_as_written(const Json& rule, std::string_view raw_target, SimulationContext& ctx);
}  // namespace

std::optional<std::string> match_route_rule(const Json& rule, std::string_view raw_target, SimulationContext& ctx) {
  if (!rule.is_object()) return std::nullopt;
  auto inv = rule.find("invert");
  // Only the JSON value true inverts; the string "true" leaves the rule as written.
  if (inv == rule.end() || *inv != true) return match_as_written(rule, raw_target, ctx);
  // With {"domain":"a.com","port":443,"invert":true} the port is not read, so a miss on the domain
  // proves nothing and the rule gives no match.
  if (!fully_read(rule)) return std::nullopt;
  if (match_as_written(rule, raw_target, ctx)) return std::nullopt;
  return std::string("取反：条件均未命中");
}

namespace {
std::optional<std::string> match_as_written(const Json& rule, std::string_view raw_target, SimulationContext& ctx) {
  const std::string target = normalise_target(raw_target);
  if (auto t = rule.find("type"); t != rule.end() && *t == "logical") {
    auto subs = rule.find("rules");
    if (subs == rule.end() || !subs->is_array()) return std::nullopt;
    auto m = rule.find("mode");
    // A missing mode or one that is not a string counts as "or"; any string other than "or" means
    // every part must match.
    const bool or_mode = m == rule.end() || !m->is_string() || *m == "or";
    if (or_mode) {
      for (const Json& s : *subs)
        if (auto r = match_route_rule(s, target, ctx)) return "逻辑 OR：" + *r;
      return std::nullopt;
    }
    std::string joined;
    bool first = true;
    for (const Json& s : *subs) {
      // Parts go through match_route_rule so that their own inversion counts. Reasons "A" and "B"
      // become "逻辑 AND：A && B".
      auto r = match_route_rule(s, target, ctx);
      if (!r) return std::nullopt;
      joined += (first ? "" : " && ") + *r;
      first = false;
    }
    return "逻辑 AND：" + joined;
  }

  // The kernel tests domain conditions against a host name only; an address has none.
  const std::optional<Ip> ip = parse_ip(target);
  std::string reason;
  // The outer optional says whether the rule is decided, the inner one holds the answer. A match
  // gives the reason, a broken list gives an empty answer, and an empty outer value means go on to
  // the next list.
  auto outcome = [&](ListResult r) -> std::optional<std::optional<std::string>> {
    if (r == ListResult::match) return std::optional<std::string>(reason);
    if (r == ListResult::broken) return std::optional<std::string>();
    return std::nullopt;
  };
  // The lists are alternatives tried in this order, so the reason names the first kind that hits.
  auto domain_lists = [&]() -> std::optional<std::optional<std::string>> {
    if (auto o = outcome(walk_list(rule, "domain", [&](const std::string& v) { return !ip && lower(v) == target; },
                                   reason, "域名完全匹配 ")))
      return o;
    if (auto o = outcome(walk_list(rule, "domain_suffix",
                                   [&](const std::string& v) { return !ip && suffix_matches(lower(v), target); },
                                   reason, "域名后缀匹配 ")))
      return o;
    if (auto o = outcome(walk_list(rule, "domain_keyword",
                                   [&](const std::string& v) { return !ip && target.find(lower(v)) != std::string::npos; },
                                   reason, "域名关键词匹配 ")))
      return o;
    if (auto o = outcome(walk_list(rule, "domain_regex",
                                   [&](const std::string& v) {
                                     // The pattern is used unlowered, since lowering would turn an
                                     // escape such as \D into \d. PartialMatch lets it hit
                                     // anywhere in the target unless it has anchors.
                                     const RE2* re = ip ? nullptr : compiled(ctx, v);
                                     return re && RE2::PartialMatch(target, *re);
                                   },
                                   reason, "域名正则匹配 ")))
      return o;
    if (auto o = outcome(walk_list(rule, "ip_cidr", [&](const std::string& v) { return ip && cidr_contains(v, *ip); },
                                   reason, "IP 网段匹配 ")))
      return o;
    return std::nullopt;
  };
  // An empty answer from a broken list also returns here, before any rule set is looked at.
  if (auto o = domain_lists()) return *o;

  // Rule sets come last, so files are opened only when the inline lists have left the rule
  // undecided.
  auto sets = rule.find("rule_set");
  if (sets == rule.end()) return std::nullopt;
  // Entries that are not strings are skipped here and do not break the rule as they do in
  // walk_list.
  std::vector<std::string> tags;
  if (sets->is_string()) tags.push_back(sets->get<std::string>());
  else if (sets->is_array())
    for (const Json& t : *sets)
      if (t.is_string()) tags.push_back(t.get<std::string>());
  for (const std::string& tag : tags)
    if (auto r = match_rule_set(tag, target, ctx)) return "规则集 " + tag + "：" + *r;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> match_rule_set(const std::string& tag, std::string_view target, SimulationContext& ctx) {
  // A usable configuration file settles the answer: if none of its rules match, the stored set is
  // not consulted.
  if (auto doc = configuration_document(tag, ctx)) return match_document(*doc, target, ctx);

  const RuleSetEntry* set = nullptr;
  if (auto it = ctx.tag_index.find(tag); it != ctx.tag_index.end()) set = &it->second;
  else if (tag.size() >= 3 && tag.starts_with("rs_")) {
    // The index may hold the set under another tag, so "rs_42" is also looked up as the set with
    // id "42".
    const std::string id = tag.substr(3);
    for (const auto& [t, e] : ctx.tag_index)
      if (e.id == id) {
        set = &e;
        break;
      }
  }
  if (!set || !util::is_safe_file_component(set->id)) return std::nullopt;

  const std::string key = "id:" + set->id;
  // Nested sets may add documents during this call. That can invalidate the iterator, but the
  // document itself stays where it is.
  if (auto it = ctx.cache->documents.find(key); it != ctx.cache->documents.end())
    return match_document(*it->second, target, ctx);

  std::optional<Json> found;
  // The second pass runs only after a new download, which is tried once and only for REMOTE sets.
  // A text cache that could not be converted ends the loop at once.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    bool final_miss = false;
    found = stored_document_pass(*set, ctx, final_miss);
    if (found || final_miss) break;
    if (pass > 0 || set->type != "REMOTE" || !ctx.redownload) break;
    note(ctx, "[simulate_match] 远程规则集 " + set->id + " 缓存缺失/损坏，尝试重新拉取");
    std::error_code ec;
    fs::remove(ctx.data_dir / "rulesets" / (set->id + ".sim.json"), ec);
    ctx.redownload(set->id);
  }
  if (!found) {
    // Several rules may name the same set, but its name is listed once. The miss is not cached, so
    // the next rule that names the set searches again.
    if (std::find(ctx.missing.begin(), ctx.missing.end(), set->name) == ctx.missing.end())
      ctx.missing.push_back(set->name);
    return std::nullopt;
  }
  // The document is in the cache before it is matched, so a nested reference to the same stored
  // set does not load it again.
  return match_document(*remember(ctx, key, std::move(*found)), target, ctx);
}

std::optional<Json> read_json_file(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  auto parsed = util::parse_json(*bytes);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// The index is the position in the whole array, counting entries that are not objects, so it can
// be used on the same JSON.
std::optional<RuleMatch> first_matching_rule(const Json& rules, std::string_view target, SimulationContext& ctx) {
  if (!rules.is_array()) return std::nullopt;
  for (std::size_t i = 0; i < rules.size(); ++i)
    if (auto r = match_route_rule(rules[i], target, ctx)) return RuleMatch{i, std::move(*r)};
  return std::nullopt;
}

// An empty error means there is no detail worth showing; callers log only errors with text.
util::Status decompile_rule_set(const SimulationContext& ctx, const fs::path& in, const fs::path& out) {
  if (!ctx.kernel || !ctx.runner) return util::err("");
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  // The kernel writes beside, the store-file write puts it in place: a reader never meets half a file.
  static std::atomic<unsigned> serial{0};
  // The process id and the counter keep parallel runs apart, in other processes as in other
  // threads. For "x.sim.json" the name may be "x.sim.json.tmp-1234-0".
  const fs::path tmp = out.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  platform::RunOptions opts;
  opts.timeout = ctx.decompile_timeout;
  auto run = ctx.runner->run({ctx.kernel->string(), "rule-set", "decompile", in.string(), "-o", tmp.string()}, opts);
  // Every failure after this point goes through here, so no temporary file is left behind on
  // purpose.
  auto fail = [&](std::string why) -> util::Status {
    fs::remove(tmp, ec);
    return util::err(std::move(why));
  };
  if (!run.ok()) return fail("");
  // The timeout is tested before the exit code, so that a run cut short is reported as such.
  if (run->timed_out) return fail("timed out after " + std::to_string(ctx.decompile_timeout.count()) + " ms");
  if (run->exit_code != 0) return fail(util::text::utf8_lossy(run->stderr));
  // Put in place through the one store-file write, as every file renamed into place is.
  const auto text = platform::read_file(tmp, nullptr);
  if (!text.ok()) return fail("");
  if (!util::store_file::write_bytes(out, *text, 0644).ok()) return fail("");
  // The bytes have been written to their final place, so the kernel's own output is no longer
  // needed.
  fs::remove(tmp, ec);
  return {};
}

}  // namespace zephlin::rules

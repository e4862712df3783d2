/*
 * Sorts the rule lines of a Clash configuration into semantic groups and reports what was
 * converted, skipped or left for the user to confirm. Each line is first classified into an entry
 * with a kind, value, action and group key; the key comes from a table of topics or, failing that,
 * from the value itself. Entries that share key, action and target are then gathered into one
 * group, and the first MATCH line becomes the default group. The report is filled last, because
 * its counts depend on finished entries and groups. The record tables at the end list the fields
 * of the result types by name.
 */
#include "core/subscriptions/clash_import/clash_import.hpp"

#include <array>
#include <map>

#include "core/subscriptions/clash_import/clash_import_record.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"
#include "util/record_define.hpp"

namespace zephlin::clash_import {
namespace {

using util::Json;
namespace rec = util::rec;

// The key becomes a group's groupKey and name its title. Keywords must be lower case, because they
// are searched in lower-cased values.
struct Topic {
  std::string_view key;
  std::string_view name;
  std::vector<std::string_view> keywords;
};

// Tried in order; the first topic with a keyword inside the value wins.
const std::vector<Topic>& topics() {
  // Order settles overlaps: "music.apple.cn" holds both "apple" and "cn" and goes to Apple, which
  // stands earlier. Moving a topic can therefore regroup rules. The table is built once and not
  // changed, so pointers to its elements stay valid.
  static const std::vector<Topic> t{
      {"google", "Google", {"google", "googleapis", "gstatic", "gmail", "youtube", "yt", "ggpht", "xn--ngstr-lra8j"}},
      {"microsoft", "Microsoft",
       {"microsoft", "msft", "msn", "bing", "office", "windows", "live", "outlook", "xbox", "linkedin"}},
      {"apple", "Apple", {"apple", "icloud", "itunes", "appstore", "mzstatic"}},
      {"facebook", "Facebook", {"facebook", "fb", "fbcdn", "instagram", "whatsapp", "messenger"}},
      // Full domains: the one-letter short domains would hit any ".com" name as plain substrings.
      {"twitter", "Twitter", {"twitter", "twimg", "twttr.com", "twtrdns.net"}},
      {"telegram", "Telegram", {"telegram", "t.me", "tdesktop"}},
      {"tiktok", "TikTok", {"tiktok", "musical", "tiktokcdn", "tiktokv"}},
      {"netflix", "Netflix", {"netflix", "nflx", "nflxvideo"}},
      {"steam", "Steam", {"steam", "steamcontent", "steamstatic", "steamchat"}},
      {"spotify", "Spotify", {"spotify", "scdn", "spotifycdn"}},
      {"amazon", "Amazon", {"amazon", "amzn", "aws"}},
      {"github", "GitHub", {"github", "githubusercontent", "githubassets"}},
      {"openai", "OpenAI", {"openai", "chatgpt", "oaistatic", "oaiusercontent"}},
      {"cloudflare", "Cloudflare", {"cloudflare", "cf", "cfcdn"}},
      {"cn", "China", {"cn", "china", "chinese"}},
      {"tencent", "Tencent", {"qq", "tencent", "weixin", "wechat", "qzone"}},
      {"alibaba", "Alibaba", {"alibaba", "taobao", "tmall", "aliyun", "alicdn"}},
      {"baidu", "Baidu", {"baidu", "baidupcs", "bdstatic"}},
      {"jd", "JD", {"jd", "jdcloud", "360buy"}},
      {"bytedance", "ByteDance", {"douyin", "bytedance", "tiktokv", "douyincdn"}},
      {"bilibili", "Bilibili", {"bilibili", "bilivideo", "biliapi"}},
      {"weibo", "Weibo", {"weibo", "sina", "sinaimg"}},
      {"hk", "Hong Kong", {"hk", "hongkong", "hong kong"}},
      {"tw", "Taiwan", {"tw", "taiwan", "taipei"}},
      {"jp", "Japan", {"jp", "japan", "tokyo", "osaka"}},
      {"kr", "Korea", {"kr", "korea", "seoul"}},
      {"sg", "Singapore", {"sg", "singapore"}},
      {"us", "United States", {"us", "usa", "united states", "america"}},
      {"uk", "United Kingdom", {"uk", "united kingdom", "london"}},
      {"de", "Germany", {"de", "germany", "frankfurt", "berlin"}},
      {"fr", "France", {"fr", "france", "paris"}},
      {"nl", "Netherlands", {"nl", "netherlands", "amsterdam"}},
      {"au", "Australia", {"au", "australia", "sydney"}},
      {"ca", "Canada", {"ca", "canada", "toronto", "vancouver"}},
  };
  return t;
}

// Plain substring search without regard to dots, so a short keyword such as "yt" also hits in the
// middle of a longer word. The value must be lower case.
const Topic* topic_hit(std::string_view v) {
  for (const Topic& t : topics())
    for (std::string_view k : t.keywords)
      if (v.find(k) != std::string_view::npos) return &t;
  return nullptr;
}

// Finds the title for a key, whichever way the key arose: "GEOSITE,cn" yields the key "cn" without
// a keyword search, yet is titled "China". Null for keys that are no topic, such as "example".
const Topic* topic_by_key(std::string_view key) {
  for (const Topic& t : topics())
    if (t.key == key) return &t;
  return nullptr;
}

// Expects the type in upper case. Related types fold together, so DST-PORT and SRC-PORT both give
// "port" and the difference survives only in the entry's raw text. A type not listed gives
// "unknown"; the rule is kept, not skipped.
std::string_view kind_of(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kinds{
      {"DOMAIN", "domain"},
      {"DOMAIN-SUFFIX", "domain_suffix"},
      {"DOMAIN-KEYWORD", "domain_keyword"},
      {"DOMAIN-REGEX", "domain_regex"},
      {"IP-CIDR", "ip_cidr"},
      {"IP-CIDR6", "ip_cidr"},
      {"DST-PORT", "port"},
      {"SRC-PORT", "port"},
      {"NETWORK", "network"},
      {"PROCESS-NAME", "process"},
      {"PROCESS-PATH", "process"},
      {"AND", "and"},
      {"MATCH", "match"},
      {"RULE-SET", "rule_set"},
      {"GEOSITE", "geo_site"},
      {"GEOIP", "geo_ip"},
  };
  auto it = kinds.find(type);
  return it == kinds.end() ? std::string_view("unknown") : it->second;
}

bool is_no_resolve(std::string_view s) {
  constexpr std::string_view word = "no-resolve";
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

// Returns at least one part, even for an empty text, so the caller may use front() and back() at
// once. A trailing comma adds an empty part: "A," gives "A" and "". The parts are views into s and
// must not outlive its text.
std::vector<std::string_view> split_trimmed(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t comma = s.find(',');
    parts.push_back(util::text::trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}

// The warning names this many skipped lines; the count covers them all.
constexpr std::size_t kNamedSkips = 20;

// "第 3 行 ,example.com,DIRECT（没有类型）": a skipped element and why, cut to a readable length.
std::string skipped_line(const Json& rule, std::size_t index) {
  std::string shown = rule.is_string() ? rule.get<std::string>() : rule.dump();
  const char* why = !rule.is_string() ? "不是文本" : "没有类型";
  if (shown.size() > 120) {
    // Advances by whole characters, so the cut does not split a UTF-8 sequence. The result can
    // slightly exceed 120 bytes: one ASCII letter followed by three-byte characters stops at 1 +
    // 40 * 3 = 121. The minimum step of 1 keeps the loop moving if a length of zero is reported.
    std::size_t keep = 0;
    while (keep < 120) keep += std::max<std::size_t>(1, util::text::decode_utf8(std::string_view(shown).substr(keep)).length);
    shown = shown.substr(0, keep) + "…";
  }
  return "第 " + std::to_string(index + 1) + " 行 " + shown + "（" + why + "）";
}

}  // namespace

std::optional<ClashRuleEntry> classify_clash_rule(const Json& rule, std::uint64_t line, const GroupNames& group_names) {
  if (!rule.is_string()) return std::nullopt;
  const std::string& text = rule.get_ref<const std::string&>();
  std::vector<std::string_view> parts = split_trimmed(text);
  const std::string type = util::text::to_upper(parts.front());
  if (type.empty()) return std::nullopt;

  ClashRuleEntry e;
  e.raw = text;
  e.clashLine = line;
  // Has to go before the policy is read, which would otherwise be "no-resolve".
  if (is_no_resolve(parts.back())) {
    parts.pop_back();
    e.noResolve = true;
  }
  // A line consisting of "no-resolve" alone has no parts left at this point.
  e.policy = parts.empty() ? std::string() : std::string(parts.back());
  e.isMatch = type == "MATCH";
  if (e.policy == "DIRECT") {
    e.action = "direct";
  } else if (e.policy == "REJECT" || e.policy == "REJECT-DROP") {
    e.action = "reject";
  } else {
    e.action = "route";
    e.target = e.policy;
    // The unknown name is still kept as the target, so the entry can be grouped and shown; the
    // flag asks the user to confirm it. Policy names are compared with their case.
    e.needsConfirmation = !group_names.contains(e.policy);
  }

  if (e.isMatch) {
    // no value
  } else if (type == "AND") {
    // The conditions contain commas themselves and were cut apart, so they are joined again. The
    // pieces were trimmed, so blanks beside commas are gone: "AND,((DOMAIN,a.com),
    // (NETWORK,UDP)),P" gives "((DOMAIN,a.com),(NETWORK,UDP))".
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
      if (i > 1) e.matchValue.push_back(',');
      e.matchValue += parts[i];
    }
  } else if (type == "DOMAIN-REGEX" && parts.size() > 3) {
    // A pattern may hold commas ("^a{1,3}\.com$"): all between the type and the policy, as written.
    const std::string_view last = parts[parts.size() - 2];
    // Both parts are views into the same text, so the distance from the start of the first to the
    // end of the last covers the whole pattern, blanks included.
    e.matchValue.assign(parts[1].data(), static_cast<std::size_t>(last.data() + last.size() - parts[1].data()));
  } else if (parts.size() >= 2) {
    e.matchValue = parts[1];
  }
  e.matchType = kind_of(type);
  // Must follow the two assignments above it, since the key is derived from matchType and
  // matchValue.
  e.groupKey = semantic_group_key(e);
  return e;
}

// The order of the tests matters. MATCH and the geo kinds return before the keyword search, so a
// country or site list keeps its own name as key. Rule set names return before the domain split,
// as their dots do not separate domain labels.
std::string semantic_group_key(const ClashRuleEntry& e) {
  if (e.matchType == "match") return "__match__";
  std::string v = util::text::to_lower(util::text::trim(e.matchValue));
  if (e.matchType == "geo_ip") return v;
  if (e.matchType == "geo_site") {
    // Puts the China variant of a list with its base list: "apple@cn" and "apple-cn" both become
    // "apple", which is also the key of the Apple topic.
    if (v.size() >= 3 && (v.ends_with("-cn") || v.ends_with("@cn"))) v.resize(v.size() - 3);
    return v;
  }
  if (const Topic* t = topic_hit(v)) return std::string(t->key);
  if (e.matchType == "rule_set") return v;
  // The second-to-last dot-separated piece: the registrable name of "a.example.com".
  const std::size_t last = v.rfind('.');
  if (last == std::string::npos) return v;
  // With the only dot at the front, last - 1 would wrap around and search the whole string. For
  // "a.example.com", last is 9 and prev is 1, so the piece starts at 2 and is 7 long: "example".
  const std::size_t prev = last == 0 ? std::string::npos : v.rfind('.', last - 1);
  const std::size_t start = prev == std::string::npos ? 0 : prev + 1;
  return v.substr(start, last - start);
}

// Titles a group after its topic, or else after the value of the rule that opened it, with the
// first character in upper case: "example.org" becomes "Example.org". A rule without a value is
// titled by its line number, counted from 1.
std::string semantic_group_name(const ClashRuleEntry& e) {
  if (const Topic* t = topic_by_key(e.groupKey)) return std::string(t->name);
  if (!e.matchValue.empty()) {
    const std::size_t first = std::max<std::size_t>(1, util::text::decode_utf8(e.matchValue).length);
    return util::text::to_upper(std::string_view(e.matchValue).substr(0, first)) + e.matchValue.substr(first);
  }
  return "规则 " + std::to_string(e.clashLine + 1);
}

// Works in passes: classify every line, gather the groups, append the default group, then fill the
// report. Rules that cannot be classified are counted and named in a warning; they do not stop the
// import.
ClashRuleImport import_clash_rules(const std::vector<Json>& rules, const std::vector<std::string>& group_names) {
  const GroupNames names(group_names.begin(), group_names.end());
  ClashRuleImport out;
  ClashImportReport& report = out.report;
  report.totalClashRules = rules.size();
  std::string skipped_lines;  // which lines were skipped, for the warning
  std::size_t named = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The index in the full list is stored, so skipped lines do not shift the numbers of later
    // ones. Texts for the user add 1.
    auto e = classify_clash_rule(rules[i], i, names);
    if (!e) {
      ++report.skippedRules;
      if (++named <= kNamedSkips) skipped_lines += (named > 1 ? "；" : "：") + skipped_line(rules[i], i);
      continue;
    }
    if (e->isMatch) ++report.matchRules;
    out.entries.push_back(std::move(*e));
  }

  // Groups open in list order, which is also ascending priority.
  std::map<std::string, std::size_t> open;
  // Points into out.entries, which is safe to hold because no entry is added after this point.
  const ClashRuleEntry* first_match = nullptr;
  for (const ClashRuleEntry& e : out.entries) {
    if (e.isMatch) {
      if (first_match == nullptr) first_match = &e;
      continue;
    }
    // Action and target belong to the identity: Google rules sent to two different targets make
    // two groups. A rule joins its group even when rules of other groups stand between them.
    const std::string id = e.groupKey + "|" + e.action + "|" + e.target;
    // Stores the index the new group is about to get. An index stays right when the vector grows,
    // which a pointer would not.
    auto [it, fresh] = open.try_emplace(id, out.groups.size());
    if (fresh) {
      SemanticGroup g;
      g.name = semantic_group_name(e);
      g.action = e.action;
      g.target = e.target;
      g.groupKey = e.groupKey;
      // The line of the first rule; later members do not change it.
      g.priority = e.clashLine;
      out.groups.push_back(std::move(g));
    }
    SemanticGroup& g = out.groups[it->second];
    // One doubtful rule marks the whole group.
    g.needsConfirmation = g.needsConfirmation || e.needsConfirmation;
    g.matchers.push_back(e);
  }
  // Further MATCH lines stay in the entries and the counts but join no group. The default group is
  // appended behind the others although its priority is 0, so isDefault is what identifies it.
  if (first_match != nullptr) {
    SemanticGroup g;
    g.name = "默认策略";
    g.groupKey = "__match__";
    g.priority = 0;
    g.isDefault = true;
    g.action = first_match->action;
    g.target = first_match->target;
    g.needsConfirmation = first_match->needsConfirmation;
    g.matchers.push_back(*first_match);
    out.groups.push_back(std::move(g));
  }

  // Goes through the entries, not the groups, so that a later MATCH with an unknown target is
  // listed too.
  for (const ClashRuleEntry& e : out.entries) {
    if (!e.needsConfirmation) continue;
    ConfirmationItem item;
    item.line = e.clashLine + 1;
    item.raw = e.raw;
    item.reason = e.isMatch ? "MATCH 指向未知策略组 " + in_quotes(e.target)
                            : "target " + in_quotes(e.policy) + " 不是 DIRECT/REJECT，也不是已知策略组";
    report.confirmationItems.push_back(std::move(item));
  }
  // Runs once the default group is in place, so the details correspond to the groups one by one
  // and in the same order.
  for (const SemanticGroup& g : out.groups) {
    MergeDetail d;
    d.name = g.name;
    d.ruleCount = g.matchers.size();
    for (const ClashRuleEntry& e : g.matchers) d.lines.push_back(e.clashLine + 1);
    report.mergeDetails.push_back(std::move(d));
  }
  report.semanticGroups = out.groups.size();
  report.needsConfirmation = report.confirmationItems.size();
  // Cannot drop below zero, as an entry adds at most one confirmation item. Of 10 rules with 1
  // skipped and 2 to confirm, 9 - 2 = 7 count as converted.
  report.autoConverted = out.entries.size() - report.needsConfirmation;
  // Marks that more lines were skipped than are named.
  if (named > kNamedSkips) skipped_lines += "；等";
  if (report.skippedRules > 0)
    report.warnings.push_back(std::to_string(report.skippedRules) + " 条规则无法解析，已跳过" + skipped_lines);
  if (report.needsConfirmation > 0)
    report.warnings.push_back(std::to_string(report.needsConfirmation) + " 条规则需要手动确认目标行为");
  return out;
}

// The unnamed pointer serves only to choose the overload for a type; it is not read. The table is
// built on the first call and shared afterwards. A field added to the struct needs its own line
// here to be part of the record.
const rec::Table<ClashRuleEntry>& record_table(const ClashRuleEntry*) {
  using E = ClashRuleEntry;
  static const rec::Table<E> t{"ClashRuleEntry",
                               {rec::required("matchType", &E::matchType), rec::required("matchValue", &E::matchValue),
                                rec::required("policy", &E::policy), rec::required("action", &E::action),
                                rec::required("target", &E::target), rec::required("raw", &E::raw),
                                rec::required("groupKey", &E::groupKey), rec::required("clashLine", &E::clashLine),
                                rec::required("isMatch", &E::isMatch),
                                rec::required("needsConfirmation", &E::needsConfirmation),
                                rec::required("noResolve", &E::noResolve)}};
  return t;
}

// The matchers are ClashRuleEntry values, described by the table above.
const rec::Table<SemanticGroup>& record_table(const SemanticGroup*) {
  using G = SemanticGroup;
  static const rec::Table<G> t{"SemanticGroup",
                               {rec::required("name", &G::name), rec::required("matchers", &G::matchers),
                                rec::required("action", &G::action), rec::required("target", &G::target),
                                rec::required("groupKey", &G::groupKey), rec::required("priority", &G::priority),
                                rec::required("needsConfirmation", &G::needsConfirmation),
                                rec::required("isDefault", &G::isDefault)}};
  return t;
}

// Describes the elements of the report's confirmationItems.
const rec::Table<ConfirmationItem>& record_table(const ConfirmationItem*) {
  using C = ConfirmationItem;
  static const rec::Table<C> t{
      "ConfirmationItem",
      {rec::required("line", &C::line), rec::required("raw", &C::raw), rec::required("reason", &C::reason)}};
  return t;
}

// Describes the elements of the report's mergeDetails.
const rec::Table<MergeDetail>& record_table(const MergeDetail*) {
  using M = MergeDetail;
  static const rec::Table<M> t{
      "MergeDetail",
      {rec::required("name", &M::name), rec::required("ruleCount", &M::ruleCount), rec::required("lines", &M::lines)}};
  return t;
}

const rec::Table<ClashImportReport>& record_table(const ClashImportReport*) {
  using R = ClashImportReport;
  static const rec::Table<R> t{"ClashImportReport",
                               {rec::required("totalClashRules", &R::totalClashRules),
                                rec::required("matchRules", &R::matchRules),
                                rec::required("skippedRules", &R::skippedRules),
                                rec::required("semanticGroups", &R::semanticGroups),
                                rec::required("autoConverted", &R::autoConverted),
                                rec::required("needsConfirmation", &R::needsConfirmation),
                                rec::required("confirmationItems", &R::confirmationItems),
                                rec::required("mergeDetails", &R::mergeDetails),
                                rec::required("warnings", &R::warnings)}};
  return t;
}

}  // namespace zephlin::clash_import

// Placed outside the namespace, hence the full names. The two types used inside the report have
// tables above but no line here.
ZEPHLIN_RECORD(zephlin::clash_import::ClashRuleEntry);
ZEPHLIN_RECORD(zephlin::clash_import::SemanticGroup);
ZEPHLIN_RECORD(zephlin::clash_import::ClashImportReport);

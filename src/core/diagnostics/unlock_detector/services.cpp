/*
 * Holds the table of services to ask and the rules that turn their answers into status texts. Each
 * entry joins a request path with a probe kind and a rule. The kind tells the caller whether to
 * pass a status to judge_status or a page to judge_body, and the rule then decides the text. The
 * order of the entries matters to callers, who pair them with origins by index.
 */
#include "core/diagnostics/unlock_detector/services.hpp"

namespace zephlin::unlock_detector {
namespace {
constexpr const char* kBilibiliPath =
    "/pgc/player/web/playurl?avid=50762638&cid=100279344&qn=0&type=&otype=json&ep_id=268176&fourk=1&fnver=0"
    "&fnval=16&module=bangumi";
// A Disney+ page this short is an error page, not the site.
constexpr std::size_t kDisneyMinBody = 101;

// Redirect statuses count as a pass, so a 302 that is left as the final answer is good enough.
bool passed(std::uint16_t s) { return s >= 200 && s <= 399; }
}  // namespace

const std::vector<Service>& service_table() {
  // Built on the first call; C++ makes that initialization safe when several workers arrive
  // together. A new entry needs an origin at the same index and a rule that fits its probe kind,
  // as a body rule under Probe::status gives kFailed for any status. The three Bilibili entries
  // share path and rule, so only their origins can tell them apart.
  static const std::vector<Service> t = {
      {"Netflix", Probe::status, "/title/80018499", Rule::netflix},
      {"Disney+", Probe::body, "/", Rule::disney},
      {"ChatGPT", Probe::status, "/favicon.ico", Rule::standard},
      {"YouTube", Probe::status, "/favicon.ico", Rule::standard},
      {"TikTok", Probe::status, "/", Rule::standard},
      {"HBO Max", Probe::status, "/", Rule::standard},
      {"Hulu", Probe::status, "/", Rule::standard},
      {"Amazon Prime", Probe::status, "/", Rule::simple},
      {"Spotify", Probe::status, "/", Rule::standard},
      {"Bilibili", Probe::body, kBilibiliPath, Rule::bilibili},
      {"Bilibili HK/TW", Probe::body, kBilibiliPath, Rule::bilibili},
      {"Bilibili TW", Probe::body, kBilibiliPath, Rule::bilibili},
      {"TVB", Probe::status, "/", Rule::lenient},
      {"iQIYI", Probe::status, "/", Rule::lenient},
      {"Youku", Probe::status, "/", Rule::lenient},
      {"Jade", Probe::status, "/", Rule::lenient},
      {"Paramount+", Probe::status, "/", Rule::standard},
      {"Peacock", Probe::status, "/", Rule::lenient},
      {"Apple TV+", Probe::status, "/", Rule::lenient},
      {"Crunchyroll", Probe::status, "/", Rule::lenient},
      {"Steam", Probe::status, "/", Rule::simple},
      {"Epic Games", Probe::status, "/", Rule::simple},
      {"OpenAI", Probe::status, "/", Rule::openai},
      {"Claude", Probe::status, "/", Rule::standard},
      {"Gemini", Probe::status, "/", Rule::standard},
  };
  return t;
}

std::vector<std::string> service_names() {
  std::vector<std::string> out;
  for (const auto& s : service_table()) out.emplace_back(s.name);
  return out;
}

// The same status reads differently by rule: 404 is restricted for netflix, failed for standard
// and unlocked for openai. lenient has no failed outcome, so even the 0 of a failed request comes
// out as restricted.
const char* judge_status(Rule rule, std::uint16_t s) {
  switch (rule) {
    case Rule::standard: return passed(s) ? kUnlocked : s == 403 ? kRestricted : kFailed;
    case Rule::simple: return passed(s) ? kUnlocked : kFailed;
    case Rule::lenient: return passed(s) ? kUnlocked : kRestricted;
    case Rule::netflix: return passed(s) ? kUnlocked : (s == 403 || s == 404) ? kRestricted : kFailed;
    // 403 is tested first because it lies inside the range that follows. Other client errors such
    // as 401 count as unlocked.
    case Rule::openai: return s == 403 ? kRestricted : (s >= 200 && s <= 499) ? kUnlocked : kFailed;
    case Rule::disney:
    case Rule::bilibili: break;
  }
  return kFailed;
}

const char* judge_body(Rule rule, std::string_view body) {
  // A plain text search, so the key and value must stand together without a space. Any body
  // lacking them, the empty one included, is restricted.
  if (rule == Rule::bilibili) return body.find("\"code\":0") != std::string_view::npos ? kUnlocked : kRestricted;
  if (rule == Rule::disney) {
    // Markers come before the length check, so a short page that says "unavailable" is restricted
    // and not failed.
    for (const char* marker : {"unavailable", "not-available", "Sorry, Disney+ is not available"})
      if (body.find(marker) != std::string_view::npos) return kRestricted;
    // 100 bytes fail and 101 pass; the empty body of a failed request falls on the failed side.
    return body.size() < kDisneyMinBody ? kFailed : kUnlocked;
  }
  return kFailed;
}

}  // namespace zephlin::unlock_detector

/*
 * Guesses a region label from a proxy node's name and server by keyword search. detect_region
 * builds one lower-case text from the flag letters found by flag_codes, the name and the server,
 * then walks kTable from the top and returns the name of the first row that occurs in it. A text
 * that matches no row gives kOtherRegion. The tables are constant and nothing is kept between
 * calls.
 */
#include "core/region/region.hpp"

#include <array>

#include "core/node_store/proxy_node.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::template_import {
namespace {

using K = std::string_view;
// Keywords have to be lower case, because they are compared with text that has already been
// lowered.
constexpr K hk[] = {"hk", "hongkong", "hong kong"};
constexpr K tw[] = {"tw", "taiwan", "taipei"};
constexpr K jp[] = {"jp", "japan", "tokyo", "osaka"};
constexpr K kr[] = {"kr", "korea", "seoul"};
constexpr K sg[] = {"sg", "singapore"};
constexpr K us[] = {"us",      "united states", "usa",    "america", "los angeles", "san jose",
                    "seattle", "new york",      "dallas", "chicago", "phoenix"};
constexpr K uk[] = {"uk", "united kingdom", "london"};
constexpr K de[] = {"de", "germany", "frankfurt", "berlin"};
constexpr K fr[] = {"fr", "france", "paris"};
constexpr K nl[] = {"nl", "netherlands", "amsterdam"};
constexpr K pl[] = {"pl", "poland"};
constexpr K ie[] = {"ie", "ireland"};
constexpr K ch[] = {"ch", "switzerland", "zurich"};
constexpr K at[] = {"at", "austria", "vienna"};
constexpr K ru[] = {"ru", "russia", "moscow"};
constexpr K ca[] = {"ca", "canada", "toronto", "vancouver"};
constexpr K au[] = {"au", "australia", "sydney"};
constexpr K in[] = {"in", "india", "mumbai"};
constexpr K tr[] = {"tr", "turkey", "istanbul"};
constexpr K fi[] = {"fi", "finland"};
constexpr K se[] = {"se", "sweden", "stockholm"};
constexpr K no[] = {"no", "norway"};
constexpr K es[] = {"es", "spain", "madrid"};
constexpr K it[] = {"it", "italy", "milan"};
constexpr K cz[] = {"cz", "czech", "prague"};
constexpr K vn[] = {"vn", "vietnam"};
constexpr K th[] = {"th", "thailand"};
constexpr K my[] = {"my", "malaysia"};
constexpr K id[] = {"id", "indonesia"};
constexpr K br[] = {"br", "brazil"};
constexpr K ar[] = {"ar", "argentina"};
constexpr K za[] = {"za", "south africa"};
constexpr K il[] = {"il", "israel"};
constexpr K ae[] = {"ae", "uae", "dubai"};
constexpr K sa[] = {"sa", "saudi"};
constexpr K eg[] = {"eg", "egypt"};

// Row order is priority: a name holding both "hong kong" and "tokyo" gives the 香港 row, since it
// stands before 日本.
const RegionRow kTable[] = {
    {"香港", hk},     {"台湾", tw},   {"日本", jp},     {"韩国", kr},   {"新加坡", sg},   {"美国", us},
    {"英国", uk},     {"德国", de},   {"法国", fr},     {"荷兰", nl},   {"波兰", pl},     {"爱尔兰", ie},
    {"瑞士", ch},     {"奥地利", at}, {"俄罗斯", ru},   {"加拿大", ca}, {"澳大利亚", au}, {"印度", in},
    {"土耳其", tr},   {"芬兰", fi},   {"瑞典", se},     {"挪威", no},   {"西班牙", es},   {"意大利", it},
    {"捷克", cz},     {"越南", vn},   {"泰国", th},     {"马来西亚", my}, {"印尼", id},   {"巴西", br},
    {"阿根廷", ar},   {"南非", za},   {"以色列", il},   {"阿联酋", ae}, {"沙特", sa},     {"埃及", eg},
};

bool is_az(char c) { return c >= 'a' && c <= 'z'; }

// One or two letters a-z make a keyword short: "hk" is, "usa" is not and so may match inside a
// longer word.
bool is_short_keyword(std::string_view k) {
  if (k.size() > 2) return false;
  for (char c : k)
    if (!is_az(c)) return false;
  return true;
}

// A short keyword counts only as a word of its own: "uk" is not found in "ukraine".
bool contains_word(std::string_view text, std::string_view word) {
  // The search resumes one byte after a rejected hit. In "ukraine uk" the hit at 0 fails because
  // "r" follows it, and the next one at 8 ends the text and counts.
  for (std::size_t pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    // Only a-z blocks a match, so digits, punctuation and non-ASCII bytes are all word boundaries:
    // "hk01" contains the word "hk". This relies on the text being lower case.
    const bool start_ok = pos == 0 || !is_az(text[pos - 1]);
    const std::size_t end = pos + word.size();
    const bool end_ok = end == text.size() || !is_az(text[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

bool keyword_matches(std::string_view text, std::string_view keyword) {
  if (is_short_keyword(keyword)) return contains_word(text, keyword);
  return text.find(keyword) != std::string_view::npos;
}

// The 26 indicators run in alphabetical order, so the distance from kIndicatorA is the letter's
// place in the alphabet.
constexpr char32_t kIndicatorA = 0x1F1E6;
constexpr char32_t kIndicatorZ = 0x1F1FF;
bool is_indicator(char32_t c) { return c >= kIndicatorA && c <= kIndicatorZ; }

// Two regional indicators in a row are one flag; each turns into its ASCII letter ("hk").
std::string flag_codes(std::string_view name) {
  std::string codes;
  char32_t prev = 0;
  bool have_prev = false;
  for (std::size_t i = 0; i < name.size();) {
    const util::text::DecodedChar d = util::text::decode_utf8(name.substr(i));
    i += d.length;
    // An ill-formed sequence still takes part as a character, so two indicators with broken bytes
    // between them do not form a pair.
    const char32_t c = d.valid ? d.value : util::text::kReplacementChar;
    if (have_prev && is_indicator(prev) && is_indicator(c)) {
      // The space keeps neighbouring flags apart: run together as "hkjp", neither code would pass
      // the word test.
      if (!codes.empty()) codes += ' ';
      // For U+1F1ED followed by U+1F1F0 the offsets are 7 and 10, which give "h" and "k".
      codes += static_cast<char>('a' + (prev - kIndicatorA));
      codes += static_cast<char>('a' + (c - kIndicatorA));
      have_prev = false;  // the pair is used up; the next character starts afresh
      continue;
    }
    prev = c;
    have_prev = true;
  }
  return codes;
}

}  // namespace

std::span<const RegionRow> region_keyword_table() { return kTable; }

std::string detect_region(std::string_view name, std::string_view server) {
  std::string text = flag_codes(name);
  // The extra 2 bytes are for the two separating spaces.
  text.reserve(text.size() + name.size() + server.size() + 2);
  // Without this space the flag letters would join the name, and "hk" before "node" would no
  // longer be a word of its own.
  text += ' ';
  text += name;
  text += ' ';
  text += server;
  const std::string lower = util::text::to_lower(text);
  // This view points into lower, which therefore has to live until the loop is done.
  const std::string_view t(lower);
  for (const RegionRow& row : kTable) {
    if (t.find(row.name) != std::string_view::npos) return std::string(row.name);
    for (std::string_view k : row.keywords)
      if (keyword_matches(t, k)) return std::string(row.name);
  }
  return std::string(kOtherRegion);
}

std::string detect_region(const ProxyNode& node) { return detect_region(node.name, node.server); }

}  // namespace zephlin::template_import

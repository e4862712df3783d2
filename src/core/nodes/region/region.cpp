#include "core/nodes/region/region.hpp"

#include <unicode/uchar.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "util/text/ascii.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::region {
namespace {

using K = std::string_view;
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

const RegionRow kTable[] = {
    {"香港", hk},     {"台湾", tw},   {"日本", jp},     {"韩国", kr},   {"新加坡", sg},   {"美国", us},
    {"英国", uk},     {"德国", de},   {"法国", fr},     {"荷兰", nl},   {"波兰", pl},     {"爱尔兰", ie},
    {"瑞士", ch},     {"奥地利", at}, {"俄罗斯", ru},   {"加拿大", ca}, {"澳大利亚", au}, {"印度", in},
    {"土耳其", tr},   {"芬兰", fi},   {"瑞典", se},     {"挪威", no},   {"西班牙", es},   {"意大利", it},
    {"捷克", cz},     {"越南", vn},   {"泰国", th},     {"马来西亚", my}, {"印尼", id},   {"巴西", br},
    {"阿根廷", ar},   {"南非", za},   {"以色列", il},   {"阿联酋", ae}, {"沙特", sa},     {"埃及", eg},
};

bool is_az(char c) { return c >= 'a' && c <= 'z'; }

bool is_short_keyword(std::string_view k) {
  if (k.size() > 2) return false;
  for (char c : k)
    if (!is_az(c)) return false;
  return true;
}

constexpr char32_t kIndicatorA = 0x1F1E6;
constexpr char32_t kIndicatorZ = 0x1F1FF;
bool is_indicator(char32_t c) { return c >= kIndicatorA && c <= kIndicatorZ; }

// Two regional indicators in a row are one flag; each turns into its ASCII letter ("hk").
std::string flag_codes(std::string_view name) {
  std::string codes;
  if (name.find('\xF0') == std::string_view::npos) return codes;  // every indicator starts so
  char32_t prev = 0;
  bool have_prev = false;
  for (std::size_t i = 0; i < name.size();) {
    const util::text::DecodedChar d = util::text::decode_utf8(name.substr(i));
    i += d.length;
    const char32_t c = d.valid ? d.value : util::text::kReplacementChar;
    if (have_prev && is_indicator(prev) && is_indicator(c)) {
      if (!codes.empty()) codes += ' ';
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

// The text as util::text::to_lower gives it. Names mostly hold ASCII and characters without case
// (CJK, flags), which need none of the library's case mapping; any other character sends the whole
// text through it (a character may lower-case into ASCII, and Greek sigma looks at its neighbours).
std::string lower_text(std::string text) {
  auto continues = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // U+4000..U+9FFF (CJK ideographs and Yijing signs): no case, and never ill-formed with two
    // continuation bytes.
    if (b >= 0xE4 && b <= 0xE9 && continues(i + 1) && continues(i + 2)) {
      i += 3;
      continue;
    }
    const util::text::DecodedChar d = util::text::decode_utf8(std::string_view(text).substr(i));
    if (d.valid && u_hasBinaryProperty(static_cast<UChar32>(d.value), UCHAR_CHANGES_WHEN_LOWERCASED))
      return util::text::to_lower(text);
    i += d.length;
  }
  for (char& c : text) c = util::text::ascii_lower(c);
  return text;
}

// Every row name and keyword, filed by its first byte, each file in row order.
struct Pattern {
  std::string_view text;  // at least two bytes
  char second;
  std::uint8_t row;
  bool word;  // a short keyword: counts only as a word of its own ("uk" is not found in "ukraine")
};
struct PatternIndex {
  std::array<std::vector<Pattern>, 256> by_first;
  // Which first two bytes some pattern starts with: most places of a text start none.
  std::array<std::bitset<256>, 256> starts;
  void add(std::string_view text, std::size_t row, bool word) {
    const auto first = static_cast<unsigned char>(text[0]), second = static_cast<unsigned char>(text[1]);
    by_first[first].push_back({text, text[1], static_cast<std::uint8_t>(row), word});
    starts[first].set(second);
  }
  PatternIndex() {
    for (std::size_t r = 0; r < std::size(kTable); ++r) {
      add(kTable[r].name, r, false);
      for (std::string_view k : kTable[r].keywords) add(k, r, is_short_keyword(k));
    }
  }
};

// The first row of the table whose name or a keyword is in t, or the table's size: one pass over
// t, finding every match at each position, keeps the lowest row, the same as trying row by row.
std::size_t first_matching_row(std::string_view t) {
  static const PatternIndex index;
  std::size_t best = std::size(kTable);
  for (std::size_t pos = 0; pos + 1 < t.size() && best > 0; ++pos) {
    const auto first = static_cast<unsigned char>(t[pos]);
    if (!index.starts[first].test(static_cast<unsigned char>(t[pos + 1]))) continue;
    for (const Pattern& p : index.by_first[first]) {
      if (p.row >= best) break;
      if (p.second != t[pos + 1]) continue;
      const std::size_t end = pos + p.text.size();
      if (end > t.size() || t.compare(pos, p.text.size(), p.text) != 0) continue;
      if (p.word && ((pos > 0 && is_az(t[pos - 1])) || (end < t.size() && is_az(t[end])))) continue;
      best = p.row;
      break;
    }
  }
  return best;
}

}  // namespace

std::span<const RegionRow> region_keyword_table() { return kTable; }

std::size_t detect_region_row(std::string_view name, std::string_view server) {
  std::string text = flag_codes(name);
  text.reserve(text.size() + name.size() + server.size() + 2);
  text += ' ';
  text += name;
  text += ' ';
  text += server;
  return first_matching_row(lower_text(std::move(text)));
}

std::string detect_region(std::string_view name, std::string_view server) {
  const std::size_t row = detect_region_row(name, server);
  return std::string(row < std::size(kTable) ? kTable[row].name : kOtherRegion);
}

std::string detect_region(const ProxyNode& node) { return detect_region(node.name, node.server); }

}  // namespace zephlin::region

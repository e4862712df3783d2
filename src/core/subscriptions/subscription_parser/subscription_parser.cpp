#include "core/subscriptions/subscription_parser/subscription_parser.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/subscriptions/subscription_parser/json_lookup.hpp"
#include "core/subscriptions/subscription_parser/json_read.hpp"
#include "core/subscriptions/subscription_parser/node_fields.hpp"
#include "core/subscriptions/subscription_parser/share_link_parts.hpp"
#include "util/ids.hpp"
#include "util/json_limits.hpp"
#include "util/text/base64.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"
#include "util/text/yaml_tree.hpp"

namespace zephlin::subscription_parser {
namespace {

using detail::trimmed;

using util::Json;

// Words of information pseudo-node names; the pattern is built from them, and so is the quick test
// that settles most names without it.
constexpr std::string_view kInfoCjkWords[] = {
    "剩余流量", "可用流量", "套餐流量", "套餐总量", "总流量",   "已用流量", "过期时间", "到期时间",
    "套餐到期", "账号到期", "距离到期", "剩余天数", "流量重置", "重置时间", "下次重置", "官网",
    "官方网站", "官方频道", "官方群",   "续费",     "购买套餐", "工单",     "客服",
};
constexpr std::string_view kInfoAsciiWords[] = {"remaining", "traffic", "expir", "official", "renew", "website"};
// "\s" would mean any Unicode White_Space in the pattern; RE2's own \s is ASCII only.
constexpr std::string_view kDaysLeft =
    "days?[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]*left";

std::string info_pattern() {
  std::string p = "(?i)(";
  for (std::string_view w : kInfoCjkWords) (p += w) += '|';
  for (std::string_view w : kInfoAsciiWords) (p += w) += '|';
  p += kDaysLeft;
  p += ')';
  return p;
}

const RE2& info_regex() {
  static const RE2 re(info_pattern());
  return re;
}

// Whether the pattern could match: some word of it must occur, and the CJK words (which have no case)
// each start with a character a match holds. ASCII is compared lower-cased; the letters that fold to
// ASCII ones (the long s, the Kelvin sign) and ill-formed bytes leave the question to the pattern. Most
// node names are settled here.
bool may_be_info_name(std::string_view name) {
  static const std::vector<char32_t> firsts = [] {
    std::vector<char32_t> f;
    for (std::string_view w : kInfoCjkWords) f.push_back(util::text::decode_utf8(w).value);
    return f;
  }();
  // A bit per first character's value modulo 64: most characters of a name are settled by it.
  static const std::uint64_t first_bits = [] {
    std::uint64_t b = 0;
    for (char32_t c : firsts) b |= std::uint64_t{1} << (c & 63);
    return b;
  }();
  // Node names are short: most are folded on the stack.
  char small[128];
  std::string large;
  char* folded = small;
  if (name.size() > sizeof small) {
    large.resize(name.size());
    folded = large.data();
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      folded[length++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      ++i;
      continue;
    }
    const util::text::DecodedChar d = util::text::decode_utf8(name.substr(i));
    if (!d.valid || d.value == U'\u017F' || d.value == U'\u212A') return true;
    if (((first_bits >> (d.value & 63)) & 1) != 0 && std::find(firsts.begin(), firsts.end(), d.value) != firsts.end())
      return true;
    // A stand-in byte no word holds; the Unicode spaces of "days left" still leave "left" whole.
    folded[length++] = '\0';
    i += d.length;
  }
  // One pass over the folded name: only a word's first letter starts a comparison.
  static constexpr std::array<bool, 128> kStarts = [] {
    std::array<bool, 128> t{};
    for (std::string_view w : kInfoAsciiWords) t[static_cast<unsigned char>(w[0])] = true;
    t['l'] = true;
    return t;
  }();
  const std::string_view text(folded, length);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 128 || !kStarts[c]) continue;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("left")) return true;
    for (std::string_view w : kInfoAsciiWords)
      if (rest.starts_with(w)) return true;
  }
  return false;
}

// Steps shared by the JSON and YAML readings: a document is used when it has an
// "outbounds" or a "proxies" array.
bool read_document(Json&& doc_in, std::string_view singbox_label, std::string_view clash_label,
                   const Origin& source, ParseResult& out) {
  if (!doc_in.is_object()) return false;
  const Json* outbounds = detail::member(doc_in, "outbounds");
  const Json* proxies = detail::member(doc_in, "proxies");
  const bool singbox = outbounds != nullptr && outbounds->is_array();
  if (!singbox && !(proxies != nullptr && proxies->is_array())) return false;
  // The nodes' raw members refer into the document the result keeps, so each entry is held once.
  const util::JsonValue document(std::make_shared<const Json>(std::move(doc_in)));
  const Json& doc = *document;
  if (singbox) {
    out.format = singbox_label;
    out.nodes = singbox_document_nodes(document, doc["outbounds"].get_ref<const Json::array_t&>(), source,
                                           &out.warnings);
    const Json* endpoints = detail::member(doc, "endpoints");
    if (endpoints != nullptr && endpoints->is_array())
      for (ProxyNode& n : singbox_endpoint_nodes(document, endpoints->get_ref<const Json::array_t&>(), source,
                                                 &out.warnings))
        out.nodes.push_back(std::move(n));
  } else {
    out.format = clash_label;
    out.nodes =
        clash_document_nodes(document, doc["proxies"].get_ref<const Json::array_t&>(), source, &out.warnings);
  }
  out.hasStrategy = has_strategy(doc);
  out.document = document;
  return true;
}

// The whole YAML document as the result keeps it, converted when first read.
class TreeDocument final : public util::JsonValue::Recipe {
 public:
  explicit TreeDocument(std::shared_ptr<const util::text::YamlTree> tree) : tree_(std::move(tree)) {}
  bool nests_within(int levels) const override { return tree_->node(util::text::YamlTree::root()).depth <= levels; }

 protected:
  Json build() const override { return tree_->to_json(util::text::YamlTree::root()); }

 private:
  std::shared_ptr<const util::text::YamlTree> tree_;
};

// read_document for a YAML text: a Clash document is read from the tree itself, so that its JSON form is
// built only for what is read later (each node's raw, the document); a sing-box one goes through JSON.
bool read_yaml_document(const std::shared_ptr<const util::text::YamlTree>& tree, const Origin& source,
                        ParseResult& out) {
  using Tree = util::text::YamlTree;
  using Kind = Tree::Kind;
  const Tree::Index root = Tree::root();
  if (tree->kind(root) != Kind::mapping) return false;
  auto is = [&](std::string_view key, Kind kind) {
    const auto m = tree->member(root, key);
    return m && tree->kind(*m) == kind;
  };
  // Only a proxy may lose a value to its depth (it is then skipped); anywhere else the document is refused.
  if (is("outbounds", Kind::sequence))
    return tree->cut_count() == 0 &&
           read_document(tree->to_json(root), kFormatSingboxYaml, kFormatClashYaml, source, out);
  const auto proxies = tree->member(root, "proxies");
  if (!proxies || tree->kind(*proxies) != Kind::sequence) return false;
  if (tree->cuts_within(*proxies) != tree->cut_count()) return false;
  out.format = kFormatClashYaml;
  out.nodes = clash_tree_nodes(tree, *proxies, source, &out.warnings);
  // As has_strategy asks of the JSON form.
  out.hasStrategy = is("proxy-groups", Kind::sequence) || is("rules", Kind::sequence) ||
                    is("rule-providers", Kind::mapping) || is("route", Kind::mapping);
  out.document = util::JsonValue(std::make_shared<const TreeDocument>(tree));
  return true;
}

// Without a ":" no JSON or YAML mapping has a member, and without these words, or a backslash that could
// spell them through an escape, no reading of the text can find either array; long link lists and base64
// bodies (which hold no ":") skip both readings.
bool may_hold_document(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return false;
  return text.find("proxies") != std::string_view::npos || text.find("outbounds") != std::string_view::npos ||
         text.find('\\') != std::string_view::npos;
}

// Whether "[Proxy]" or "[proxy]" occurs in the text.
bool has_proxy_header(std::string_view text) {
  for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    if (rest.starts_with("Proxy]") || rest.starts_with("proxy]")) return true;
  }
  return false;
}

// A link named in a warning by its place in the list, its scheme and its name after "#"; never by the
// rest of it, which may hold a password.
std::string link_label(std::size_t index, std::string_view line) {
  std::string s = "第 " + std::to_string(index + 1) + " 条";
  const std::size_t sep = line.find("://");
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  if (sep != std::string_view::npos && sep > 0 && sep <= 16 &&
      std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(sep), scheme_char)) {
    s += ' ';
    s += util::text::to_lower(line.substr(0, sep));
    s += " 链接";
  } else {
    s += "内容";
  }
  const std::size_t hash = line.find('#');
  if (hash != std::string_view::npos) {
    const std::string name = percent_decode_lossy(line.substr(hash + 1));
    if (!name.empty()) s += " " + detail::shown(name);
  }
  return s;
}

// The entry lists of a document that was read. A node's raw that is one of their elements needs no walk
// to know that it nests within the node list's limit: the readers refuse documents nested deeper than
// that limit, and such an entry lies two levels inside its document, as deep as a raw lies in the list.
struct DocumentLists {
  const Json* lists[2] = {nullptr, nullptr};
  bool holds(const Json& v) const {
    const std::less<const Json*> before;
    for (const Json* l : lists) {
      if (l == nullptr || !l->is_array() || l->empty()) continue;
      const Json::array_t& a = l->get_ref<const Json::array_t&>();
      if (!before(&v, a.data()) && before(&v, a.data() + a.size())) return true;
    }
    return false;
  }
};

DocumentLists document_lists(const ParseResult& r) {
  DocumentLists d;
  if (r.document) {
    d.lists[0] = detail::member(r.document->get(), "proxies");
    d.lists[1] = detail::member(r.document->get(), "outbounds");
  }
  return d;
}

// node_store::fits_in_list, without walking a raw that is an element of the document's lists.
bool fits_in_list(const ProxyNode& n, const DocumentLists& lists) {
  // A raw still to be built may know its nesting without being built.
  const bool raw_fits = n.raw && (n.raw->known_within(util::kMaxNesting - 2) || lists.holds(n.raw->get()));
  if (!raw_fits) return node_store::fits_in_list(n);
  for (const auto* v : {&n.headers, &n.extra})
    if (*v && !(*v)->known_within(util::kMaxNesting - 2) && !util::fits_at((*v)->get(), 2)) return false;
  return true;
}

// What the last pass over a result's nodes decides: information nodes go with a warning each; a node
// nodes.json could not hold would make the whole list unreadable at the next start, and those are
// counted in one warning after. Link lists decide it as each node is read, while the node is at hand.
struct NodeChecks {
  bool done = false;  // every node of the result has been checked
  DocumentLists lists;  // of the document the nodes were read from
  std::size_t too_deep = 0;
  std::vector<std::string> info;  // warnings for information nodes, in node order

  // False when the node is to go.
  bool keep(const ProxyNode& n, const DocumentLists& lists) {
    if (is_info_node(n.name)) {
      info.push_back(detail::shown(n.name) + " 是订阅信息，未作为节点导入");
      return false;
    }
    if (fits_in_list(n, lists)) return true;
    ++too_deep;
    return false;
  }
  void add_info_to(std::vector<std::string>& warnings) {
    for (std::string& w : info) warnings.push_back(std::move(w));
    info.clear();
  }
};

// Lines that are not links at all are named only where the text was a link list: for a text of
// another kind they would only repeat that nothing was recognised. Returns how many lines gave a node,
// before the checks.
std::size_t read_links(const std::vector<std::string_view>& lines, const Origin& source, bool name_every_line,
                       ParseResult& out, NodeChecks& checks) {
  out.nodes.reserve(lines.size());
  struct Skip {
    bool link;
    std::string text;
  };
  std::vector<Skip> skips;
  std::size_t read = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // One line of bytes that are not text is skipped alone; its bytes are not repeated in the warning.
    if (!util::text::is_valid_utf8(line)) {
      skips.push_back({true, detail::skipped("第 " + std::to_string(i + 1) + " 条", "不是有效的 UTF-8 文本")});
      continue;
    }
    // Read in place: a node is large, and a list holds thousands.
    if (auto read_line = read_uri_line(line, source, out.nodes.emplace_back()); !read_line.ok()) {
      out.nodes.pop_back();
      const bool link = line.find("://") != std::string_view::npos;
      skips.push_back({link, detail::skipped(link_label(i, line), link ? read_line.error() : std::string("不是分享链接"))});
      continue;
    }
    ++read;
    if (!checks.keep(out.nodes.back(), DocumentLists{})) out.nodes.pop_back();
  }
  const bool all = name_every_line || read > 0;
  for (Skip& s : skips)
    if (all || s.link) out.warnings.push_back(std::move(s.text));
  checks.add_info_to(out.warnings);
  checks.done = true;
  return read;
}

ParseResult recognise(std::string_view text, const Origin& source, NodeChecks& checks) {
  ParseResult out;
  // Files saved by some editors start with a byte order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string_view trimmed = util::text::trim(text);
  if (trimmed.empty()) {
    out.format = kFormatEmpty;
    return out;
  }
  // A base64 body holds no ":" and no "[": each question about the whole text is one scan of it.
  const bool has_colon = trimmed.find(':') != std::string_view::npos;
  if (has_colon && may_hold_document(trimmed)) {
    // Only an object can be a document, and a JSON object starts with "{": a YAML text is not scanned twice.
    if (auto json = trimmed.front() == '{' ? detail::read_json(trimmed) : std::nullopt) {
      if (read_document(std::move(*json), kFormatSingboxJson, kFormatClashJson, source, out)) {
        checks.lists = document_lists(out);
        return out;
      }
    }
    util::text::YamlOptions cut;
    cut.cut_too_deep = true;
    if (auto yaml = util::text::YamlTree::read(trimmed, cut)) {
      if (read_yaml_document(*yaml, source, out)) {
        // The raws of a Clash document read from the tree are not parts of its JSON form.
        if (out.format == kFormatSingboxYaml) checks.lists = document_lists(out);
        return out;
      }
    }
  }
  std::vector<std::string> section_warnings;
  if (has_proxy_header(trimmed)) {
    ProxySection section = parse_proxy_section(trimmed, source);
    if (!section.nodes.empty()) {
      out.format = kFormatProxySection;
      out.nodes = std::move(section.nodes);
      out.hasStrategy = section.hasStrategy;
      out.warnings = std::move(section.warnings);
      return out;
    }
    section_warnings = std::move(section.warnings);
  }
  const std::vector<std::string_view> lines = non_empty_lines(trimmed);
  if (lines.size() == 1 && (!has_colon || lines.front().find("://") == std::string_view::npos)) {
    // Decoded as bytes: one line that is not UTF-8 is skipped by itself, not the whole body.
    auto decoded = util::text::decode_base64_bytes(lines.front());
    if (decoded && decoded->find("://") != std::string::npos) {
      out.format = kFormatBase64;
      read_links(non_empty_lines(*decoded), source, true, out, checks);
      return out;
    }
  }
  const std::size_t read = read_links(lines, source, false, out, checks);
  out.format = read == 0 ? kFormatUnknown : kFormatUriList;
  if (read == 0 && out.warnings.empty() && section_warnings.empty())
    out.warnings.push_back("未能识别内容：不是订阅链接列表、base64 订阅、Clash 或 sing-box 配置");
  // A proxy section that gave nothing explains an empty result; beside links that were read it is noise.
  if (read == 0 && !section_warnings.empty()) {
    section_warnings.insert(section_warnings.end(), std::make_move_iterator(out.warnings.begin()),
                            std::make_move_iterator(out.warnings.end()));
    out.warnings = std::move(section_warnings);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Sized once: a list holds thousands of lines. A text of one line (a base64 body) is scanned once.
  std::size_t breaks = 0;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++breaks;
  if (breaks == 0) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    text = util::text::trim(text);
    if (!text.empty()) lines.push_back(text);
    return lines;
  }
  lines.reserve(breaks + 1);
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimmed(line);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

bool has_strategy(const Json& doc) {
  if (!doc.is_object()) return false;
  auto is = [&](std::string_view key, bool (Json::*test)() const noexcept) {
    const Json* m = detail::member(doc, key);
    return m != nullptr && (m->*test)();
  };
  return is("proxy-groups", &Json::is_array) || is("rules", &Json::is_array) ||
         is("rule-providers", &Json::is_object) || is("route", &Json::is_object) || is("outbounds", &Json::is_array);
}

bool is_info_node(std::string_view name) {
  if (!may_be_info_name(name)) return false;
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), info_regex());
}

ParseResult parse_text(std::string_view text, std::string_view source) {
  return parse_text(text, source, util::random_ids());
}

ParseResult parse_text(std::string_view text, std::string_view source, util::IdSource& ids) {
  NodeChecks checks;
  ParseResult out = recognise(text, Origin(source, ids), checks);
  if (!checks.done) {
    std::erase_if(out.nodes, [&](const ProxyNode& n) { return !checks.keep(n, checks.lists); });
    checks.add_info_to(out.warnings);
  }
  if (checks.too_deep > 0)
    out.warnings.push_back(std::to_string(checks.too_deep) + " node(s) skipped: " + util::too_deep_message());
  return out;
}

}  // namespace zephlin::subscription_parser

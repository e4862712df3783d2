/*
 * Reads one YAML document by walking libyaml's events into a flat node list, which can then be
 * converted to JSON. A stack holds the open containers; each scalar, alias or closed container is
 * delivered to the top frame, which pairs keys with values, adds up sizes and refuses duplicate
 * keys. Texts sit in one arena and nodes refer to them by offset. An alias of a container is a
 * single node pointing back at the original, expanded during conversion but charged to the limits
 * when it is met.
 */
#include "util/text/yaml.hpp"

#include "util/text/yaml_tree.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/text/utf8.hpp"

namespace zephlin::util::text {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string at_mark(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line + 1) + " column " + std::to_string(column + 1);
}
std::string at_mark(const yaml_mark_t& m) { return at_mark(m.line, m.column); }

// Reader errors come with a byte offset only; count lines and characters up to it.
std::string at_offset(std::string_view text, std::size_t offset) {
  std::size_t line = 0, column = 0;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset;) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
      ++i;
      continue;
    }
    const std::size_t n = std::max<std::size_t>(1, decode_utf8(text.substr(i, offset - i)).length);
    i += n;
    ++column;
  }
  return at_mark(line, column);
}

// ---------------------------------------------------------------- core-schema scalars

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> as_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

using Kind = YamlTree::Kind;
using Node = YamlTree::Node;

Node typed(Kind k) {
  Node n;
  n.kind = k;
  return n;
}

// Digits in a radix; a value beyond 64 bits becomes a double, as JSON readers do with such numbers.
Node unsigned_digits(std::string_view digits, unsigned radix, bool negative) {
  std::uint64_t v = 0;
  bool overflow = false;
  double d = 0;
  for (char c : digits) {
    const unsigned x = is_dec(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    d = d * radix + x;
    // The test v * radix + x > max, rearranged so that it cannot wrap itself. For
    // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
    // passes; a final 6 instead of 5 lowers the bound to 1844674407370955160 and sets overflow.
    if (v > (std::numeric_limits<std::uint64_t>::max() - x) / radix) overflow = true;
    v = v * radix + x;
  }
  Node n;
  // A number without a minus sign is stored unsigned even when it would fit a signed type, so
  // readers of integers must handle both kinds.
  if (!negative) {
    n.kind = overflow ? Kind::real : Kind::unsigned_integer;
    if (overflow) n.v.d = d;
    else n.v.u = v;
    return n;
  }
  // The negative range reaches one further than the positive: -9223372036854775808 stays an
  // integer and -9223372036854775809 becomes a real.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;
  if (overflow || v > kMinMagnitude) {
    n.kind = Kind::real;
    n.v.d = -d;
    return n;
  }
  n.kind = Kind::integer;
  // 2^63 has no positive int64 form to negate, so the minimum is given directly.
  n.v.i = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return n;
}

std::optional<Node> as_int(std::string_view s) {
  // The prefixed forms take no sign, so -0x10 ends up a string. A leading zero alone means
  // nothing: 010 is decimal ten.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct)) return unsigned_digits(s.substr(2), 8, false);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex)) return unsigned_digits(s.substr(2), 16, false);
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!all_of(digits, is_dec)) return std::nullopt;
  return unsigned_digits(digits, 10, negative);
}

// [-+]? ( "." [0-9]+ | [0-9]+ ( "." [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, plus .inf and .nan.
std::optional<double> as_float(std::string_view s) {
  // The sign is split off and put back at the end because from_chars accepts a leading minus but
  // not a plus.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Tested against s, not body, so a signed -.nan stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  // The shape is checked by hand first: from_chars alone would also take words such as inf and
  // would stop quietly before trailing text.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_dec(body[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && is_dec(body[i])) ++i, ++frac_digits;
  }
  // A digit is needed on one side of the dot: 5. and .5 are floats, while a lone dot and .e5 are
  // strings.
  if (int_digits == 0 && (!dot || frac_digits == 0)) return std::nullopt;
  bool exp_negative = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) exp_negative = body[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < body.size() && is_dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) v = exp_negative ? 0.0 : std::numeric_limits<double>::infinity();
  else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

Node real(double d) {
  Node n = typed(Kind::real);
  n.v.d = d;
  return n;
}
Node boolean(bool b) {
  Node n = typed(Kind::boolean);
  n.v.b = b;
  return n;
}

// The type and value of a plain scalar; its text is the caller's to set.
Node resolve_plain(std::string_view s) {
  // The empty scalar returns here, so s[0] below exists. The null words are settled here too,
  // which is why n and N are missing from the letters tested next.
  if (is_null(s)) return typed(Kind::null);
  // Most plain scalars are words: only a digit, a sign, a dot or a first letter of the few words
  // above can start anything but a string.
  const char c = s[0];
  if (!is_dec(c) && c != '-' && c != '+' && c != '.' && c != 't' && c != 'T' && c != 'f' && c != 'F')
    return typed(Kind::string);
  if (auto b = as_bool(s)) return boolean(*b);
  // Integers go before floats, because as_float accepts 12 as well and would turn it into a real.
  if (auto i = as_int(s)) return *i;
  if (auto f = as_float(s)) return real(*f);
  return typed(Kind::string);
}

// ---------------------------------------------------------------- the event walk

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Owns one libyaml event for one turn of the loop. Its text, tag and anchor pointers die with it,
// so whatever must last is copied into the arena or a string.
struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

std::string_view str(const yaml_char_t* s) { return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view(); }

// What a finished value brings along: its node count, its text bytes and its nesting depth.
struct Weight {
  std::size_t nodes = 1;
  std::size_t bytes = 0;
  std::size_t depth = 0;
};

struct Anchor {
  // A scalar's copy (which may serve as a key), or for a container an alias node naming it.
  Node node;
  bool scalar = false;
  Weight weight;
};

// Mappings this large look keys up in a set rather than among their members.
constexpr std::uint32_t kKeySetFrom = 16;

struct Frame {
  YamlTree::Index index = 0;
  bool mapping = false;
  // Mapping events alternate between key and value: set_key sets this, delivered clears it once
  // the value is in.
  bool has_key = false;
  std::uint32_t key = 0, key_size = 0;  // the pending key's text in the arena
  yaml_mark_t key_mark{};
  std::string anchor;
  Weight weight;
  std::uint32_t count = 0;
  std::unique_ptr<std::unordered_set<std::string>> keys;  // set once the mapping is large
};

// Single use: run moves the nodes, texts and cut list into the tree. The builder keeps a view of
// the text and a reference to the options, so both must outlive it.
class YamlTreeBuilder {
 public:
  YamlTreeBuilder(std::string_view text, const YamlOptions& o) : text_(text), o_(o) {
    // Scalar texts are at most as long as they are written (a UTF-16 text may grow, which is rare).
    arena_.reserve(text.size());
    // About one node per 24 bytes in proxy lists; room for more costs only address space until used,
    // while each doubling would copy every node and touch fresh memory again.
    nodes_.reserve(text.size() / 16 + 16);
  }

  Result<std::shared_ptr<const YamlTree>> run() {
    Parser parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
    int documents = 0;
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser.p, &ev.e)) return err(parser_error(parser.p));
      ev.live = true;
      const yaml_event_t& e = ev.e;
      // Inside a cut container every event is passed over until its end.
      if (skipping_ > 0) {
        // skipping_ counts the open containers of the cut part, itself included: for [a, [b]] it
        // goes 1, 2, 1, 0. Scalars and aliases inside make no nodes, and anchors inside are not
        // recorded.
        if (e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT) ++skipping_;
        if (e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT) --skipping_;
        continue;
      }
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          if (documents == 0) return err("the YAML text holds no document");
          return std::make_shared<const YamlTree>(std::move(nodes_), std::move(arena_), std::move(cut_));
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            return err("the YAML text holds more than one document (the second starts" + at_mark(e.start_mark) + ")");
          break;
        case YAML_SCALAR_EVENT: {
          const std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          auto text = keep(value);
          if (!text) return std::move(text).take_error();
          // A tagged or anchored key takes the longer path below: its tag may not fit the text,
          // which is an error, and its anchor must be recorded.
          if (awaiting_key() && !e.data.scalar.anchor && !e.data.scalar.tag) {
            // The common key: only its text is needed.
            Frame& top = stack_.back();
            // A key counts as a node towards the alias limits although the tree has no node for
            // it.
            top.weight.nodes += 1;
            top.weight.bytes += value.size();
            set_key(top, *text, value.size(), e.start_mark);
            break;
          }
          auto v = scalar(value, str(e.data.scalar.tag), e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE, e.start_mark);
          if (!v) return std::move(v).take_error();
          v->text = *text;
          v->text_size = static_cast<std::uint32_t>(value.size());
          const Weight w{1, value.size(), 0};
          if (e.data.scalar.anchor) anchors_[std::string(str(e.data.scalar.anchor))] = Anchor{*v, true, w};
          if (auto s = deliver_scalar(*v, w, e.start_mark); !s) return err(s.error());
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name(str(e.data.alias.anchor));
          const auto it = anchors_.find(name);
          if (it == anchors_.end()) return err("undefined alias `" + name + "`" + at_mark(e.start_mark));
          const Anchor& a = it->second;
          // Charged at full expanded size, nested aliases included. A list of 9 scalars weighs 10
          // nodes; a list of ten aliases to it weighs 101, so one alias to that adds 101. The
          // totals run over the whole document, which stops short texts from expanding
          // exponentially.
          alias_nodes_ += a.weight.nodes;
          alias_bytes_ += a.weight.bytes;
          if (alias_nodes_ > o_.max_alias_nodes || alias_bytes_ > o_.max_alias_bytes)
            return err("YAML aliases expand beyond the limit of " + std::to_string(o_.max_alias_nodes) + " nodes or " +
                       std::to_string(o_.max_alias_bytes) + " bytes" + at_mark(e.start_mark));
          // The depth is what writing the value out here would give: two open containers and an
          // aliased list of lists make 4.
          if (stack_.size() + a.weight.depth > o_.max_depth) return err(too_deep(e.start_mark));
          if (a.scalar) {
            if (auto s = deliver_scalar(a.node, a.weight, e.start_mark); !s) return err(s.error());
            break;
          }
          if (awaiting_key()) return err("mapping keys must be scalars" + at_mark(e.start_mark));
          const Anchor copy = a;  // the table may change below
          const YamlTree::Index i = open_node(copy.node);
          // An alias holds no nodes of its own, so the next sibling follows directly; its members
          // are reached through the target.
          nodes()[i].end = i + 1;
          nodes()[i].depth = short_depth(copy.weight.depth);
          if (auto s = delivered(i, copy.weight); !s) return err(s.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (awaiting_key()) return err("mapping keys must be scalars" + at_mark(e.start_mark));
          if (stack_.size() + 1 > o_.max_depth && o_.cut_too_deep && !stack_.empty()) {
            // Taken before the null node is appended, so it is that node's index. Cuts are met in
            // document order, which keeps the list sorted for cuts_within.
            cut_.push_back(static_cast<YamlTree::Index>(nodes().size()));
            if (auto s = deliver_scalar(typed(Kind::null), Weight{1, 0, 0}, e.start_mark); !s) return err(s.error());
            skipping_ = 1;
            break;
          }
          if (stack_.size() + 1 > o_.max_depth) return err(too_deep(e.start_mark));
          const bool mapping = e.type == YAML_MAPPING_START_EVENT;
          const YamlTree::Index index = open_node(typed(mapping ? Kind::mapping : Kind::sequence));
          // Built in place: a frame is made and dropped for every container.
          Frame& f = stack_.emplace_back();
          f.mapping = mapping;
          f.index = index;
          if (const yaml_char_t* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor)
            f.anchor = str(anchor);
          f.weight.depth = 1;
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          const Frame& f = stack_.back();
          const YamlTree::Index index = f.index;
          const Weight weight = f.weight;
          Node& n = nodes()[index];
          // All members are in by now, so the current size is the index just past them. For [a,
          // [b]] the nodes are list, a, list, b with ends 4, 2, 4, 4.
          n.end = static_cast<YamlTree::Index>(nodes().size());
          n.count = f.count;
          n.depth = short_depth(weight.depth);
          // Recorded at the close, not the start: an alias inside its own container finds no
          // entry, or an earlier one of that name, so no node can come to contain itself and
          // to_json ends.
          if (!f.anchor.empty()) {
            Node alias = typed(Kind::alias);
            alias.v.target = index;
            anchors_[f.anchor] = Anchor{alias, false, weight};
          }
          // The pop comes before delivered, so that the top frame there is the parent.
          stack_.pop_back();
          if (auto s = delivered(index, weight); !s) return err(s.error());
          break;
        }
      }
    }
  }

 private:
  std::vector<Node>& nodes() { return nodes_; }
  std::vector<YamlTree::Index> cut_;
  std::size_t skipping_ = 0;
  bool awaiting_key() const { return !stack_.empty() && stack_.back().mapping && !stack_.back().has_key; }

  static std::uint16_t short_depth(std::size_t d) {
    return static_cast<std::uint16_t>(std::min<std::size_t>(d, std::numeric_limits<std::uint16_t>::max()));
  }

  std::string too_deep(const yaml_mark_t& m) const {
    return "YAML nesting deeper than " + std::to_string(o_.max_depth) + " levels" + at_mark(m);
  }

  // A scalar's text into the arena, where nodes and keys find it by offset.
  Result<std::uint32_t> keep(std::string_view value) {
    std::string& arena = arena_;
    // Offsets are 32 bits. The check subtracts instead of adding, so it cannot wrap, and it keeps
    // the arena size within that range for the next call.
    if (value.size() > std::numeric_limits<std::uint32_t>::max() - arena.size())
      return err("the YAML text is too large to read");
    const auto at = static_cast<std::uint32_t>(arena.size());
    arena.append(value);
    return at;
  }

  static void set_key(Frame& top, std::uint32_t key, std::size_t size, const yaml_mark_t& mark) {
    top.has_key = true;
    top.key = key;
    top.key_size = static_cast<std::uint32_t>(size);
    top.key_mark = mark;
  }

  // A known tag wins over the quoting: !!int "12" is an integer, !!float 3 a real, and !!int x an
  // error. A tag outside the known ones is ignored, so !foo 12 is still an integer. The node's
  // text is left to the caller.
  Result<Node> scalar(std::string_view value, std::string_view tag, bool plain, const yaml_mark_t& mark) const {
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return typed(Kind::string);
    if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) {
      const std::string_view type = tag.substr(kTagPrefix.size());
      std::optional<Node> v;
      if (type == "null" && is_null(value)) v = typed(Kind::null);
      if (type == "bool")
        if (auto b = as_bool(value)) v = boolean(*b);
      if (type == "int") v = as_int(value);
      if (type == "float") {
        if (auto f = as_float(value)) v = real(*f);
      }
      if (type == "null" || type == "bool" || type == "int" || type == "float") {
        if (!v) return err("invalid !!" + std::string(type) + " value `" + std::string(value) + "`" + at_mark(mark));
        return *v;
      }
    }
    return plain ? resolve_plain(value) : typed(Kind::string);
  }

  // A new node at the end, as the pending key's value when the open container is a mapping.
  YamlTree::Index open_node(Node n) {
    // The key comes from the frame, not from the node passed in, so an aliased value gets the key
    // it stands under.
    if (!stack_.empty() && stack_.back().mapping) {
      n.key = stack_.back().key;
      n.key_size = stack_.back().key_size;
    }
    const auto i = static_cast<YamlTree::Index>(nodes().size());
    nodes().push_back(n);
    return i;
  }

  // A scalar is a key where one is awaited, else a node.
  Status deliver_scalar(const Node& v, const Weight& w, const yaml_mark_t& mark) {
    // A tagged key, or an alias used as a key, gives up its type here: !!int 0x10 becomes the key
    // text 0x10.
    if (awaiting_key()) {
      Frame& top = stack_.back();
      add_weight(top, w);
      set_key(top, v.text, v.text_size, mark);
      return {};
    }
    const YamlTree::Index i = open_node(v);
    nodes()[i].end = i + 1;
    nodes()[i].depth = 0;
    return delivered(i, w);
  }

  static void add_weight(Frame& top, const Weight& w) {
    top.weight.nodes += w.nodes;
    top.weight.bytes += w.bytes;
    top.weight.depth = std::max(top.weight.depth, w.depth + 1);
  }

  // Node i, complete, joins the open container (or is the document).
  Status delivered(YamlTree::Index i, const Weight& w) {
    // With no container open this node is the document itself, at index 0.
    if (stack_.empty()) return {};
    Frame& top = stack_.back();
    add_weight(top, w);
    ++top.count;
    if (!top.mapping) return {};
    top.has_key = false;
    const std::string_view key(arena_.data() + top.key, top.key_size);
    bool duplicate = false;
    if (top.keys) {
      duplicate = !top.keys->emplace(key).second;
    } else {
      const std::vector<Node>& ns = nodes();
      // end jumps over whatever a member holds, so this compares direct members and stops at i,
      // the new one.
      for (YamlTree::Index m = top.index + 1; m != i && !duplicate; m = ns[m].end)
        duplicate = ns[m].key_size == top.key_size && std::string_view(arena_.data() + ns[m].key, ns[m].key_size) == key;
      // Up to the sixteenth member the scans cost at most 120 comparisons in all; from then on
      // each key is one lookup. Node i must have its end set before the call, since the loop that
      // fills the set steps past i through it.
      if (!duplicate && top.count == kKeySetFrom) {
        top.keys = std::make_unique<std::unordered_set<std::string>>();
        for (YamlTree::Index m = top.index + 1; m <= i; m = ns[m].end) top.keys->emplace(arena_.data() + ns[m].key, ns[m].key_size);
      }
    }
    if (duplicate) return err("duplicate mapping key `" + std::string(key) + "`" + at_mark(top.key_mark));
    return {};
  }

  std::string parser_error(const yaml_parser_t& p) const {
    std::string problem = p.problem ? p.problem : "invalid YAML";
    if (p.error == YAML_READER_ERROR) {
      if (p.problem_value != -1) {
        static constexpr char hex[] = "0123456789ABCDEF";
        const unsigned v = static_cast<unsigned>(p.problem_value);
        problem += " (byte 0x";
        problem += hex[(v >> 4) & 15];
        problem += hex[v & 15];
        problem += ")";
      }
      return problem + at_offset(text_, p.problem_offset);
    }
    if (p.error == YAML_MEMORY_ERROR) return "out of memory while reading YAML";
    std::string out = problem + at_mark(p.problem_mark);
    if (p.context) out += " (" + std::string(p.context) + at_mark(p.context_mark) + ")";
    return out;
  }

  std::string_view text_;
  const YamlOptions& o_;
  std::vector<Node> nodes_;
  std::string arena_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;
};

}  // namespace

Result<std::shared_ptr<const YamlTree>> YamlTree::read(std::string_view text, const YamlOptions& options) {
  return YamlTreeBuilder(text, options).run();
}

std::size_t YamlTree::cuts_within(Index i) const {
  if (cut_.empty()) return 0;
  // A subtree fills the index range from its node to end, so two binary searches count its cuts:
  // with cuts at 3, 7 and 9, a node at 5 ending at 9 has one.
  const Index from = resolved(i), to = nodes_[from].end;
  return static_cast<std::size_t>(std::lower_bound(cut_.begin(), cut_.end(), to) -
                                  std::lower_bound(cut_.begin(), cut_.end(), from));
}

std::optional<YamlTree::Index> YamlTree::member(Index m, std::string_view k) const {
  m = resolved(m);
  if (nodes_[m].kind != Kind::mapping) return std::nullopt;
  // Walks the direct members in document order, so a nested key of the same name does not match.
  // The result may be an alias node, which kind, text and to_json resolve themselves.
  for (Index i = m + 1; i != nodes_[m].end; i = nodes_[i].end)
    if (key(i) == k) return i;
  return std::nullopt;
}

// For a tree from read, recursion goes no deeper than its max_depth, since aliases were counted at
// full depth. Each alias is expanded into its own copy, and a cut container comes out as null.
Json YamlTree::to_json(Index i) const {
  const Node& n = nodes_[resolved(i)];
  switch (n.kind) {
    case Kind::null:
    case Kind::alias:
      return Json();
    case Kind::boolean:
      return Json(n.v.b);
    case Kind::integer:
      return Json(n.v.i);
    case Kind::unsigned_integer:
      return Json(n.v.u);
    case Kind::real:
      return Json(n.v.d);
    case Kind::string:
      return Json(std::string(arena_.data() + n.text, n.text_size));
    case Kind::sequence: {
      Json out = Json::array();
      auto& a = out.get_ref<Json::array_t&>();
      a.reserve(n.count);
      for (Index c = resolved(i) + 1; c != n.end; c = nodes_[c].end) a.push_back(to_json(c));
      return out;
    }
    case Kind::mapping: {
      Json out = Json::object();
      auto& o = out.get_ref<Json::object_t&>();
      for (Index c = resolved(i) + 1; c != n.end; c = nodes_[c].end) o.emplace(std::string(key(c)), to_json(c));
      return out;
    }
  }
  return Json();
}

Result<Json> parse_yaml(std::string_view text, const YamlOptions& options) {
  auto tree = YamlTree::read(text, options);
  if (!tree) return std::move(tree).take_error();
  return (*tree)->to_json(YamlTree::root());
}

}  // namespace zephlin::util::text

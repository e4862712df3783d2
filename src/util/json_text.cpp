/*
 * Parses JSON text into a tree of nodes that carry byte offsets, and converts such a tree to Json.
 * The library's parser reads through CountingIter, which publishes its place in a cursor that
 * Builder looks at when an event arrives. Builder keeps a stack of open containers and gathers
 * their children in one scratch list per level until each container closes. On failure it holds
 * the position, the token and the library's message, from which parse() words an error with line
 * and column.
 */
#include "util/json_text.hpp"

#include <nlohmann/json.hpp>

#include <iterator>

#include "util/json_limits.hpp"

namespace zephlin::util::jsontext {
namespace {

// Iterator over the text that publishes how far the parser has read.
struct CountingIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  // Points at a variable in parse(). The library copies iterators, and through this pointer the
  // copies all report to the same place.
  const char** cursor = nullptr;
  reference operator*() const { return *p; }
  CountingIter& operator++() {
    ++p;
    *cursor = p;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter t = *this;
    ++*this;
    return t;
  }
  bool operator==(const CountingIter& o) const { return p == o.p; }
  bool operator!=(const CountingIter& o) const { return p != o.p; }
};

// Receives the parser's events; a callback that returns false stops the parse.
class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  Builder(std::string_view text, const char** cursor) : text_(text), cursor_(cursor) {}

  bool null() { return scalar(Node::Kind::Null); }
  bool boolean(bool v) {
    Node& n = push_scalar(Node::Kind::Bool);
    n.b = v;
    return true;
  }
  bool number_integer(std::int64_t v) {
    if (v == 0) {
      // Only "-0" reaches here with zero; it is a floating point number.
      Node& n = push_scalar(Node::Kind::Float);
      n.f = -0.0;
      n.s = "-0";
      return true;
    }
    Node& n = push_scalar(Node::Kind::Int);
    n.i = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    Node& n = push_scalar(Node::Kind::UInt);
    n.u = v;
    return true;
  }
  // The text as written is kept beside the double, so 1.10 does not lose its last zero. An integer
  // too large for 64 bits, such as 18446744073709551616, also arrives here.
  bool number_float(double v, const std::string& s) {
    Node& n = push_scalar(Node::Kind::Float);
    n.f = v;
    n.s = s;
    return true;
  }
  // Copied, in a block of their own length: the lexer keeps its buffer for the next one.
  bool string(std::string& v) {
    Node& n = push_scalar(Node::Kind::String);
    n.s = v;
    return true;
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(std::string& k) {
    // Held until the member's value arrives, when slot() stores the two together.
    pending_key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_token_ = last_token;
    error_what_ = ex.what();
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_ || too_deep_; }
  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }
  const std::string& error_token() const { return error_token_; }
  const std::string& error_what() const { return error_what_; }
  Node take_root() { return std::move(root_); }
  std::size_t stack_depth() const { return stack_.size(); }
  bool stack_top_is_array() const { return !stack_.empty() && stack_.back()->kind == Node::Kind::Array; }

 private:
  // The parser has already read the token when its event arrives, so this is a place past it, not
  // its first byte: in "[true]" the scalar gets offset 5, and in "[]" the array gets offset 1 and
  // end offset 2.
  std::size_t pos() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

  Node& slot() {
    if (stack_.empty()) {
      root_ = Node{};
      return root_;
    }
    const std::size_t level = stack_.size() - 1;
    if (stack_.back()->kind == Node::Kind::Array) {
      items_[level].emplace_back();
      return items_[level].back();
    }
    // Repeated names are not merged: each one adds a member, in text order.
    members_[level].emplace_back(pending_key_, Node{});
    return members_[level].back().second;
  }
  Node& push_scalar(Node::Kind k) {
    Node& n = slot();
    n.kind = k;
    n.offset = pos();
    return n;
  }
  bool scalar(Node::Kind k) {
    push_scalar(k);
    return true;
  }
  bool open(Node::Kind k) {
    // Refused while reading, before a deep tree could exhaust the stack when converted or destroyed.
    if (stack_.size() >= static_cast<std::size_t>(kMaxNesting)) {
      too_deep_ = true;
      error_position_ = pos();
      return false;
    }
    Node& n = push_scalar(k);
    // The pointer holds while the container is open: its own list gets no sibling before it
    // closes, and growing the outer lists below moves the inner vectors without moving their
    // nodes.
    stack_.push_back(&n);
    if (items_.size() < stack_.size()) {
      items_.resize(stack_.size());
      members_.resize(stack_.size());
    }
    return true;
  }
  bool close() {
    Node* n = stack_.back();
    n->end_offset = pos();
    // Each container gets its children in one block of their number, gathered on its level's
    // scratch list: grown in place, containers would leave the blocks they outgrew free inside the
    // tree, and what the records read from the tree allocates would fill them, so that the tree, once
    // freed, lies in holes between those records that the heap cannot give back.
    const std::size_t level = stack_.size() - 1;
    auto& items = items_[level];
    auto& members = members_[level];
    n->items.reserve(items.size());
    std::move(items.begin(), items.end(), std::back_inserter(n->items));
    // Emptied so that the next container on this level does not inherit these children; the list's
    // capacity stays for reuse.
    items.clear();
    n->members.reserve(members.size());
    std::move(members.begin(), members.end(), std::back_inserter(n->members));
    members.clear();
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const char** cursor_;
  Node root_;
  std::vector<Node*> stack_;
  // The children of the open container at each level, until it closes.
  std::vector<std::vector<Node>> items_;
  std::vector<std::vector<std::pair<std::string, Node>>> members_;
  std::string pending_key_;
  bool failed_ = false;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
  std::string error_token_;
  std::string error_what_;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Last significant character before offset, or 0.
char last_significant(std::string_view text, std::size_t end) {
  while (end > 0) {
    char c = text[end - 1];
    if (!is_ws(c)) return c;
    --end;
  }
  return 0;
}

std::string syntax_message(const Builder& b, std::string_view text, std::size_t offset) {
  const std::string& what = b.error_what();
  const std::string& tok = b.error_token();
  auto has = [&](const char* s) { return what.find(s) != std::string::npos; };
  if (has("missing closing quote")) return "EOF while parsing a string";
  // Tested before the "expected" phrases because one message can hold both: for "[1" the library
  // names the unexpected end and the missing ']'. That text gives "EOF while parsing a list",
  // while "[1," gives "EOF while parsing a value".
  if (has("unexpected end of input") || (tok.empty() && offset >= text.size())) {
    if (b.stack_depth() == 0) return "EOF while parsing a value";
    char last = last_significant(text, text.size());
    if (last == ',' || last == ':') return "EOF while parsing a value";
    return b.stack_top_is_array() ? "EOF while parsing a list" : "EOF while parsing an object";
  }
  if (has("expected end of input")) return "trailing characters";
  // The offset counts the bytes read, so for "[1,]" it is 4: text[3] is the bracket and the last
  // significant character before it is the comma. Tested before the key case, which "{\"a\":1,}"
  // would otherwise match.
  if (offset > 0 && offset <= text.size() && (text[offset - 1] == ']' || text[offset - 1] == '}') &&
      last_significant(text, offset - 1) == ',')
    return "trailing comma";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("surrogate")) return "lone leading surrogate in hex escape";
  if (has("forbidden character after backslash") || has("'\\u' must be followed")) return "invalid escape";
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("invalid number")) return "invalid number";
  if (has("expected ']'")) return "expected `,` or `]`";
  if (has("expected '}'")) return "expected `,` or `}`";
  if (has("expected ':'")) return "expected `:`";
  if (has("expected string literal") || has("object key")) return "key must be a string";
  if (has("invalid literal")) return "expected ident";
  return "expected value";
}

void to_json_into(const Node& n, Json& out) {
  switch (n.kind) {
    case Node::Kind::Null: out = nullptr; break;
    case Node::Kind::Bool: out = n.b; break;
    case Node::Kind::Int: out = n.i; break;
    case Node::Kind::UInt: out = n.u; break;
    case Node::Kind::Float: out = n.f; break;
    case Node::Kind::String: out = n.s; break;
    case Node::Kind::Array:
      out = Json::array();
      for (const auto& e : n.items) {
        // A placeholder goes in first and is filled in place; the reference from back() is used
        // only before the next push.
        out.push_back(nullptr);
        to_json_into(e, out.back());
      }
      break;
    case Node::Kind::Object:
      out = Json::object();
      // A repeated name overwrites the earlier value, so {"a":1,"a":2} becomes {"a":2}.
      for (const auto& [k, v] : n.members) to_json_into(v, out[k]);
      break;
  }
}
}  // namespace

Node::Node() = default;
Node::~Node() = default;
Node::Node(const Node&) = default;
// With noexcept, a growing vector moves its nodes instead of copying whole subtrees.
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;

std::string Document::at(const std::string& message, std::size_t offset) const {
  return message + at_line_column(text, offset);
}

Result<Document> parse(std::string_view text) {
  const char* cursor = text.data();
  CountingIter first{text.data(), &cursor};
  CountingIter last{text.data() + text.size(), &cursor};
  Builder b(text, &cursor);
  Document doc;
  doc.text = text;
  // The library would skip a byte-order mark; stored files must not start with one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return err(doc.at("expected value", 1));
  // The first flag is strict mode, which makes anything but white space after the value an error;
  // the second keeps comments refused.
  bool ok = nlohmann::json::sax_parse(first, last, &b, nlohmann::json::input_format_t::json, true, false);
  if (!ok || b.failed()) {
    // A refusal by open() ends the parse without a parse_error event, so there is no library
    // message to word and this case must be handled first.
    if (b.too_deep()) return err(doc.at(std::string(kTooDeep), b.error_position()));
    std::size_t offset = b.error_position();
    return err(doc.at(syntax_message(b, text, offset), offset));
  }
  doc.root = b.take_root();
  return doc;
}

Json to_json(const Node& n) {
  Json out;
  to_json_into(n, out);
  return out;
}

// A scalar counts 0 and an empty container 1, so "[[],1]" gives 2. This one recurses, which
// parse() bounds at 127 levels for its own trees.
int depth(const Node& n) {
  int best = 0;
  if (n.kind == Node::Kind::Array) {
    for (const auto& e : n.items) best = std::max(best, depth(e));
    return best + 1;
  }
  if (n.kind == Node::Kind::Object) {
    for (const auto& [k, v] : n.members) best = std::max(best, depth(v));
    return best + 1;
  }
  return 0;
}

}  // namespace zephlin::util::jsontext

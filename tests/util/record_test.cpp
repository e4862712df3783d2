/*
 * Checks that one table per struct is enough to read a record from JSON, write it back and spell
 * it as a TypeScript type. The reader tests feed the same input through read_text and read_value
 * and compare the two outcomes, since text carries positions and duplicate keys that a parsed
 * value no longer has. The writer tests take the tree from write as the reference and hold the
 * direct text writer to the same bytes. The last tests cover types that refer to themselves, share
 * a name or take in another record's members.
 */
#include "util/record.hpp"
#include "util/record_define.hpp"

#include <gtest/gtest.h>

namespace zephlin::util::rec {
namespace {

// Its one member is optional, so both {} and [] read as a present Inner with no n. The null and
// round-trip tests rely on that.
struct Inner {
  std::optional<std::uint32_t> n;
  bool operator==(const Inner&) const = default;
};
// The members cover each kind of presence the tables can declare. Adding one changes more than the
// struct: error texts count "8 elements", array input is matched by position, and the expected
// output lists the members in order.
struct Rec {
  std::string name;
  std::uint16_t port = 0;
  std::optional<bool> flag;
  std::optional<Inner> inner;
  std::optional<JsonValue> extra;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> counts;
  // The initial value is what a read leaves when the key is absent, so it must differ from 0 for
  // the test to tell a kept default from a cleared member.
  double ratio = 1.5;
};
enum class Color { red, green };
struct One {
  std::string id;
};
// The pointer only selects the overload by type and is never read. The table is a function static,
// so it is built on the first call and the returned reference stays valid.
const Table<One>& record_table(const One*) {
  static const Table<One> t{"One", {required("id", &One::id)}};
  return t;
}

const Table<Inner>& record_table(const Inner*) {
  static const Table<Inner> t{"Inner", {optional("n", &Inner::n)}};
  return t;
}
// The order of the fields is part of the behaviour: it sets positions in array input, which
// missing field is named first, and the order of written members. The kinds differ on null: "tags"
// as defaulted refuses it, while "counts" as defaulted_null takes it and stays empty.
const Table<Rec>& record_table(const Rec*) {
  static const Table<Rec> t{"Rec",
                            {required("name", &Rec::name), required("port", &Rec::port), optional("flag", &Rec::flag),
                             optional("inner", &Rec::inner), optional("extra", &Rec::extra),
                             defaulted("tags", &Rec::tags), defaulted_null("counts", &Rec::counts),
                             defaulted("ratio", &Rec::ratio)}};
  return t;
}
// The array is static because the span only points at it. Its order shows in the outside text too,
// as in "expected `red` or `green`" and the TypeScript union.
std::span<const std::pair<std::string_view, Color>> enum_variants(const Color*) {
  static const std::pair<std::string_view, Color> v[] = {{"red", Color::red}, {"green", Color::green}};
  return v;
}

// Folds a read into one string, "OK" or the message, so a table of cases can compare both. A
// message from text ends in " at line L column C", which callers cut off or match by prefix.
std::string text_error(std::string_view text) {
  auto r = read_text<Rec>(text);
  return r.ok() ? "OK" : r.error();
}
// The input has to be well-formed JSON, because Json::parse throws on anything else before
// read_value gets to run. Broken syntax is therefore tested through text_error alone.
std::string value_error(std::string_view text) {
  auto r = read_value<Rec>(Json::parse(text));
  return r.ok() ? "OK" : r.error();
}

TEST(RecordReader, FaultsFromTextAndFromValue) {
  struct Case {
    const char* input;
    const char* from_text;  // message without position
    const char* from_value;
  };
  // Arrays are read by position: ["a",1] fills name and port and leaves the other six absent,
  // while ["a"] lacks the required port and fails on its length. With nine elements the text
  // reader meets the extra one after the eighth and calls it trailing, whereas a parsed array
  // knows its size and reports 9. A whole number written as 443.0 is still refused for an integer.
  const Case cases[] = {
      {R"({"name":"a","port":1})", "OK", "OK"},
      {R"(["a",1])", "OK", "OK"},
      {R"({"port":1})", "missing field `name`", "missing field `name`"},
      {R"({})", "missing field `name`", "missing field `name`"},
      {R"({"name":null,"port":1})", "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {R"({"name":"a","port":"443"})", "invalid type: string \"443\", expected u16",
       "invalid type: string \"443\", expected u16"},
      {R"({"name":"a","port":65536})", "invalid value: integer `65536`, expected u16",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":443.0})", "invalid type: floating point `443.0`, expected u16",
       "invalid type: floating point `443.0`, expected u16"},
      {R"({"name":"a","port":1,"flag":1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"a","port":1,"flag":"tr\"ue"})", "invalid type: string \"tr\\\"ue\", expected a boolean",
       "invalid type: string \"tr\\\"ue\", expected a boolean"},
      {R"({"name":"a","port":1,"inner":"x"})", "invalid type: string \"x\", expected struct Inner",
       "invalid type: string \"x\", expected struct Inner"},
      {R"({"name":"a","port":1,"inner":{"n":-5}})", "invalid value: integer `-5`, expected u32",
       "invalid value: integer `-5`, expected u32"},
      {R"({"name":"a","port":1,"tags":{}})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence"},
      {R"({"name":"a","port":1,"tags":null})", "invalid type: null, expected a sequence",
       "invalid type: null, expected a sequence"},
      {R"({"name":"a","port":1,"counts":[]})", "invalid type: sequence, expected a map",
       "invalid type: sequence, expected a map"},
      {R"(["a"])", "invalid length 1, expected struct Rec with 8 elements",
       "invalid length 1, expected struct Rec with 8 elements"},
      {R"([])", "invalid length 0, expected struct Rec with 8 elements",
       "invalid length 0, expected struct Rec with 8 elements"},
      {R"(["a",1,null,null,null,[],{},1,5])", "trailing characters", "invalid length 9, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct Rec", "invalid type: integer `5`, expected struct Rec"},
      {R"(true)", "invalid type: boolean `true`, expected struct Rec",
       "invalid type: boolean `true`, expected struct Rec"},
      // Duplicates are only visible in text; a parsed value keeps the last one.
      {R"({"name":"a","name":"b","port":1})", "duplicate field `name`", "OK"},
      {R"({"flag":null,"flag":true,"name":"a","port":1})", "duplicate field `flag`", "OK"},
      {R"({"x":1,"x":2,"name":"a","port":1})", "OK", "OK"},
      // Text reports the first member in document order; a value the first key in byte order.
      {R"({"port":"x","name":5})", "invalid type: string \"x\", expected u16",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string t = text_error(c.input);
    // For "OK" the search finds nothing and gives npos, and substr(0, npos) is the whole string,
    // so good and bad cases go through the same comparison.
    auto at = t.find(" at line ");
    EXPECT_EQ(t.substr(0, at), c.from_text) << c.input;
    if (t != "OK") {
      EXPECT_NE(at, std::string::npos) << "text errors carry a position: " << c.input;
    }
    EXPECT_EQ(value_error(c.input), c.from_value) << c.input;
  }
}

TEST(RecordReader, SyntaxFaults) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n", "EOF while parsing a value at line 2 column 0"},
      {R"({"name":"a","port":1} x)", "trailing characters at line 1 column 23"},
      {R"({"name":"a","port":1,})", "trailing comma"},
      {"[\"a\",1,]", "trailing comma"},
      {"\xEF\xBB\xBF[]", "expected value"},
      {R"({"name":"a", // c
      "port":1})", "key must be a string"},
      {R"({"name":"a)", "EOF while parsing a string"},
  };
  for (const auto& c : cases) {
    std::string e = text_error(c.input);
    // Only as many characters as the expected message has are compared. Cases that spell out a
    // position check it, and the others accept any position after their text.
    EXPECT_EQ(e.substr(0, std::string(c.message).size()), c.message) << c.input << " -> " << e;
  }
}

TEST(RecordReader, AbsentNullAndEmptyAreDistinct) {
  // The input mixes the ways a member can be empty: a null flag is absent, an empty array for
  // inner is a present record, and null for counts is an empty map. Ratio is not mentioned and
  // keeps its default.
  auto r = read_text<Rec>(R"({"name":"","port":0,"flag":null,"inner":[],"extra":{"b":1,"a":[1.50]},"counts":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->name, "");
  EXPECT_FALSE(r->flag.has_value());
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_FALSE(r->inner->n.has_value());
  ASSERT_TRUE(r->extra.has_value());
  // The free-form value is kept as parsed JSON, not as source text: its keys come back sorted, a
  // before b, and 1.50 comes back as 1.5.
  EXPECT_EQ(dump_compact((*r->extra).get()), R"({"a":[1.5],"b":1})");
  EXPECT_TRUE(r->counts.empty());
  EXPECT_EQ(r->ratio, 1.5);

  // Null for an optional free-form member means no value at all, not a JsonValue that holds null.
  auto missing = read_text<Rec>(R"({"name":"a","port":1,"extra":null})");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->extra.has_value());
}

TEST(RecordReader, IntegerBoundsAndFloats) {
  struct Case {
    const char* port;
    const char* result;
  };
  // The refused inputs all become floating point when parsed: -0 has no integer form that keeps
  // its sign, 1e2 has an exponent, and 18446744073709551616 is 2^64, one more than the largest
  // 64-bit unsigned integer. The message shows the number as it was parsed, so 1e2 appears as
  // 100.0.
  const Case cases[] = {
      {"0", "OK"},
      {"65535", "OK"},
      {"-0", "invalid type: floating point `-0.0`, expected u16"},
      {"1e2", "invalid type: floating point `100.0`, expected u16"},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u16"},
  };
  for (const auto& c : cases) {
    std::string t = text_error(std::string(R"({"name":"a","port":)") + c.port + "}");
    EXPECT_EQ(t.substr(0, t.find(" at line ")), c.result) << c.port;
  }
  struct Big {
    std::uint64_t u = 0;
    std::int64_t i = 0;
  };
  (void)sizeof(Big);
  // The codecs also work on a bare number with no record around it. This is 2^64 - 1, the largest
  // value that must still be accepted.
  EXPECT_TRUE(read_value<std::uint64_t>(Json::parse("18446744073709551615")).ok());
  // 2^63 is one above the largest i64 but fits an unsigned 64-bit integer, so it fails as an
  // integer out of range and not as a floating point number.
  EXPECT_EQ(read_value<std::int64_t>(Json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  // 2^32 is one above the u32 maximum of 4294967295.
  EXPECT_EQ(read_value<std::uint32_t>(Json::parse("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  // An integer is accepted where a double is wanted, although the reverse is refused.
  EXPECT_EQ(read_value<double>(Json::parse("3")).value(), 3.0);
}

TEST(RecordReader, OneDepthLimitForTextAndValues) {
  // Builds that many arrays inside each other, the innermost empty: nested(3) is "[[[]]]".
  auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // Puts the value under the given key of a single record in a list, which adds two levels around
  // it. "extra" names a field and is read, while "other" names none and is skipped.
  auto list_with = [](const std::string& key, const std::string& value) {
    return "[{\"name\":\"a\",\"port\":1,\"" + key + "\":" + value + "}]";
  };
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // The list, the record and 125 arrays make 127 levels: fine. One more is refused, from either source,
  // so a list accepted as a value can always be read again from its stored text.
  const std::vector<Case> cases = {
      {"read value at 127 levels", list_with("extra", nested(125)), true},
      {"read value at 128 levels", list_with("extra", nested(126)), false},
      {"skipped value at 127 levels", list_with("other", nested(125)), true},
      {"skipped value at 128 levels", list_with("other", nested(126)), false},
      {"skipped value far deeper", list_with("other", nested(300)), false},
      {"value far deeper", list_with("extra", nested(200)), false},
  };
  for (const auto& c : cases) {
    auto text = read_text<std::vector<Rec>>(c.text);
    EXPECT_EQ(text.ok(), c.ok) << c.what << ": " << (text.ok() ? "" : text.error());
    // The message is 24 characters long, and what follows it in an error from text is the
    // position.
    if (!text.ok()) { EXPECT_EQ(text.error().substr(0, 24), "recursion limit exceeded") << c.what; }
    // Json::parse takes even the 300 levels, so a refusal here comes from read_value and its
    // message has no position.
    auto value = read_value<std::vector<Rec>>(Json::parse(c.text));
    // A key that names no field is never looked at in a value that is already parsed.
    const bool value_ok = c.ok || std::string(c.what).starts_with("skipped");
    EXPECT_EQ(value.ok(), value_ok) << c.what << ": " << (value.ok() ? "" : value.error());
    if (!value.ok()) { EXPECT_EQ(value.error(), "recursion limit exceeded") << c.what; }
  }
}

// The count in the message comes from the table, and the wording follows it: "1 element" but "8
// elements".
TEST(RecordReader, LengthMessageCountsElements) {
  EXPECT_EQ(read_value<One>(Json::array()).error(), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(read_value<Rec>(Json::array()).error(), "invalid length 0, expected struct Rec with 8 elements");
}

TEST(RecordReader, StringEnums) {
  EXPECT_EQ(read_value<Color>(Json("green")).value(), Color::green);
  EXPECT_EQ(read_value<Color>(Json("blue")).error(), "unknown variant `blue`, expected `red` or `green`");
  EXPECT_EQ(write(Color::red).dump(), "\"red\"");
}

TEST(RecordWriter, DeclaredOrderAndAbsentMembersLeftOut) {
  Rec r;
  r.name = "n";
  r.port = 7;
  r.flag = false;
  r.inner = Inner{};
  r.counts = {{"b", 2}, {"a", 1}};
  // Presence, not content, decides what is written. The false flag and the empty inner record have
  // values and appear, while extra has none and is left out. The empty tags list is written as
  // well, and counts comes out sorted because std::map orders its keys.
  EXPECT_EQ(dump_compact(write(r)),
            R"({"name":"n","port":7,"flag":false,"inner":{},"tags":[],"counts":{"a":1,"b":2},"ratio":1.5})");
  EXPECT_EQ(dump_pretty(write(std::vector<Inner>{Inner{3}})), "[\n  {\n    \"n\": 3\n  }\n]");
}

TEST(RecordWriter, RoundTripIsStable) {
  // For the output to equal this input, the text has to be in the writer's own form: table order,
  // no flag, the defaulted members spelt out, ä as it is and the newline escaped.
  const char* text = R"({"name":"ä\n","port":65535,"inner":{"n":4294967295},"extra":[null,{"z":true}],"tags":["x"],"counts":{},"ratio":0.25})";
  auto r = read_text<Rec>(text);
  ASSERT_TRUE(r.ok()) << r.error();
  std::string once = dump_compact(write(*r));
  EXPECT_EQ(once, text);
  auto again = read_text<Rec>(once);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dump_compact(write(*again)), once);
}

// The text writer gives the bytes of the tree it replaces dumped, in both layouts, whole or in pieces.
TEST(RecordTextWriter, SameBytesAsTheDumpedTree) {
  // Gives a default Rec with one change applied, so each case shows only what sets it apart.
  auto with = [](auto change) {
    Rec r;
    change(r);
    return r;
  };
  // Gathers values whose spelling is easy to get wrong: the 64-bit unsigned maximum, a tiny and a
  // huge fraction, negative zero, control characters, an empty key, and empty containers at
  // several depths.
  const Json nested = Json::parse(R"({"b":[1,-2,18446744073709551615,0.1,1e300,-0.0,true,null,[],{}],
                                      "a":{"x\"y":"tab\tnl\nctl\u0001\u001f del\u007f","":""},
                                      "é":"日本","list":[[[]]]})");
  const std::vector<Rec> cases = {
      Rec{},
      with([](Rec& r) { r.name = "quote\" back\\ slash/ \b\f\n\r\t \x01\x1f"; }),
      with([](Rec& r) { r.name = "香港 IPLC 🇭🇰 ä"; }),
      with([](Rec& r) { r.name = std::string("bad \xff\xfe utf-8 \xe6\x97", 20); }),
      with([](Rec& r) {
        r.flag = true;
        r.inner = Inner{};
        r.extra = JsonValue(Json::object());
        r.tags = {""};
      }),
      with([&](Rec& r) {
        r.port = 65535;
        r.flag = false;
        r.inner = Inner{4294967295u};
        r.extra = JsonValue(nested);
        r.tags = {"a", "b\n"};
        // The lowest 64-bit integer has to be built by subtraction, because the minus sign would
        // otherwise apply to 9223372036854775808, which does not fit.
        r.counts = {{"z", -9223372036854775807 - 1}, {"a\"", 0}};
        r.ratio = -12345.678e-9;
      }),
      with([](Rec& r) { r.extra = JsonValue(Json::array()); }),
      // Past the levels whose indent goes out in one piece, and texts past the short-text buffer.
      with([](Rec& r) {
        Json deep = Json::array({std::string(200, 'x')});
        // Each pass wraps the previous value in an object with the keys "k<level>" and "v". Forty
        // passes over the starting array give 41 levels of nesting.
        for (int level = 0; level < 40; ++level) deep = Json{{"k" + std::to_string(level), deep}, {"v", level}};
        r.extra = JsonValue(deep);
        r.name = std::string(126, 'n');
        r.tags = {std::string(125, 't'), std::string(127, 'u')};
      }),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OJson tree = write(cases[i]);
    std::string pretty, compact;
    TextOut p(pretty), c(compact, TextOut::Layout::compact);
    write_text(cases[i], p);
    write_text(cases[i], c);
    EXPECT_EQ(pretty, dump_pretty(tree)) << i;
    EXPECT_EQ(compact, dump_compact(tree)) << i;

    // A list spilled every few bytes reads as the same text put together.
    const std::vector<Rec> list(3, cases[i]);
    std::string pieces, rest;
    // With a limit of 8 the writer hands its text over many times per list. The callback must
    // empty the string after copying it, or the same bytes would be counted again. What is left
    // after the last call stays in rest, hence pieces + rest below.
    TextOut s(rest, [&](std::string& t) {
      pieces += t;
      t.clear();
    }, 8);
    write_text(list, s);
    EXPECT_EQ(pieces + rest, dump_pretty(write(list))) << i;
    // The list is one level and the record another. Without extra the deepest part is tags or
    // counts, giving 1 + 2 = 3. With extra, its own depth is added to the two.
    EXPECT_EQ(s.deepest(), 1 + (cases[i].extra ? 1 + json_depth(cases[i].extra->get()) : 2)) << i;
  }
  std::string empty;
  TextOut e(empty);
  write_text(std::vector<Rec>{}, e);
  EXPECT_EQ(empty, "[]");
}

// Members laid over a record take the place of its own, in its order; the others stay.
TEST(RecordTextWriter, OverlayReplacesMembersInPlace) {
  Rec r;
  r.name = "plain";
  r.flag = true;
  std::string text;
  TextOut out(text, TextOut::Layout::compact);
  // The callback is asked about each key in table order, even one the record would leave out, such
  // as extra here. Returning true means it has written both key and value itself; returning false
  // lets the record's own member be written, if it has one.
  write_text_over(r, [](std::string_view key, TextOut& o) {
    if (key == "name") {
      o.key(key);
      o.string("secret:ref");
      return true;
    }
    if (key == "extra") {  // absent in the record, present over it
      o.key(key);
      o.json(Json::parse(R"({"k":[1]})"));
      return true;
    }
    return false;
  }, out);
  EXPECT_EQ(text, R"({"name":"secret:ref","port":0,"flag":true,"extra":{"k":[1]},"tags":[],"counts":{},"ratio":1.5})");
}

struct Tree {
  std::string label;
  std::vector<Tree> kids;
  std::optional<Color> color;
};
// The table refers to its own type through kids, so anything that walks it to describe the type
// has to stop when it meets Tree again.
const Table<Tree>& record_table(const Tree*) {
  static const Table<Tree> t{"Tree", {required("label", &Tree::label), defaulted("kids", &Tree::kids),
                                      optional("color", &Tree::color)}};
  return t;
}
struct OtherOne {
  std::optional<std::string> text_key;
};
// Carries the same table name as One for a different type. Its key has a hyphen, so TypeScript
// needs it in quotes.
const Table<OtherOne>& record_table(const OtherOne*) {
  static const Table<OtherOne> t{"One", {optional("text-key", &OtherOne::text_key)}};
  return t;
}

// The page's command types are spelt from these: a wrong one lets the page send what the program refuses.
TEST(RecordTypeScript, MembersKindsAndPresence) {
  TsTypes types;
  EXPECT_EQ(Codec<Rec>::ts(types), "Rec");
  // Presence maps to TypeScript by kind: a required member is plain, an optional one gets both "?"
  // and "| null", a defaulted one only "?", and a defaulted_null one both again.
  EXPECT_EQ(types.records.at("Rec"),
            "{\n  name: string;\n  port: number;\n  flag?: boolean | null;\n  inner?: Inner | null;\n"
            "  extra?: JsonValue | null;\n  tags?: string[];\n  counts?: Record<string, number> | null;\n  ratio?: number;\n}");
  EXPECT_EQ(types.records.at("Inner"), "{\n  n?: number | null;\n}");
  // The parentheses matter: without them, string | null[] would mean a string or an array of
  // nulls.
  EXPECT_EQ(Codec<std::vector<std::optional<std::string>>>::ts(types), "(string | null)[]");
}

TEST(RecordTypeScript, SelfReferenceEndsAndSameNamesStayApart) {
  TsTypes types;
  EXPECT_EQ(Codec<Tree>::ts(types), "Tree");
  EXPECT_EQ(types.records.at("Tree"), "{\n  label: string;\n  kids?: Tree[];\n  color?: \"red\" | \"green\" | null;\n}");
  // The order of these calls decides the names. One comes first and takes the plain name, the
  // other type gets a number, and asking for One again returns its first name, so a name belongs
  // to a type and not to a call.
  EXPECT_EQ(Codec<One>::ts(types), "One");
  EXPECT_EQ(Codec<OtherOne>::ts(types), "One2");
  EXPECT_EQ(Codec<One>::ts(types), "One");
  EXPECT_EQ(types.records.at("One2"), "{\n  \"text-key\"?: string | null;\n}");
}

// A record that extends another's members: the inner record's fields (less the skipped ones) come
// first, read, written and spelt as its own.
struct Extended {
  Rec base;
  std::uint64_t count = 0;
};
const Table<Extended>& record_table(const Extended*) {
  // The lambda lets the table be put together in two steps and still be built only once: first the
  // fields taken from base, then its own count pushed behind them. Reversing the steps would
  // change the order in which members are written.
  static const Table<Extended> t = [] {
    Table<Extended> made{"Extended", embedded(&Extended::base, {"port", "counts"})};
    made.fields.push_back(required("count", &Extended::count));
    return made;
  }();
  return t;
}

TEST(RecordEmbedded, InnerMembersLessTheSkippedOnesThenItsOwn) {
  auto r = read_text<Extended>(R"({"name":"n","port":9,"flag":true,"count":3})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->base.name, "n");
  EXPECT_EQ(r->base.port, 0) << "a skipped key is not read";
  EXPECT_EQ(r->base.flag, std::optional<bool>(true));
  EXPECT_EQ(r->count, 3u);
  // The missing member is only known once the object ends, so the position is that of the closing
  // brace, the 11th character.
  EXPECT_EQ(read_text<Extended>(R"({"count":3})").error(), "missing field `name` at line 1 column 11");
  // Port and counts are skipped when writing as well, although base still has both members.
  EXPECT_EQ(dump_compact(write(*r)), R"({"name":"n","flag":true,"tags":[],"ratio":1.5,"count":3})");
  std::string text;
  TextOut out(text, TextOut::Layout::compact);
  write_text(*r, out);
  EXPECT_EQ(text, dump_compact(write(*r)));
  TsTypes types;
  EXPECT_EQ(Codec<Extended>::ts(types), "Extended");
  EXPECT_EQ(types.records.at("Extended"),
            "{\n  name: string;\n  flag?: boolean | null;\n  inner?: Inner | null;\n  extra?: JsonValue | null;\n"
            "  tags?: string[];\n  ratio?: number;\n  count: number;\n}");
}

}  // namespace
}  // namespace zephlin::util::rec

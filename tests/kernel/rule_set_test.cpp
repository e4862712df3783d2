/*
 * Tests rule sets in both their forms, JSON source and compiled binary, and the conversions
 * between them. The tests climb from the packed domain set, through the uncompressed payload, to
 * whole files that are parsed, written, read back and rendered as JSON again. Alongside that they
 * fix which format version gets written, the wording of refusals and the way address ranges merge.
 * Most checks compare complete lists, bytes or documents, so a change in the order or form of the
 * output fails here even when the rules still mean the same.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/rule_json.hpp"
#include "kernel/srs.hpp"

namespace zephlin::kernel {
namespace {

// Turns hex text into bytes, two digits at a time. Everything that is not a hex digit is skipped,
// so the blanks in the payloads are free to group fields, but a mistyped letter vanishes silently
// too. An odd last digit is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  std::string digits;
  for (char c : h)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes the rule by value and hands back the compiled copy, leaving the caller's rule as it was.
Rule compiled(Rule r) {
  EXPECT_TRUE(r.compile().ok());
  return r;
}

Metadata host(std::string h) {
  Metadata m;
  m.domain = std::move(h);
  m.dest_port = 443;
  return m;
}

// Both lists must come back from either version exactly as given. They are in byte order here,
// with the dotted names first; the version 1 case of the round-trip test shows that order coming
// back even for a source list that is not sorted.
TEST(SuccinctDomainSet, MatchesAndDumpsTheReferenceVector) {
  const std::vector<std::string> domains = {"example.com", "example.org"};
  const std::vector<std::string> suffixes = {".com.cn", ".org.cn", "zephlinx.org"};
  for (uint8_t version : {1, 2}) {
    SCOPED_TRACE(int(version));
    auto lists = decode_domain_set(encode_domain_set(domains, suffixes, version));
    ASSERT_TRUE(lists.ok()) << lists.error();
    EXPECT_EQ(lists->domain, domains);
    EXPECT_EQ(lists->domain_suffix, suffixes);
    Rule r;
    r.domain = lists->domain;
    r.domain_suffix = lists->domain_suffix;
    r = compiled(r);
    // zephlinx.org stands for itself and its subdomains, while .com.cn covers only names below
    // com.cn. That is why com.cn and myzephlinx.org are among the names that must not match.
    for (auto h : {"example.com", "example.org", "example.com.cn", "example.org.cn", "zephlinx.org", "sub.zephlinx.org"})
      EXPECT_TRUE(r.match(host(h), nullptr)) << h;
    for (auto h : {"example.cn", "com.cn", "org.cn", "myzephlinx.org"}) EXPECT_FALSE(r.match(host(h), nullptr)) << h;
  }
}

TEST(SuccinctDomainSet, ReferenceShapeForVersionTwo) {
  // The offsets below add up from the front: byte 1 counts the leaves words, the single 8-byte
  // word fills bytes 2 to 9, byte 10 counts the bitmap words, and their 16 bytes end at 26. The
  // label count is therefore at byte 27, and the size check keeps these reads in bounds.
  std::string enc = encode_domain_set({"example.com", "example.org"}, {".com.cn", ".org.cn", "zephlinx.org"}, 2);
  // reserved byte, one leaves word, two bitmap words, then the labels (one per non-root node)
  ASSERT_GT(enc.size(), 30u);
  EXPECT_EQ(enc[0], 0);
  EXPECT_EQ(enc[1], 1);
  EXPECT_EQ(enc[2 + 8], 2);
  EXPECT_EQ(static_cast<unsigned char>(enc[2 + 8 + 1 + 16]), 44u);  // 45 nodes
}

// Decompressed payloads worked out by hand from the format description.
struct PayloadCase {
  const char* name;
  const char* hex;
  const char* source;  // one rule, as the source file writes it
};

TEST(SrsPayload, HandWorkedExamplesDecodeAndEncode) {
  // The hex and the source of a case describe the same rule and must be changed together. The
  // source has to be in the form the encoder prints, with a single item as a scalar, because the
  // two are compared as text.
  const std::vector<PayloadCase> cases = {
      {"suffix", "01 00 02 00 01 0000000000001000 01 0000000001aaaaaa 0c 6d6f632e656c706d6178650a ff 00",
       R"({"domain_suffix":"example.com"})"},
      {"ip_cidr",
       "01 00 06 01 0000000000000002 04 0a000000 04 0affffff 10 00000000000000000000000000000001 10 "
       "00000000000000000000000000000001 ff 00",
       R"({"ip_cidr":["10.0.0.0/8","::1/128"]})"},
      {"ports", "01 00 09 02 0050 01bb 0a 01 09 31303030 3a 32303030 ff 01",
       R"({"port":[80,443],"port_range":"1000:2000","invert":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rules = decode_srs_payload(unhex(c.hex));
    ASSERT_TRUE(rules.ok()) << rules.error();
    ASSERT_EQ(rules->size(), 1u);
    EXPECT_EQ(encode_headless_rule((*rules)[0]).dump(), OJson::parse(c.source).dump());
    // Encoding the decoded rules must give the very same bytes, so a payload that decodes properly
    // but is laid out differently still fails.
    auto again = encode_srs_payload(*rules, 2);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, unhex(c.hex));
  }
}

// Every item type survives compile then decompile.
TEST(SrsRoundTrip, EveryItemTypeComesBack) {
  const std::vector<std::pair<int, std::string>> cases = {
      {2, R"({"query_type":["A","AAAA",4242]})"},
      {2, R"({"network":["tcp","udp"]})"},
      {2, R"({"domain":["a.example","b.example"],"domain_suffix":[".c.example","d.example"]})"},
      {1, R"({"domain":"x.example","domain_suffix":["legacy.example",".dot.example"]})"},
      {2, R"({"domain_keyword":["goo","fb"]})"},
      {2, R"({"domain_regex":"^ads\\..*$"})"},
      {2, R"({"source_ip_cidr":["192.168.0.0/16","fd00::/8"]})"},
      {2, R"({"ip_cidr":["1.0.0.0/24","1.0.2.0/24","2001:db8::/32"]})"},
      {2, R"({"source_port":[1,65535]})"},
      {2, R"({"source_port_range":[":100","200:"]})"},
      {2, R"({"port":443})"},
      {2, R"({"port_range":"1000:2000"})"},
      {2, R"({"process_name":["curl","wget"]})"},
      {2, R"({"process_path":"/usr/bin/curl"})"},
      {2, R"({"process_path_regex":"^/usr/.*"})"},
      {2, R"({"package_name":"com.example"})"},
      {3, R"({"network_type":["wifi","ethernet"]})"},
      {3, R"({"network_is_expensive":true})"},
      {3, R"({"network_is_constrained":true})"},
      {2, R"({"wifi_ssid":"home"})"},
      {2, R"({"wifi_bssid":"00:11:22:33:44:55"})"},
      {4, R"({"network_interface_address":{"wifi":["10.0.0.0/8","fe80::1"],"ethernet":"192.168.1.1"}})"},
      {4, R"({"default_interface_address":["192.168.0.0/16","10.0.0.1"]})"},
      {2, R"({"type":"logical","mode":"or","rules":[{"port":53},{"domain":"dns.example","invert":true}],"invert":true})"},
      {2, R"({"type":"logical","mode":"and","rules":[{"network":"udp"},{"type":"logical","mode":"or","rules":[{"port":1},{"port":2}]}]})"},
  };
  for (const auto& [version, source] : cases) {
    SCOPED_TRACE(source);
    std::string text = R"({"version":)" + std::to_string(version) + R"(,"rules":[)" + source + "]}";
    auto parsed = parse_source_rule_set(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // The version is settled before writing, because write_srs goes by the version stored in the
    // set and refuses items that are too new for it.
    parsed->version = srs_write_version(*parsed);
    EXPECT_EQ(parsed->version, version);
    auto file = write_srs(*parsed);
    ASSERT_TRUE(file.ok()) << file.error();
    auto back = read_srs(*file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->version, version);
    auto expected = OJson::parse(text);
    auto got = OJson::parse(render_source_rule_set(*back));
    // The legacy form folds back to the same lists as version 2 writes them.
    if (version == 1) expected["rules"][0]["domain_suffix"] = {".dot.example", "legacy.example"};
    EXPECT_EQ(got, expected);
  }
}

// The written version drops to what the rules need: network_type keeps a declared 4 at 3, while a
// port rule falls to 2. It does not fall further to 1, which is written here only when the source
// declares it.
TEST(SrsCompile, DowngradesVersionsItDoesNotNeed) {
  struct Case {
    int declared;
    const char* rule;
    int written;
  } cases[] = {{4, R"({"port":1})", 2}, {3, R"({"port":1})", 2}, {4, R"({"network_type":"wifi"})", 3},
               {1, R"({"port":1})", 1}, {2, R"({"port":1})", 2}};
  for (auto& c : cases) {
    auto parsed = parse_source_rule_set(std::string(R"({"version":)") + std::to_string(c.declared) + R"(,"rules":[)" + c.rule + "]}");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(srs_write_version(*parsed), c.written) << c.rule;
  }
}

TEST(SrsErrors, BadFilesAndSourcesAreRefusedWithTheKernelsWords) {
  struct Case {
    std::string input;
    bool binary;
    std::string message;
  };
  // A valid payload, so that in the case using it the version byte is the only thing wrong.
  std::string good_payload = unhex("01 00 09 01 0050 ff 00");
  // `binary` picks the reader, and the message needs to be only part of the error. Type numbers
  // are reported in decimal, so hex 63 appears as 99. In the "unexpected EOF" case the port list
  // announces five entries and ends after one byte.
  const std::vector<Case> cases = {
      {"XYZ\x01", true, "invalid sing-box rule-set file"},
      {std::string("SRS\x05") + zlib_compress(good_payload), true, "unsupported version: 5"},
      {std::string("SRS\x02") + zlib_compress(unhex("01 02")), true, "unknown rule type: 2"},
      {std::string("SRS\x02") + zlib_compress(unhex("01 00 63")), true, "unknown rule item type: 99"},
      {std::string("SRS\x02") + zlib_compress(unhex("01 01 07 00 00")), true, "unknown logical mode: 7"},
      {std::string("SRS\x02") + zlib_compress(unhex("01 00 09 05 00")), true, "unexpected EOF"},
      {R"({"rules":[]})", false, "missing rule-set version"},
      {R"({"version":9})", false, "unknown rule-set version: 9"},
      {R"({"version":2,"rules":[{"domian":"x"}]})", false, "json: unknown field \"domian\""},
      {R"({"version":2,"rules":[{"type":"logical","mode":"xor","rules":[]}]})", false, "unknown logical mode: xor"},
      {R"({"version":2,"rules":[{"port":"80"}]})", false, "cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string error;
    if (c.binary) {
      auto r = read_srs(c.input);
      ASSERT_FALSE(r.ok());
      error = r.error();
    } else {
      auto r = parse_source_rule_set(c.input);
      ASSERT_FALSE(r.ok());
      error = r.error();
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // The parser accepts network_type in a version 2 source; it is the writer that refuses it.
  // srs_write_version is left out here on purpose to reach that check.
  auto writer = parse_source_rule_set(R"({"version":2,"rules":[{"network_type":"wifi"}]})");
  ASSERT_TRUE(writer.ok());
  auto w = write_srs(*writer);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "`network_type` rule item is only supported in version 3 or later");
}

TEST(SrsDecompile, EscapesHtmlAndPrintsSingleItemsAsScalars) {
  auto parsed = parse_source_rule_set(R"({"version":2,"rules":[{"domain_keyword":"<a&b>"}]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(render_source_rule_set(*parsed),
            "{\n  \"version\": 2,\n  \"rules\": [\n    {\n      \"domain_keyword\": \"\\u003ca\\u0026b\\u003e\"\n    }\n  ]\n}\n");
}

TEST(IpSetRanges, MergeAndPrintMinimalPrefixes) {
  auto s = IpSet::parse({"10.1.2.3/8", "11.0.0.0/8", "1.2.3.4", "1.2.3.5", "::/0"}, "ipcidr");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->to_cidrs(), (std::vector<std::string>{"1.2.3.4/31", "10.0.0.0/7", "::/0"}));
  // An IPv4 prefix ends at 32, so 33 must be an error and not be cut down to fit.
  auto bad = IpSet::parse({"10.0.0.0/33"}, "ipcidr");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace zephlin::kernel

#pragma once
// The kernel's binary rule-set format: "SRS", a version byte, then one zlib stream holding
// the rules (varints, string lists, succinct domain tries and address ranges).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/rules.hpp"
#include "util/result.hpp"

namespace zephlin::kernel {

inline constexpr uint8_t kSrsMaxVersion = 4;

struct RuleSetContent {
  uint8_t version = 0;
  std::vector<Rule> rules;
};

// Whole files.
util::Result<RuleSetContent> read_srs(std::string_view file);
util::Result<std::string> write_srs(const RuleSetContent& content);

// The decompressed payload alone (rule count and rules).
util::Result<std::vector<Rule>> decode_srs_payload(std::string_view payload);
util::Result<std::string> encode_srs_payload(const std::vector<Rule>& rules, uint8_t version);

// The version compile writes for a source: items decide how far it can go down.
uint8_t srs_write_version(const RuleSetContent& content);

// Succinct domain set (item 2) on its own, for tests.
std::string encode_domain_set(const std::vector<std::string>& domains, const std::vector<std::string>& suffixes,
                              uint8_t version);
struct DomainLists {
  std::vector<std::string> domain, domain_suffix;
};
util::Result<DomainLists> decode_domain_set(std::string_view bytes);

// zlib helpers.
std::string zlib_compress(std::string_view data);
util::Result<std::string> zlib_decompress(std::string_view data);

}  // namespace zephlin::kernel

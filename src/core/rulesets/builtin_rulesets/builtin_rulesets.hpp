#pragma once
// The two rule sets that ship inside the program (the domestic domain and IP lists) in the kernel's
// binary format, put into the rule-set folder at start-up so a fresh installation routes without a
// download; and the rewrite of rule-set download addresses to the binary format.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zephlin::builtin_rulesets {

struct BuiltinRuleSetFile {
  const char* id;
  const char* display_name;
  const char* file_name;
  std::span<const std::uint8_t> bytes;
};

const std::vector<BuiltinRuleSetFile>& builtin_ruleset_files();
// Exact id; nullptr for any other.
const BuiltinRuleSetFile* find_builtin_ruleset(std::string_view id);

// Writes each file that is missing from <data_dir>/rulesets; never replaces one that exists. The
// first file that could not be written is the error; the others are still tried.
util::Status install_builtin_rulesets(const std::filesystem::path& data_dir);
// Writes the file of a built-in set again; false for another id or a failed write.
bool restore_builtin_ruleset(std::string_view id, const std::filesystem::path& data_dir);

}  // namespace zephlin::builtin_rulesets

namespace zephlin::builtin_rulesets {
// Addresses of the compact format of another kernel rewritten to the binary format's.
std::string to_singbox_ruleset_url(std::string url);
}

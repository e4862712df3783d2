#include "core/rulesets/builtin_rulesets/builtin_rulesets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace zephlin::builtin_rulesets {
namespace {

namespace fs = std::filesystem;

// The explicit size keeps zero bytes in the binary data from ending the string.
std::string bytes_of(const BuiltinRuleSetFile& f) {
  return std::string(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
}

TEST(BuiltinRuleSets, EmbeddedFilesAreBinaryRuleSetsTheKernelReads) {
  ASSERT_EQ(builtin_ruleset_files().size(), 2u);
  test::TempDir dir;
  for (const auto& f : builtin_ruleset_files()) {
    const std::string b = bytes_of(f);
    // Stops the test here if the data is too short for the b[3] access below.
    ASSERT_GT(b.size(), 4u);
    EXPECT_EQ(b.substr(0, 3), "SRS");
    EXPECT_EQ(b[3], 1);
    const auto path = dir.path() / f.file_name;
    test::write_file(path, b);
    const std::string cmd = std::string(ZEPHLIN_KERNEL_PATH) + " rule-set decompile -o " +
                            (dir.path() / (std::string(f.id) + ".json")).string() + " " + path.string() +
                            " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << f.id;
    const std::string json = test::read_file(dir.path() / (std::string(f.id) + ".json"));
    EXPECT_NE(json.find(std::string(f.id) == "builtin_geoip_cn" ? "ip_cidr" : "domain_suffix"), std::string::npos);
  }
  EXPECT_EQ(find_builtin_ruleset("builtin_geoip_cn")->file_name, std::string("geoip-cn.srs"));
  EXPECT_EQ(find_builtin_ruleset("BUILTIN_GEOIP_CN"), nullptr);
}

TEST(BuiltinRuleSets, InstallFillsOnlyWhatIsMissingAndRestoreRewrites) {
  test::TempDir dir;
  ASSERT_TRUE(install_builtin_rulesets(fs::path()).ok());
  ASSERT_TRUE(install_builtin_rulesets(dir.path()).ok());
  const auto site = dir.path() / "rulesets" / "geosite-cn.srs";
  const auto ip = dir.path() / "rulesets" / "geoip-cn.srs";
  EXPECT_EQ(test::read_file(site), bytes_of(*find_builtin_ruleset("builtin_geosite_cn")));
  EXPECT_EQ(test::read_file(ip), bytes_of(*find_builtin_ruleset("builtin_geoip_cn")));

  // An emptied file still counts as present, so installing refills just the removed one; the empty
  // one needs a restore.
  test::write_file(site, "");
  fs::remove(ip);
  ASSERT_TRUE(install_builtin_rulesets(dir.path()).ok());
  EXPECT_EQ(test::read_file(site), "");
  EXPECT_EQ(fs::file_size(ip), find_builtin_ruleset("builtin_geoip_cn")->bytes.size());

  EXPECT_TRUE(restore_builtin_ruleset("builtin_geosite_cn", dir.path()));
  EXPECT_EQ(fs::file_size(site), find_builtin_ruleset("builtin_geosite_cn")->bytes.size());
  EXPECT_FALSE(restore_builtin_ruleset("Builtin_geosite_cn", dir.path()));
  EXPECT_FALSE(restore_builtin_ruleset("rs_other", dir.path()));
}

TEST(BuiltinRuleSets, AddressRewrite) {
  // Both "@meta" and "/meta" after the repository name are rewritten, even within one address. The
  // ".mrs" ending changes only in lower case at the very end, so a query string after it prevents
  // the change.
  const std::pair<const char*, const char*> rows[] = {
      {"https://x/meta-rules-dat@meta/geo/geosite/cn.mrs", "https://x/meta-rules-dat@sing/geo/geosite/cn.srs"},
      {"https://x/meta-rules-dat/meta/geo/a.mrs", "https://x/meta-rules-dat/sing/geo/a.srs"},
      {"https://x/meta-rules-dat@meta/meta-rules-dat/meta/a.json",
       "https://x/meta-rules-dat@sing/meta-rules-dat/sing/a.json"},
      {"https://x/a.MRS", "https://x/a.MRS"},
      {"https://x/a.mrs?v=1", "https://x/a.mrs?v=1"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(builtin_rulesets::to_singbox_ruleset_url(in), out) << in;
}

}  // namespace
}  // namespace zephlin::builtin_rulesets

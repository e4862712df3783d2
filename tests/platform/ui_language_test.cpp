/*
 * Runs a table of environments through preferred_ui_languages and compares the ordered list of
 * language tags. Entries of LANGUAGE come first, followed by one locale taken from the first
 * non-empty variable of LC_ALL, LC_MESSAGES and LANG. The environment is a fake, so the machine's
 * own locale has no effect.
 */
#include <gtest/gtest.h>

#include "platform/ui_language.hpp"
#include "support/fake_env.hpp"

namespace zephlin::platform {
namespace {

struct LanguageCase {
  const char* name;
  // A variable left out of the map is unset, which is a different case from one set to an empty
  // string.
  std::map<std::string, std::string> env;
  std::vector<std::string> expected;
};

TEST(PreferredUiLanguages, FromEnvironment) {
  // In the duplicates case three spellings of en_US reduce to one "en-US", so repeats are judged
  // after the codeset is dropped.
  const std::vector<LanguageCase> cases = {
      {"nothing set", {}, {}},
      {"LANG with codeset", {{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {"LANGUAGE list first, then the locale",
       {{"LANGUAGE", "zh_TW:en_US:en"}, {"LANG", "de_DE.UTF-8"}},
       {"zh-TW", "en-US", "en", "de-DE"}},
      {"duplicates kept once", {{"LANGUAGE", "en_US:en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"en-US"}},
      {"LC_ALL wins over LC_MESSAGES and LANG",
       {{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "zh_CN"}},
       {"fr-FR"}},
      {"LC_MESSAGES wins over LANG", {{"LC_MESSAGES", "ja_JP.eucJP"}, {"LANG", "zh_CN"}}, {"ja-JP"}},
      {"empty variables are skipped", {{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "ko_KR.UTF-8"}}, {"ko-KR"}},
      {"C names no language and stops the search", {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, {}},
      {"C.UTF-8 names no language", {{"LANG", "C.UTF-8"}}, {}},
      {"POSIX names no language", {{"LANG", "POSIX"}}, {}},
      {"modifier dropped", {{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
      {"codeset and modifier dropped", {{"LANG", "de_DE.UTF-8@euro"}}, {"de-DE"}},
      {"case normalised", {{"LANG", "ZH_cn"}}, {"zh-CN"}},
      {"empty LANGUAGE entries skipped", {{"LANGUAGE", "::"}, {"LANG", "en_GB.UTF-8"}}, {"en-GB"}},
      {"C inside LANGUAGE skipped", {{"LANGUAGE", "C:zh_CN"}}, {"zh-CN"}},
      {"malformed entries skipped", {{"LANGUAGE", "en_US/../x:_x:x_"}, {"LANG", "it_IT"}}, {"it-IT"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preferred_ui_languages(test::fake_env(c.env)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zephlin::platform

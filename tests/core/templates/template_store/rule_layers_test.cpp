// The one reading of a template's layer document: each member of its kind, anything else absent.
#include "core/templates/template_store/template_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::template_store {
namespace {
using util::Json;

// Reading never fails as a whole: a member of the wrong kind is treated as absent and the others
// are still read.
TEST(RuleLayers, MembersOfTheirKindAndNothingElse) {
  // The lists mix good and bad elements on purpose, to show which lists keep a place for a bad
  // element and which drop it.
  const Json good = {{"importedStrategies", Json::array({Json{{"name", "G"}}, 5, Json{{"name", 7}}, Json{{"name", "H"}}})},
                     {"importedRuleSets", Json::array()},
                     {"importedRules", Json::array({Json{{"raw", "DOMAIN,a.example,G"}}, Json{{"raw", 3}}, 2})},
                     {"features", {{"tun", true}, {"sniff", "true"}, {"fakeIp", false}}},
                     {"featuresStated", Json::array({"tun", 1, "fakeIp"})},
                     {"sourceSubscriptionId", "sub_1"},
                     {"sourceSubscriptionName", "Provider"},
                     {"other", "kept in the document, not read"}};
  const RuleLayers a = rule_layers(util::JsonValue(good));
  // Every element holds its place; only a text name is a name.
  EXPECT_EQ(a.importedStrategies,
            (std::vector<LayerEntry>{{"G"}, {std::nullopt}, {std::nullopt}, {"H"}}));
  EXPECT_TRUE(a.importedRuleSets.empty());
  ASSERT_EQ(a.importedRules.size(), 3u);
  EXPECT_EQ(a.importedRules[0].line(), "DOMAIN,a.example,G");
  // raw is present whenever the element is an object with that member, whatever its kind; line()
  // gives text only if raw is text. The bare 2 has no raw.
  ASSERT_TRUE(a.importedRules[1].raw);
  EXPECT_EQ(a.importedRules[1].raw->get(), 3) << "the member as the document has it";
  EXPECT_EQ(a.importedRules[1].line(), "");
  EXPECT_FALSE(a.importedRules[2].raw);
  EXPECT_EQ(a.features.tun, true);
  EXPECT_EQ(a.features.fakeIp, false);
  EXPECT_EQ(a.features.sniff, std::nullopt) << "a switch of another kind is unset";
  EXPECT_EQ(a.features.dnsSplit, std::nullopt);
  // Unlike the lists above, this one drops elements that are not text: the 1 leaves no gap.
  EXPECT_EQ(a.featuresStated, (std::vector<std::string>{"tun", "fakeIp"}));
  EXPECT_EQ(a.sourceSubscriptionId, "sub_1");
  EXPECT_EQ(a.sourceSubscriptionName, "Provider");

  // Each member here has the wrong kind; the loop adds a null document and a list, which must read
  // the same way.
  const Json wrong = {{"importedStrategies", Json::object()}, {"importedRules", "x"}, {"features", Json::array()},
                      {"featuresStated", true}, {"sourceSubscriptionId", 7}};
  for (const Json& doc : {wrong, Json(), Json::array()}) {
    SCOPED_TRACE(doc.dump());
    const RuleLayers b = rule_layers(util::JsonValue(doc));
    EXPECT_TRUE(b.importedStrategies.empty() && b.importedRuleSets.empty() && b.importedRules.empty());
    // These are optionals, so the test is for presence: a switch stored as false would fail here
    // too.
    EXPECT_FALSE(b.features.tun || b.features.sniff || b.features.fakeIp || b.features.dnsSplit ||
                 b.features.strictLeakProtection || b.featuresStated);
    EXPECT_FALSE(b.sourceSubscriptionId || b.sourceSubscriptionName);
  }
}

}  // namespace
}  // namespace zephlin::template_store

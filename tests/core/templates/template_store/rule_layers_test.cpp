// The one reading of a template's layer document: each member of its kind, anything else absent.
#include "core/templates/template_store/template_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zephlin::template_store {
namespace {
using util::Json;

TEST(RuleLayers, MembersOfTheirKindAndNothingElse) {
  const Json good = {{"importedStrategies", Json::array({Json{{"name", "G"}}})},
                     {"importedRuleSets", Json::array()},
                     {"importedRules", Json::array({1, 2})},
                     {"features", {{"tun", true}}},
                     {"featuresStated", Json::array({"tun"})},
                     {"sourceSubscriptionId", "sub_1"},
                     {"sourceSubscriptionName", "Provider"},
                     {"other", "kept in the document, not read"}};
  const RuleLayers a = rule_layers(good);
  ASSERT_TRUE(a.importedStrategies && a.importedRuleSets && a.importedRules && a.features && a.featuresStated);
  EXPECT_EQ(RuleLayers::size_of(a.importedStrategies), 1u);
  EXPECT_EQ(RuleLayers::size_of(a.importedRules), 2u);
  EXPECT_EQ(a.sourceSubscriptionId, "sub_1");
  EXPECT_EQ(a.sourceSubscriptionName, "Provider");

  const Json wrong = {{"importedStrategies", Json::object()}, {"importedRules", "x"}, {"features", Json::array()},
                      {"featuresStated", true}, {"sourceSubscriptionId", 7}};
  for (const Json& doc : {wrong, Json(), Json::array()}) {
    SCOPED_TRACE(doc.dump());
    const RuleLayers b = rule_layers(doc);
    EXPECT_FALSE(b.importedStrategies || b.importedRuleSets || b.importedRules || b.features || b.featuresStated);
    EXPECT_FALSE(b.sourceSubscriptionId || b.sourceSubscriptionName);
    EXPECT_EQ(RuleLayers::size_of(b.importedStrategies), 0u);
  }
}

}  // namespace
}  // namespace zephlin::template_store

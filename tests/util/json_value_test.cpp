#include "util/json_value.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zephlin::util {
namespace {

// Builds a fixed value, counting its builds; fails as often as asked first.
class Counted final : public JsonValue::Recipe {
 public:
  explicit Counted(Json v, int failures = 0) : v_(std::move(v)), failures_(failures) {}
  mutable std::atomic<int> builds{0};

 protected:
  Json build() const override {
    ++builds;
    if (failures_-- > 0) throw std::runtime_error("not yet");
    return v_;
  }

 private:
  Json v_;
  mutable std::atomic<int> failures_;
};

TEST(JsonValue, RecipeBuildsOnceOnFirstReadFromAnyThread) {
  auto recipe = std::make_shared<Counted>(Json{{"a", 1}});
  const JsonValue v(recipe);
  const JsonValue copy = v;
  EXPECT_EQ(recipe->builds, 0);
  std::vector<std::thread> readers;
  std::vector<const Json*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = &(i % 2 ? v : copy).get(); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(recipe->builds, 1);
  for (const Json* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(v->at("a"), 1);
  EXPECT_EQ(*copy, (Json{{"a", 1}}));
}

TEST(JsonValue, FailedBuildIsTriedAgain) {
  auto recipe = std::make_shared<Counted>(Json::array({1}), 1);
  const JsonValue v(recipe);
  EXPECT_THROW(v.get(), std::runtime_error);
  EXPECT_EQ(v.get(), Json::array({1}));
  EXPECT_EQ(recipe->builds, 2);
}

// Equality is by value whatever the form: a value built later equals the same value held now.
TEST(JsonValue, EqualityByValueAcrossForms) {
  const Json obj = {{"k", "v"}};
  const JsonValue eager(obj);
  const JsonValue later(std::make_shared<Counted>(obj));
  const JsonValue other_later(std::make_shared<Counted>(obj));
  const JsonValue different(std::make_shared<Counted>(Json{{"k", "w"}}));
  const JsonValue whole(Json{{"list", {obj}}});
  const JsonValue part(whole, whole->at("list")[0]);
  struct Case {
    const JsonValue& a;
    const JsonValue& b;
    bool equal;
  };
  for (const Case& c : {Case{eager, later, true}, Case{later, eager, true}, Case{later, later, true},
                        Case{later, other_later, true}, Case{later, different, false}, Case{part, later, true},
                        Case{JsonValue(), JsonValue(Json()), true}, Case{JsonValue(), later, false}})
    EXPECT_EQ(c.a == c.b, c.equal) << c.a.get() << " vs " << c.b.get();
}

// A part of a value still to be built keeps the whole alive.
TEST(JsonValue, PartOfBuiltValueOutlivesWhole) {
  std::optional<JsonValue> part;
  {
    const JsonValue whole(std::make_shared<Counted>(Json{{"list", {1, 2}}}));
    part.emplace(whole, whole->at("list"));
  }
  EXPECT_EQ(part->get(), Json::array({1, 2}));
}

// A document made to be handed on, or a value given whole, moves out only while nothing else holds
// it: a copy of the handle, or a part taken from it, still reads the whole value afterwards.
TEST(JsonValue, TakeMovesOnlyWhatNobodyElseHolds) {
  const Json doc = {{"outbounds", Json::array({{{"tag", "a"}}, {{"tag", "b"}}})}};
  const std::vector<std::pair<const char*, std::function<JsonValue()>>> makers = {
      {"document", [&] { return JsonValue(std::make_shared<Json>(doc)); }},
      {"value", [&] { return JsonValue(Json(doc)); }},
  };
  for (const auto& [kind, made] : makers) {
    SCOPED_TRACE(kind);
    JsonValue sole = made();
    const Json* inside = &sole.get();
    const Json* outbounds_inside = &inside->at("outbounds").get_ref<const Json::array_t&>()[0];
    Json taken = sole.take();
    EXPECT_EQ(taken, doc);
    EXPECT_EQ(&taken.at("outbounds").get_ref<const Json::array_t&>()[0], outbounds_inside) << "moved, not copied";
    EXPECT_TRUE(sole->is_null());

    JsonValue shared = made();
    const JsonValue other = shared;
    EXPECT_EQ(shared.take(), doc);
    EXPECT_EQ(other.get(), doc);

    JsonValue whole = made();
    const JsonValue part(whole, whole->at("outbounds"));
    EXPECT_EQ(whole.take(), doc);
    EXPECT_EQ(part->size(), 2u);
  }

  // A value shared from outside and one built on first use are copied.
  const auto held = std::make_shared<const Json>(doc);
  JsonValue shared(held);
  EXPECT_EQ(shared.take(), doc);
  EXPECT_EQ(*held, doc);
  JsonValue recipe(std::make_shared<Counted>(doc));
  EXPECT_EQ(recipe.take(), doc);
}

}  // namespace
}  // namespace zephlin::util

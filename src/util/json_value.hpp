#pragma once
// An immutable JSON value that records can hold as a member without the full JSON header.
// Copies share the value.
#include <memory>
#include <mutex>

#include "util/json.hpp"

namespace zephlin::util {

class JsonValue {
 public:
  // How to make a value that is built only when first read. Readers make many values that most callers
  // never look at (one per node of a long link list); building one is left to the first get(), which
  // may come from any thread and builds it once. What it builds must not depend on when that happens.
  class Recipe {
   public:
    virtual ~Recipe();
    const Json& value() const;
    // Whether the value, once built, nests no deeper than levels (checks can then skip the building).
    virtual bool nests_within(int levels) const {
      (void)levels;
      return false;
    }

   protected:
    virtual Json build() const = 0;

   private:
    mutable std::once_flag once_;
    mutable std::unique_ptr<const Json> value_;
  };

  JsonValue();  // null
  explicit JsonValue(Json j);
  // A value already shared, such as a whole parsed document.
  explicit JsonValue(std::shared_ptr<const Json> shared);
  // A part of a shared value, kept alive by it: records read from one document refer into it
  // instead of each holding a copy of their part.
  JsonValue(const JsonValue& whole, const Json& part);
  // The value recipe makes, built on first use.
  explicit JsonValue(std::shared_ptr<const Recipe> recipe);

  const Json& get() const { return recipe_ ? recipe_->value() : *p_; }
  const Json* operator->() const { return &get(); }
  const Json& operator*() const { return get(); }
  bool operator==(const JsonValue& o) const;
  // True when the value is known, without building it, to nest no deeper than levels.
  bool known_within(int levels) const { return recipe_ && recipe_->nests_within(levels); }

 private:
  std::shared_ptr<const Json> p_;         // unset while recipe_ is
  std::shared_ptr<const Recipe> recipe_;  // set for a value built on first use
};

}  // namespace zephlin::util

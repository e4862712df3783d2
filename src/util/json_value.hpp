#pragma once
// An immutable JSON value that records can hold as a member without the full JSON header.
// Copies share the value.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/once.hpp"

namespace zephlin::util {

namespace rec {
class TextOut;  // util/record_text.hpp
}

class JsonValue {
 public:
  // The value as the events of writing it: objects' members in key order, as the built value holds
  // them. Walks and writers take these, so that a value made by a recipe need not be built for them.
  class Visitor {
   public:
    virtual ~Visitor();
    virtual void begin_object() {}
    virtual void key(std::string_view k) { (void)k; }  // before each member's value
    virtual void end_object() {}
    virtual void begin_array() {}
    virtual void item() {}  // before each value of an array
    virtual void end_array() {}
    virtual void null() {}
    virtual void boolean(bool b) { (void)b; }
    virtual void integer(std::int64_t i) { (void)i; }
    virtual void unsigned_integer(std::uint64_t u) { (void)u; }
    virtual void real(double d) { (void)d; }
    virtual void string(std::string_view s) { (void)s; }
  };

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
    // The events of the value (visit_json of value()); a recipe that can tell them without building
    // the value gives exactly those.
    virtual void visit(Visitor& v) const;

   protected:
    virtual Json build() const = 0;

   private:
    mutable Once once_;
    mutable std::unique_ptr<const Json> value_;
  };

  JsonValue();  // null
  // The value itself; take() moves it out again while nobody else holds it.
  explicit JsonValue(Json j);
  // A value already shared, such as a whole parsed document.
  explicit JsonValue(std::shared_ptr<const Json> shared);
  // A document made to be handed on: take() may move it out while this is its only holder.
  explicit JsonValue(std::shared_ptr<Json> document);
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

  // The value itself, leaving this null: moved out of a value this made or a document made to be
  // handed on, while nobody else holds it (a large configuration is then never copied), else a copy.
  Json take();

  // The value's events, built or not.
  void visit(Visitor& v) const;
  // Texts written in place of some of the value's strings: the place of each is its count (from 0)
  // among the strings of the value in the order they are written; ascending.
  using Replacements = std::vector<std::pair<std::size_t, std::string>>;
  // The value as out.json(get()) writes it, with replaced (if given) laid over its strings.
  void write(rec::TextOut& out, const Replacements* replaced = nullptr) const;

 private:
  std::shared_ptr<const Json> p_;         // unset while recipe_ is
  std::shared_ptr<const Recipe> recipe_;  // set for a value built on first use
  bool movable_ = false;                  // p_ is a whole value made as a non-const one
};

// The events of a built value, in the order TextOut::json writes it.
void visit_json(const Json& j, JsonValue::Visitor& v);

}  // namespace zephlin::util

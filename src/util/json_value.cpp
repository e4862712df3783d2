/*
 * Holds a JSON value either as a shared built tree or as a recipe that builds the tree on first
 * read, and turns both into a stream of events. A handle has p_ or recipe_ set, and reading,
 * comparing and writing choose their path by that. The events come from visit_json or a recipe's
 * own visit, and Writer passes them on to a TextOut.
 */
#include "util/json_value.hpp"

#include <nlohmann/json.hpp>

#include "util/record_text.hpp"

namespace zephlin::util {
namespace {
const std::shared_ptr<const Json>& null_value() {
  static const std::shared_ptr<const Json> v = std::make_shared<const Json>();
  return v;
}

// Writes the events into a TextOut, strings replaced where asked.
class Writer final : public JsonValue::Visitor {
 public:
  Writer(rec::TextOut& out, const JsonValue::Replacements* replaced) : out_(out), replaced_(replaced) {}
  void begin_object() override { out_.begin_object(); }
  void key(std::string_view k) override { out_.key(k); }
  void end_object() override { out_.end_object(); }
  void begin_array() override { out_.begin_array(); }
  void item() override { out_.item(); }
  void end_array() override { out_.end_array(); }
  void null() override { out_.null(); }
  void boolean(bool b) override { out_.boolean(b); }
  void integer(std::int64_t i) override { out_.integer(i); }
  void unsigned_integer(std::uint64_t u) override { out_.unsigned_integer(u); }
  void real(double d) override { out_.real(d); }
  void string(std::string_view s) override {
    // Keys do not count, as they go through key(). With replacements at places 0 and 2, the second
    // of three strings is written unchanged. next_ moves on only at a match, so a place out of
    // order would block those after it.
    const std::size_t at = seen_++;
    if (replaced_ && next_ < replaced_->size() && (*replaced_)[next_].first == at) {
      out_.string((*replaced_)[next_++].second);
      return;
    }
    out_.string(s);
  }

 private:
  rec::TextOut& out_;
  const JsonValue::Replacements* replaced_;
  std::size_t seen_ = 0, next_ = 0;
};
}  // namespace

JsonValue::Visitor::~Visitor() = default;
JsonValue::Recipe::~Recipe() = default;

// Once sets its flag after value_ is stored, so a thread that skips the lock sees the finished
// tree.
const Json& JsonValue::Recipe::value() const {
  // A build that throws leaves the flag unset: the next reader tries again.
  once_.run([this] { value_ = std::make_unique<const Json>(build()); });
  return *value_;
}

void JsonValue::Recipe::visit(Visitor& v) const { visit_json(value(), v); }

JsonValue::JsonValue() : p_(null_value()) {}
// Made here as a non-const value: take() may move it out while this is its only holder.
JsonValue::JsonValue(Json j) : p_(std::make_shared<Json>(std::move(j))), movable_(true) {}
// movable_ stays false here: the object may have been made const, and moving out of it would then
// be undefined.
JsonValue::JsonValue(std::shared_ptr<const Json> shared) : p_(shared ? std::move(shared) : null_value()) {}
// p_ is declared before movable_, so the comparison reads it already set. The common null was made
// const and must not be moved from.
JsonValue::JsonValue(std::shared_ptr<Json> document)
    : p_(document ? std::shared_ptr<const Json>(std::move(document)) : null_value()), movable_(p_ != null_value()) {}

// A part taken from this handle raises the count and so forces a copy. A second take() gives null.
Json JsonValue::take() {
  Json out;
  // Only this handle holds it, so no other thread can be reading it.
  if (!recipe_ && movable_ && p_.use_count() == 1) out = std::move(const_cast<Json&>(*p_));
  else out = get();
  p_ = null_value();
  recipe_.reset();
  movable_ = false;
  return out;
}

// Points at part but shares ownership of the whole tree or recipe, so part must lie inside that
// value.
JsonValue::JsonValue(const JsonValue& whole, const Json& part) {
  if (whole.recipe_) p_ = std::shared_ptr<const Json>(whole.recipe_, &part);
  else p_ = std::shared_ptr<const Json>(whole.p_, &part);
}
JsonValue::JsonValue(std::shared_ptr<const Recipe> recipe) : recipe_(std::move(recipe)) {
  if (!recipe_) p_ = null_value();
}

// Handles on the same recipe are equal without building it; otherwise both values are built and
// compared.
bool JsonValue::operator==(const JsonValue& o) const {
  if (recipe_ || o.recipe_) return recipe_ == o.recipe_ || get() == o.get();
  return p_ == o.p_ || *p_ == *o.p_;
}

void JsonValue::visit(Visitor& v) const {
  if (recipe_) recipe_->visit(v);
  else visit_json(*p_, v);
}

// A recipe goes through its events even with nothing to replace, so writing need not build it.
void JsonValue::write(rec::TextOut& out, const Replacements* replaced) const {
  if (!recipe_ && (!replaced || replaced->empty())) return out.json(*p_);
  Writer w(out, replaced && !replaced->empty() ? replaced : nullptr);
  visit(w);
}

void visit_json(const Json& j, JsonValue::Visitor& v) {
  switch (j.type()) {
    case Json::value_t::object:
      v.begin_object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        v.key(it.key());
        visit_json(it.value(), v);
      }
      v.end_object();
      return;
    case Json::value_t::array:
      v.begin_array();
      for (const auto& e : j) {
        v.item();
        visit_json(e, v);
      }
      v.end_array();
      return;
    case Json::value_t::string: v.string(j.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: v.boolean(j.get<bool>()); return;
    case Json::value_t::number_integer: v.integer(j.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: v.unsigned_integer(j.get<std::uint64_t>()); return;
    case Json::value_t::number_float: v.real(j.get<double>()); return;
    default: v.null(); return;  // null, and what TextOut::json writes as null
  }
}

}  // namespace zephlin::util

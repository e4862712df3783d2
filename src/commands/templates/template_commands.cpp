/*
 * Answers the page's template requests: it lists stored templates, reads a text without keeping
 * it, and applies, deletes or stores a template. An input record is decoded through its
 * record_table, a handler fills an answer struct, and that struct's own table gives the JSON names
 * and their order. Changes to the routing go through template_control, and the handlers keep no
 * state of their own but take it from AppState. Failures travel in two ways: util::err for a
 * refused input or a failed deletion, and ok false with an error text for a failure the answer
 * itself describes.
 */
#include "commands/templates/template_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/templates/template_import/template_text.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "control/subscription_import/import_jobs.hpp"
#include "util/json_member.hpp"
#include "util/text/yaml.hpp"
#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "control/connection_control/connection_control.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "control/template_control/template_control.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/text/unicode.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

#include "util/store_file.hpp"
#include "util/validate.hpp"

namespace zephlin::commands::templates {

// The front end's inputs; the table names are the ones its messages carry.
struct ActivateTemplateInput {
  std::string id;
};
struct DeleteTemplateInput {
  std::string id;
};
struct TemplatePreviewInput {
  std::string text;
  std::optional<std::string> name;
};
// Shared with store_template through the alias below, so both commands decode by one table and one
// table name. Only store_template acts on apply; import_template reads text and name alone.
struct TemplateImportInput {
  std::string text;
  std::optional<std::string> name;
  std::optional<bool> apply;
};
using TemplateStoreInput = TemplateImportInput;

const util::rec::Table<ActivateTemplateInput>& record_table(const ActivateTemplateInput*) {
  using I = ActivateTemplateInput;
  static const util::rec::Table<I> t{"ActivateTemplateInput", {util::rec::required("id", &I::id)}};
  return t;
}
const util::rec::Table<DeleteTemplateInput>& record_table(const DeleteTemplateInput*) {
  using I = DeleteTemplateInput;
  static const util::rec::Table<I> t{"DeleteTemplateInput", {util::rec::required("id", &I::id)}};
  return t;
}
const util::rec::Table<TemplatePreviewInput>& record_table(const TemplatePreviewInput*) {
  using I = TemplatePreviewInput;
  static const util::rec::Table<I> t{"TemplatePreviewInput",
                                     {util::rec::required("text", &I::text), util::rec::optional("name", &I::name)}};
  return t;
}
const util::rec::Table<TemplateImportInput>& record_table(const TemplateImportInput*) {
  using I = TemplateImportInput;
  static const util::rec::Table<I> t{"TemplateImportInput",
                                     {util::rec::required("text", &I::text), util::rec::optional("name", &I::name),
                                      util::rec::optional("apply", &I::apply)}};
  return t;
}

namespace {

using util::Json;
namespace rec = util::rec;

// The answers, in the order the page has always received them.
struct TemplateCounts {
  std::uint64_t rules = 0, ruleSets = 0, strategies = 0;
};
// list_templates fills this by position up to sourceSubscriptionName, so the order of those
// members matters there: two neighbouring strings swapped here would still compile and carry each
// other's value.
struct TemplateItem {
  std::string id, name, mode;
  bool active = false;
  bool isCurrent = false;
  std::string importedAt;
  std::optional<std::string> sourceSubscriptionId, sourceSubscriptionName;
  TemplateCounts counts;
  util::JsonValue ruleLayers;
};
struct TemplateList {
  bool ok = true;
  std::vector<TemplateItem> templates;
};
struct ParsedTemplate {
  std::string name, mode;
  // Stays an empty array when the text has a mode but neither ruleLayers nor rules.
  util::JsonValue ruleLayers{Json::array()};
};
struct ImportAnswer {
  bool ok = false;
  ParsedTemplate parsed;
  std::optional<std::string> error;
};
struct PreviewAnswer {
  bool ok = false;
  util::JsonValue preview;
  std::optional<std::string> error;
};
struct ActivateAnswer {
  bool ok = false;
  std::optional<std::string> activeTemplateId;
  std::optional<std::string> error;
  bool reloaded = false;
};
// Members in byte order, as the answers that name the applied template always had them.
struct AppliedTemplate {
  std::string id, mode, name;
};
// A refusal is {"error", "ok": false}: no re-apply and no template.
struct AppliedAnswer {
  // refusal and applied_answer build this by position, error before ok, so a member added or moved
  // here has to be matched in both.
  std::optional<std::string> error;
  bool ok = true;
  std::optional<bool> reloaded;
  std::optional<AppliedTemplate> applied;
};
// The struct starts with ok true, so a refusal must pass false itself; the two empty optionals
// leave reloaded and template unset.
AppliedAnswer refusal(std::string error) { return AppliedAnswer{std::move(error), false, std::nullopt, std::nullopt}; }
struct DeleteAnswer {
  bool ok = false;
  std::optional<std::string> deleted;
  std::optional<std::string> error;
};
struct TextAnswer {
  bool ok = false;
  std::optional<std::string> text;
  std::optional<std::string> error;
};
struct StoredTemplate {
  std::string id, name, mode;
};
struct StoreAnswer {
  bool ok = false;
  std::optional<StoredTemplate> stored;
  std::optional<std::string> error;
  bool reloaded = false;
};

const rec::Table<TemplateCounts>& record_table(const TemplateCounts*) {
  using R = TemplateCounts;
  static const rec::Table<R> t{"TemplateCounts",
                               {rec::required("rules", &R::rules), rec::required("ruleSets", &R::ruleSets),
                                rec::required("strategies", &R::strategies)}};
  return t;
}
const rec::Table<TemplateItem>& record_table(const TemplateItem*) {
  using R = TemplateItem;
  static const rec::Table<R> t{
      "TemplateItem",
      {rec::required("id", &R::id), rec::required("name", &R::name), rec::required("mode", &R::mode),
       rec::required("active", &R::active), rec::required("isCurrent", &R::isCurrent),
       rec::required("importedAt", &R::importedAt), rec::optional("sourceSubscriptionId", &R::sourceSubscriptionId, true),
       rec::optional("sourceSubscriptionName", &R::sourceSubscriptionName, true), rec::required("counts", &R::counts),
       rec::required("ruleLayers", &R::ruleLayers)}};
  return t;
}
const rec::Table<TemplateList>& record_table(const TemplateList*) {
  using R = TemplateList;
  static const rec::Table<R> t{"TemplateList", {rec::required("ok", &R::ok), rec::required("templates", &R::templates)}};
  return t;
}
const rec::Table<ParsedTemplate>& record_table(const ParsedTemplate*) {
  using R = ParsedTemplate;
  static const rec::Table<R> t{"ParsedTemplate",
                               {rec::required("name", &R::name), rec::required("mode", &R::mode),
                                rec::required("ruleLayers", &R::ruleLayers)}};
  return t;
}
const rec::Table<ImportAnswer>& record_table(const ImportAnswer*) {
  using R = ImportAnswer;
  // The JSON name is "template", a reserved word in C++, so the member behind it is called parsed;
  // applied and stored differ from their JSON name for the same reason.
  static const rec::Table<R> t{"TemplateImport",
                               {rec::required("ok", &R::ok), rec::required("template", &R::parsed),
                                rec::optional("error", &R::error, true)}};
  return t;
}
const rec::Table<PreviewAnswer>& record_table(const PreviewAnswer*) {
  using R = PreviewAnswer;
  static const rec::Table<R> t{"TemplatePreview",
                               {rec::required("ok", &R::ok), rec::required("preview", &R::preview),
                                rec::optional("error", &R::error, true)}};
  return t;
}
const rec::Table<ActivateAnswer>& record_table(const ActivateAnswer*) {
  using R = ActivateAnswer;
  static const rec::Table<R> t{"TemplateActivated",
                               {rec::required("ok", &R::ok), rec::optional("activeTemplateId", &R::activeTemplateId, true),
                                rec::optional("error", &R::error, true), rec::required("reloaded", &R::reloaded)}};
  return t;
}
const rec::Table<AppliedTemplate>& record_table(const AppliedTemplate*) {
  using R = AppliedTemplate;
  static const rec::Table<R> t{
      "AppliedTemplate", {rec::required("id", &R::id), rec::required("mode", &R::mode), rec::required("name", &R::name)}};
  return t;
}
const rec::Table<AppliedAnswer>& record_table(const AppliedAnswer*) {
  using R = AppliedAnswer;
  // These optionals are declared without the extra true that other answers pass, which goes with a
  // refusal carrying just error and ok.
  static const rec::Table<R> t{"TemplateApplied",
                               {rec::optional("error", &R::error), rec::required("ok", &R::ok),
                                rec::optional("reloaded", &R::reloaded), rec::optional("template", &R::applied)}};
  return t;
}
const rec::Table<DeleteAnswer>& record_table(const DeleteAnswer*) {
  using R = DeleteAnswer;
  static const rec::Table<R> t{"TemplateDeleted",
                               {rec::required("ok", &R::ok), rec::optional("deleted", &R::deleted, true),
                                rec::optional("error", &R::error)}};
  return t;
}
const rec::Table<TextAnswer>& record_table(const TextAnswer*) {
  using R = TextAnswer;
  static const rec::Table<R> t{"TemplateText",
                               {rec::required("ok", &R::ok), rec::optional("text", &R::text, true),
                                rec::optional("error", &R::error, true)}};
  return t;
}
const rec::Table<StoredTemplate>& record_table(const StoredTemplate*) {
  using R = StoredTemplate;
  static const rec::Table<R> t{
      "StoredTemplate", {rec::required("id", &R::id), rec::required("name", &R::name), rec::required("mode", &R::mode)}};
  return t;
}
const rec::Table<StoreAnswer>& record_table(const StoreAnswer*) {
  using R = StoreAnswer;
  static const rec::Table<R> t{"TemplateStored",
                               {rec::required("ok", &R::ok), rec::optional("template", &R::stored, true),
                                rec::optional("error", &R::error, true), rec::required("reloaded", &R::reloaded)}};
  return t;
}

// Counts the entries that came from one template. An entry without a sourceTemplateId is skipped
// before the optional is read, so it counts for no template; an empty list gives 0.
template <class T>
std::uint64_t count_from(const std::vector<T>& list, const std::string& id) {
  std::uint64_t n = 0;
  for (const auto& r : list)
    if (r.sourceTemplateId && *r.sourceTemplateId == id) ++n;
  return n;
}

// Joins each stored template with the rules, rule sets and strategies that name it as their
// source. The three stores are listed again for every template, so the cost grows with templates
// times entries.
util::Result<TemplateList> list_templates(AppState& st) {
  TemplateList out;
  for (const auto& r : st.template_store->list()) {
    auto rules = count_from(st.rule_store->list_rules(), r.id);
    auto sets = count_from(st.ruleset_store->list_rule_sets(), r.id);
    auto strategies = count_from(st.strategy_store->list(), r.id);
    const template_store::RuleLayers read = template_store::rule_layers(r);
    // active and isCurrent are both taken from r.active, so the page sees the same value under two
    // names; counts and ruleLayers keep their defaults until the lines below.
    TemplateItem item{r.id, r.name, r.mode, r.active, r.active, r.importedAt, read.sourceSubscriptionId,
                      read.sourceSubscriptionName};
    // Entries found in the store win, and the template's own lists are the fallback when there are
    // none. With 3 stored rules and 12 imported ones the answer is 3; with 0 stored it is 12.
    item.counts.rules = rules ? rules : read.importedRules.size();
    item.counts.ruleSets = sets ? sets : read.importedRuleSets.size();
    item.counts.strategies = strategies ? strategies : read.importedStrategies.size();
    item.ruleLayers = r.ruleLayers;
    out.templates.push_back(std::move(item));
  }
  return out;
}

// The text read, refused when it holds none of the members a template is read by.
util::Result<Json> read_template_text(std::string_view text) {
  auto read = template_import::parse_json_or_simple_yaml(util::text::trim(text));
  if (!read.ok()) return read;
  const Json& d = *read;
  // One of the three members is enough: {"rules": []} passes, while {"proxies": []}, a bare list
  // or a plain string is refused. The is_object test comes first because the member checks make
  // sense on an object only.
  if (!d.is_object() || (!d.contains("mode") && !d.contains("ruleLayers") && !d.contains("rules")))
    return util::err("内容不是路由模板：没有 mode、ruleLayers 或 rules");
  return read;
}

// Reads a template text into name, mode and layers for the page and stores nothing, which is why
// it is registered without the app state. The name and text limits are checked before any parsing.
util::Result<ImportAnswer> import_template(TemplateImportInput input) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("text", input.text, v::kDocumentText, true), v::text("name", input.name.value_or(""))}))
    return util::err(*p);
  auto read = read_template_text(input.text);
  ImportAnswer o;
  // An unreadable text is an answer with ok false and empty parsed fields, not a failed command;
  // only the validation above fails the command.
  if (!read.ok()) {
    o.error = read.error();
    return o;
  }
  const Json& d = read.value();
  // Just a missing name gets the default. A name given as "" is kept empty here, whereas
  // store_template replaces it.
  o.parsed.name = input.name ? *input.name : std::string("Zephlin 路由模板");
  // The pointer returned points into d, which itself refers to the value held by read, so it may
  // be used only while read is alive and unchanged.
  auto member = [&](const char* key) -> const Json* {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
  };
  const Json* mode = member("mode");
  o.parsed.mode = util::text_or(mode, "custom");
  // ruleLayers takes precedence: a text that has both members is shown by its ruleLayers, and
  // rules is looked at only when ruleLayers is absent.
  if (const Json* layers = member("ruleLayers")) {
    o.parsed.ruleLayers = util::JsonValue(*layers);
  } else if (const Json* rules = member("rules")) {
    o.parsed.ruleLayers = util::JsonValue(*rules);
  }
  o.ok = true;
  return o;
}

// Gives back the whole parsed document, where import_template picks out name, mode and layers. The
// name is checked for its limits but does not appear in the answer.
util::Result<PreviewAnswer> preview_template(TemplatePreviewInput input) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("text", input.text, v::kDocumentText, true), v::text("name", input.name.value_or(""))}))
    return util::err(*p);
  auto read = read_template_text(input.text);
  PreviewAnswer o;
  o.ok = read.ok();
  if (read.ok()) o.preview = util::JsonValue(std::move(read).value());
  else {
    // The preview member is required in the answer's table, so a failed read fills it with an
    // empty object.
    o.preview = util::JsonValue(Json::object());
    o.error = read.error();
  }
  return o;
}

// Looks the template up by id and hands it to template_control. An unknown id and a failed
// application both come back as ok false with activeTemplateId unset, so the page can tell success
// from that member too.
util::Result<ActivateAnswer> activate_template(AppHandle& app, AppState& st, ActivateTemplateInput input) {
  ActivateAnswer o;
  auto record = st.template_store->get(input.id);
  if (!record) {
    o.error = "模板不存在";
    return o;
  }
  auto applied = template_control::apply_template(&app, st, *record);
  if (!applied.ok()) {
    o.error = applied.error();
    return o;
  }
  o.ok = true;
  o.activeTemplateId = input.id;
  o.reloaded = applied->reloaded;
  return o;
}

// Failed saves of an application reach the answer instead of a silent "ok".
AppliedAnswer applied_answer(AppHandle& app, AppState& st, const TemplateRecord& record) {
  // Shared by apply_template and rollback_template, which differ only in the record they choose.
  // The qualified name matters: the apply_template in this namespace is the command handler, not
  // the function that does the work.
  auto applied = template_control::apply_template(&app, st, record);
  if (!applied.ok()) return refusal(applied.error());
  return AppliedAnswer{std::nullopt, true, applied->reloaded, AppliedTemplate{record.id, record.mode, record.name}};
}

// Applies the active template once more; without an active one nothing is touched and the answer
// is a refusal.
util::Result<AppliedAnswer> apply_template(AppHandle& app, AppState& st) {
  auto active = st.template_store->get_active();
  if (!active) return refusal("尚未导入或激活模板");
  return applied_answer(app, st, *active);
}

// No history of earlier applications is consulted: the target is the first record in the store's
// list order that is not active. With A active and B and C after it, B is applied.
util::Result<AppliedAnswer> rollback_template(AppHandle& app, AppState& st) {
  const auto list = st.template_store->list();
  const TemplateRecord* pick = nullptr;
  // A single record is refused even when it is inactive, since there is no second one to go back
  // to.
  if (list.size() >= 2)
    for (const auto& r : list)
      if (!r.active) {
        // pick points into list, so list has to stay a local of this function until applied_answer
        // has returned.
        pick = &r;
        break;
      }
  if (!pick) return refusal("没有可回滚的模板记录");
  return applied_answer(app, st, *pick);
}

// Three outcomes: a failure in template_control fails the command, an unknown id answers ok false
// with an error, and a found template answers ok true with its id.
util::Result<DeleteAnswer> delete_template(AppHandle& app, AppState& st, DeleteTemplateInput input) {
  DeleteAnswer o;
  auto deleted = template_control::delete_template(&app, st, input.id);
  if (!deleted.ok()) return util::err(deleted.error());
  if (!deleted->found) {
    o.error = not_found("模板", input.id);
    return o;
  }
  // The deletion itself has succeeded by now, so a routing error is passed along beside ok true; a
  // caller that looks at ok alone would miss it.
  o.error = deleted->routing_error;
  o.ok = true;
  o.deleted = input.id;
  return o;
}

// The text behind a template link, fetched like a subscription (size cap, checked redirects, no private
// hosts), since the page itself reaches no network.
util::Result<TextAnswer> fetch_template_text(AppState& st, std::string url) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("url", url, v::kUrlText, true)})) return util::err(*p);
  TextAnswer o;
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    o.error = "模板链接必须是 http(s) 地址";
    return o;
  }
  auto fetched = subscription_import::fetch_blocking(st, url, "direct", subscription_import::download_port(st));
  // The body is moved out of the result, so ok is taken first and fetched is not read again
  // afterwards on that path.
  o.ok = fetched.ok();
  if (fetched.ok()) o.text = std::move(fetched->body);
  else o.error = fetched.error();
  return o;
}

// Keeps an imported Clash template as a record; with apply it is put in force at once.
util::Result<StoreAnswer> store_template(AppHandle& app, AppState& st, TemplateStoreInput input) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("text", input.text, v::kDocumentText, true), v::text("name", input.name.value_or(""))}))
    return util::err(*p);
  // Builds the failed answer by position: ok false, no stored template, the reason, and reloaded
  // false.
  auto fail = [](const std::string& why) { return StoreAnswer{false, std::nullopt, why, false}; };
  // Unlike import and preview, this goes through the full YAML parser and asks only for an object;
  // whether the content makes a template is left to parse_template below.
  auto doc = util::text::parse_yaml(util::text::trim(input.text));
  if (!doc.ok()) return fail(doc.error());
  if (!doc->is_object()) return fail("内容不是路由模板：没有 mode、ruleLayers 或 rules");
  // A missing name and an empty one both get the default, so a stored record is never handed an
  // empty name from here.
  const std::string name = input.name && !input.name->empty() ? *input.name : std::string("Zephlin 路由模板");
  // The clock and the id source come from the state, and the record is complete before the batch
  // is opened, so a text that fails to parse leaves the stores untouched.
  auto record = template_import::parse_template(*doc, name, std::nullopt, std::nullopt, st.clock(), st.ids());
  if (!record.ok()) return fail(record.error());
  bool reloaded = false;
  {
    // The record and, when asked, the routing it brings land together or not at all.
    util::store_file::Batch change(st.data_dir);
    // The upsert is given the batch, as is the application below, so both belong to the one change
    // that commit_change finishes. Leaving out &change in either call would take it out of that
    // change.
    if (auto s = st.template_store->upsert(*record, &change); !s.ok()) return fail(s.error());
    // A missing apply counts as false: the record is only kept, and reloaded stays false in the
    // answer.
    if (input.apply.value_or(false)) {
      auto applied = template_control::apply_template(&app, st, *record, &change);
      if (!applied.ok()) {
        // The record was already upserted under a batch that will not be committed, so the stores
        // are loaded again before the failure is reported.
        st.reload_stores();
        return fail(applied.error());
      }
      reloaded = applied->reloaded;
    }
    // Has to come last, after the record and the optional application have both joined the batch;
    // success is answered only once this has gone through.
    if (auto c = commit_change(st, change, "template " + record->id); !c.ok()) return fail(c.error());
  }
  return StoreAnswer{true, StoredTemplate{record->id, record->name, record->mode}, std::nullopt, reloaded};
}

}  // namespace

// The argument descriptors follow the order of each handler's parameters. The names given here are
// what the page calls, so renaming a handler is free but renaming a string is not.
void register_template_commands(CommandTable& t) {
  t.add("list_templates", Mode::inline_call, list_templates, arg::state());
  t.add("import_template", Mode::inline_call, import_template, arg::named<TemplateImportInput>("input"));
  t.add("preview_template", Mode::inline_call, preview_template, arg::named<TemplatePreviewInput>("input"));
  t.add("activate_template", Mode::inline_call, activate_template, arg::app(), arg::state(),
        arg::named<ActivateTemplateInput>("input"));
  t.add("apply_template", Mode::inline_call, apply_template, arg::app(), arg::state());
  t.add("delete_template", Mode::inline_call, delete_template, arg::app(), arg::state(),
        arg::named<DeleteTemplateInput>("input"));
  t.add("rollback_template", Mode::inline_call, rollback_template, arg::app(), arg::state());
  // The one command here that waits on the network, hence registered as blocking, unlike the
  // inline calls around it.
  t.add_blocking("fetch_template_text", "内部错误: ", fetch_template_text, arg::state(), arg::named<std::string>("url"));
  t.add("store_template", Mode::inline_call, store_template, arg::app(), arg::state(),
        arg::named<TemplateStoreInput>("input"));
}

}  // namespace zephlin::commands::templates

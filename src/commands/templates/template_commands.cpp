#include "commands/templates/template_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/templates/template_import/template_text.hpp"
#include "core/templates/template_import/template_parse.hpp"
#include "core/subscriptions/subscription_import/import_jobs.hpp"
#include "util/text/yaml.hpp"
#include "commands/table/command_table.hpp"
#include "core/state/app_state/app_state.hpp"
#include "control/connection.hpp"
#include "core/rules/rule_store/rule_store.hpp"
#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/strategies/strategy_store/strategy_store.hpp"
#include "control/templates.hpp"
#include "core/templates/template_store/template_store.hpp"
#include "util/text/unicode.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"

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
using util::OJson;

template <class T>
std::uint64_t count_from(const std::vector<T>& list, const std::string& id) {
  std::uint64_t n = 0;
  for (const auto& r : list)
    if (r.sourceTemplateId && *r.sourceTemplateId == id) ++n;
  return n;
}

Answer list_templates(AppState& st) {
  OJson items = OJson::array();
  for (const auto& r : st.template_store->list()) {
    const Json& layers = r.ruleLayers.get();
    auto rules = count_from(st.rule_store->list_rules(), r.id);
    auto sets = count_from(st.ruleset_store->list_rule_sets(), r.id);
    auto strategies = count_from(st.strategy_store->list(), r.id);
    OJson counts = OJson::object();
    const template_store::RuleLayers read = template_store::rule_layers(r);
    counts["rules"] = rules ? rules : read.importedRules.size();
    counts["ruleSets"] = sets ? sets : read.importedRuleSets.size();
    counts["strategies"] = strategies ? strategies : read.importedStrategies.size();
    OJson item = OJson::object();
    item["id"] = r.id;
    item["name"] = r.name;
    item["mode"] = r.mode;
    item["active"] = r.active;
    item["isCurrent"] = r.active;
    item["importedAt"] = r.importedAt;
    item["sourceSubscriptionId"] = read.sourceSubscriptionId ? OJson(*read.sourceSubscriptionId) : OJson(nullptr);
    item["sourceSubscriptionName"] = read.sourceSubscriptionName ? OJson(*read.sourceSubscriptionName) : OJson(nullptr);
    item["counts"] = std::move(counts);
    item["ruleLayers"] = util::to_ordered(layers);
    items.push_back(std::move(item));
  }
  OJson o = OJson::object();
  o["ok"] = true;
  o["templates"] = std::move(items);
  return o;
}

// The text read, refused when it holds none of the members a template is read by.
util::Result<Json> read_template_text(std::string_view text) {
  auto read = template_import::parse_json_or_simple_yaml(util::text::trim(text));
  if (!read.ok()) return read;
  const Json& d = *read;
  if (!d.is_object() || (!d.contains("mode") && !d.contains("ruleLayers") && !d.contains("rules")))
    return util::err("内容不是路由模板：没有 mode、ruleLayers 或 rules");
  return read;
}

Answer import_template(TemplateImportInput input) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("text", input.text, v::kDocumentText, true), v::text("name", input.name.value_or(""))}))
    return util::err(*p);
  auto read = read_template_text(input.text);
  OJson parsed = OJson::object();
  OJson o = OJson::object();
  if (!read.ok()) {
    parsed["name"] = "";
    parsed["mode"] = "";
    parsed["ruleLayers"] = OJson::array();
    o["ok"] = false;
    o["template"] = std::move(parsed);
    o["error"] = read.error();
    return o;
  }
  const Json& d = read.value();
  parsed["name"] = input.name ? *input.name : std::string("Zephlin 路由模板");
  auto member = [&](const char* key) -> const Json* {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
  };
  const Json* mode = member("mode");
  parsed["mode"] = mode && mode->is_string() ? mode->get<std::string>() : std::string("custom");
  if (const Json* layers = member("ruleLayers")) {
    parsed["ruleLayers"] = util::to_ordered(*layers);
  } else if (const Json* rules = member("rules")) {
    parsed["ruleLayers"] = util::to_ordered(*rules);
  } else {
    parsed["ruleLayers"] = OJson::array();
  }
  o["ok"] = true;
  o["template"] = std::move(parsed);
  o["error"] = nullptr;
  return o;
}

Answer preview_template(TemplatePreviewInput input) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("text", input.text, v::kDocumentText, true), v::text("name", input.name.value_or(""))}))
    return util::err(*p);
  auto read = read_template_text(input.text);
  OJson o = OJson::object();
  o["ok"] = read.ok();
  o["preview"] = read.ok() ? util::to_ordered(read.value()) : OJson::object();
  o["error"] = read.ok() ? OJson(nullptr) : OJson(read.error());
  return o;
}

// Failed saves of an application reach the answer instead of a silent "ok".
void add_errors(Json& o, const control::ApplyOutcome& applied) {
  if (auto text = joined_errors(applied.errors)) o["error"] = *text;
}

Answer activate_template(AppHandle& app, AppState& st, ActivateTemplateInput input) {
  OJson o = OJson::object();
  auto rec = st.template_store->get(input.id);
  if (!rec) {
    o["ok"] = false;
    o["activeTemplateId"] = nullptr;
    o["error"] = "模板不存在";
    o["reloaded"] = false;
    return o;
  }
  auto applied = control::apply_template(&app, st, *rec);
  o["ok"] = true;
  o["activeTemplateId"] = input.id;
  if (auto text = joined_errors(applied.errors)) o["error"] = *text;
  else o["error"] = nullptr;
  o["reloaded"] = applied.reloaded;
  return o;
}

Answer applied_answer(AppHandle& app, AppState& st, const TemplateRecord& rec) {
  auto applied = control::apply_template(&app, st, rec);
  Json o = {{"ok", true},
            {"reloaded", applied.reloaded},
            {"template", {{"id", rec.id}, {"mode", rec.mode}, {"name", rec.name}}}};
  add_errors(o, applied);
  return util::to_ordered(o);
}

Answer apply_template(AppHandle& app, AppState& st) {
  auto active = st.template_store->get_active();
  if (!active) return util::to_ordered(Json{{"error", "尚未导入或激活模板"}, {"ok", false}});
  return applied_answer(app, st, *active);
}

Answer rollback_template(AppHandle& app, AppState& st) {
  const auto list = st.template_store->list();
  const TemplateRecord* pick = nullptr;
  if (list.size() >= 2)
    for (const auto& r : list)
      if (!r.active) {
        pick = &r;
        break;
      }
  if (!pick) return util::to_ordered(Json{{"error", "没有可回滚的模板记录"}, {"ok", false}});
  return applied_answer(app, st, *pick);
}

Answer delete_template(AppHandle& app, AppState& st, DeleteTemplateInput input) {
  OJson o = OJson::object();
  std::lock_guard edit(st.routing_edits);
  const bool was_active = [&] {
    auto a = st.template_store->get_active();
    return a && a->id == input.id;
  }();
  if (!st.template_store->remove(input.id)) {
    o["ok"] = false;
    o["deleted"] = nullptr;
    o["error"] = not_found("模板", input.id);
    return o;
  }
  const std::vector<std::string> ids = {input.id};
  st.rule_store->remove_by_source("", ids);
  st.ruleset_store->remove_by_source("", ids);
  st.strategy_store->remove_by_source("", ids);
  const auto rest = st.template_store->list();
  if (rest.empty()) {
    (void)st.template_store->deactivate_all();
    // The routing the template brought is gone: a running kernel must not keep it.
    (void)zephlin::control::apply_config_change(&app, st);
  } else if (!was_active) {
    // Deleting another template keeps the active one (or none): the routing is unchanged.
  } else {
    (void)control::apply_template(&app, st, rest.front());
  }
  o["ok"] = true;
  o["deleted"] = input.id;
  return o;
}

// The text behind a template link, fetched like a subscription (size cap, checked redirects, no private
// hosts), since the page itself reaches no network.
Answer fetch_template_text(AppState& st, std::string url) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("url", url, v::kUrlText, true)})) return util::err(*p);
  OJson o = OJson::object();
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    o["ok"] = false;
    o["text"] = nullptr;
    o["error"] = "模板链接必须是 http(s) 地址";
    return o;
  }
  auto fetched = subscription_import::fetch_blocking(st, url, "direct", subscription_import::download_port(st));
  o["ok"] = fetched.ok();
  o["text"] = fetched.ok() ? OJson(fetched->body) : OJson(nullptr);
  o["error"] = fetched.ok() ? OJson(nullptr) : OJson(fetched.error());
  return o;
}

// Keeps an imported Clash template as a record; with apply it is put in force at once.
Answer store_template(AppHandle& app, AppState& st, TemplateStoreInput input) {
  namespace v = util::validate;
  if (auto p = v::first({v::text("text", input.text, v::kDocumentText, true), v::text("name", input.name.value_or(""))}))
    return util::err(*p);
  OJson o = OJson::object();
  auto fail = [&](const std::string& why) {
    o["ok"] = false;
    o["template"] = nullptr;
    o["error"] = why;
    o["reloaded"] = false;
    return o;
  };
  auto doc = util::text::parse_yaml(util::text::trim(input.text));
  if (!doc.ok()) return fail(doc.error());
  if (!doc->is_object()) return fail("内容不是路由模板：没有 mode、ruleLayers 或 rules");
  const std::string name = input.name && !input.name->empty() ? *input.name : std::string("Zephlin 路由模板");
  auto rec = template_import::parse_template(*doc, name, std::nullopt, std::nullopt, st.clock(), st.ids());
  if (!rec.ok()) return fail(rec.error());
  // The record is kept first; applying it then changes the rules, rule sets and strategies as one batch.
  if (auto s = st.template_store->upsert(*rec); !s.ok()) return fail(s.error());
  bool reloaded = false;
  std::vector<std::string> errors;
  if (input.apply.value_or(false)) {
    auto applied = control::apply_template(&app, st, *rec);
    reloaded = applied.reloaded;
    errors = std::move(applied.errors);
  }
  o["ok"] = true;
  o["template"] = OJson{{"id", rec->id}, {"name", rec->name}, {"mode", rec->mode}};
  if (auto text = joined_errors(errors)) o["error"] = *text;
  else o["error"] = nullptr;
  o["reloaded"] = reloaded;
  return o;
}

}  // namespace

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
  t.add_blocking("fetch_template_text", "内部错误: ", fetch_template_text, arg::state(), arg::named<std::string>("url"));
  t.add("store_template", Mode::inline_call, store_template, arg::app(), arg::state(),
        arg::named<TemplateStoreInput>("input"));
}

}  // namespace zephlin::commands::templates

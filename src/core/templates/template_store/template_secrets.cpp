/*
 * Swaps secret URLs in a template record for references and back. with_references replaces each
 * such URL and puts account and URL into entries; resolved does the reverse from a map of the same
 * shape, and referenced_accounts lists the accounts a record points to. These three must be given
 * the same prefix for a record, or references are not recognised. The input record is never
 * altered: changes are made on a copy.
 */
#include "core/templates/template_store/template_secrets.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "core/rulesets/ruleset_store/ruleset_store.hpp"
#include "core/state/secret_store/secret_store.hpp"
#include "util/ids.hpp"

namespace zephlin::template_store {
namespace {

using util::Json;

// Calls change on every text of j (member values and array items; keys are names, not values) and
// puts what it answers in the text's place.
template <class Change>
void replace_layer_texts(Json& j, const Change& change) {
  if (j.is_string()) {
    // An empty answer leaves the text as it is. A replaced text is not visited again.
    if (auto r = change(j.get_ref<const std::string&>())) j = std::move(*r);
  } else if (j.is_object() || j.is_array()) {
    for (auto& x : j) replace_layer_texts(x, change);
  }
}

// Whether any text of j passes: looked at first, so a document without one is never copied.
template <class Pred>
bool any_layer_text(const Json& j, const Pred& pred) {
  if (j.is_string()) return pred(j.get_ref<const std::string&>());
  if (j.is_object() || j.is_array())
    for (const auto& x : j)
      if (any_layer_text(x, pred)) return true;
  return false;
}

// The record with change applied to its name and to every text of its layer document.
template <class Pred, class Change>
TemplateRecord changed_texts(const TemplateRecord& record, const Pred& pred, const Change& change) {
  // change is called only on texts that pass pred, and may still decline by answering nothing.
  TemplateRecord out = record;
  if (pred(out.name))
    if (auto r = change(out.name)) out.name = std::move(*r);
  const Json& doc = record.ruleLayers.get();
  if (!any_layer_text(doc, pred)) return out;
  Json copy = doc;
  replace_layer_texts(copy, [&](const std::string& s) { return pred(s) ? change(s) : std::nullopt; });
  out.ruleLayers = util::JsonValue(std::move(copy));
  return out;
}

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

// The closing ":" keeps ids apart in prefix tests: without it, the prefix of "tpl_1" would also
// match accounts of "tpl_12".
std::string account_prefix(std::string_view template_id) { return "template:" + std::string(template_id) + ":"; }

// Derived from the URL's text, so a URL that occurs twice in a template shares one account.
std::string url_account(std::string_view prefix, std::string_view url) {
  return std::string(prefix) + "url:" + util::text_digest(url);
}

bool is_secret_url(std::string_view text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  for (std::size_t i = 0; i < scheme; ++i)
    if (!is_scheme_char(text[i], i == 0)) return false;
  return ruleset_store::url_carries_secret(text);
}

// Uses the same test as with_references, so it tells whether that call would replace anything.
bool holds_secret_url(const TemplateRecord& record) {
  auto pred = [](const std::string& s) { return is_secret_url(s); };
  return pred(record.name) || any_layer_text(record.ruleLayers.get(), pred);
}

TemplateRecord with_references(const TemplateRecord& record, std::string_view prefix,
                               std::map<std::string, std::string>& entries) {
  auto pred = [](const std::string& s) { return is_secret_url(s); };
  return changed_texts(record, pred, [&](const std::string& url) -> std::optional<std::string> {
    std::string account = url_account(prefix, url);
    // The reference is made before account is moved into the map as its key.
    std::string ref = secret_store::make_ref(account);
    entries[std::move(account)] = url;
    return ref;
  });
}

void referenced_accounts(const TemplateRecord& record, std::string_view prefix, std::vector<std::string>& out) {
  // Relies on make_ref putting kRefPrefix before the account unchanged, so this is the beginning
  // of each reference under the prefix.
  const std::string ref = secret_store::make_ref(prefix);
  auto collect = [&](const std::string& s) {
    if (s.starts_with(ref)) out.push_back(s.substr(secret_store::kRefPrefix.size()));
    // Answering false keeps any_layer_text from stopping at the first match, so the whole document
    // is visited. An account used twice is listed twice.
    return false;
  };
  collect(record.name);
  (void)any_layer_text(record.ruleLayers.get(), collect);
}

TemplateRecord resolved(const TemplateRecord& record, std::string_view prefix,
                        const std::map<std::string, std::string>& entries, std::size_t& unresolved) {
  const std::string ref = secret_store::make_ref(prefix);
  auto pred = [&](const std::string& s) { return s.starts_with(ref); };
  return changed_texts(record, pred, [&](const std::string& s) -> std::optional<std::string> {
    auto it = entries.find(s.substr(secret_store::kRefPrefix.size()));
    if (it != entries.end()) return it->second;
    // Counts each text without an entry, adding to the caller's number; the text stays a
    // reference.
    ++unresolved;
    return std::nullopt;
  });
}

}  // namespace zephlin::template_store

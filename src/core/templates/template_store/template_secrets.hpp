#pragma once
// Which texts of a template must not sit in a file in the clear, and turning them into credential
// references and back: a url with a login or a query (a provider's token, as a rule), in the record's
// name or anywhere in its layer document (rule providers, imported rule sets, the source). Each
// distinct url of a template is one entry, "template:<id>:url:<digest of the url>", so a record
// replaced under its id never points at another record's url.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/templates/template_store/template_record.hpp"

namespace zephlin::template_store {

// "template:<id>:": every account of the template begins with it.
std::string account_prefix(std::string_view template_id);
// The account of one url of a template; prefix is account_prefix(id) for templates.json, another
// owner's prefix for its own copies.
std::string url_account(std::string_view prefix, std::string_view url);

// A text that is a url ("scheme://...") carrying a login or a query, as rule-set urls are judged.
bool is_secret_url(std::string_view text);

// Whether the record holds such a url in the clear.
bool holds_secret_url(const TemplateRecord& record);

// The record as a file holds it: each such url replaced by the reference to url_account(prefix, url),
// the entry added to entries. References already in place stay. Shares the document when nothing
// changes.
TemplateRecord with_references(const TemplateRecord& record, std::string_view prefix,
                               std::map<std::string, std::string>& entries);

// The accounts of the references in the record that begin with prefix, in the order met.
void referenced_accounts(const TemplateRecord& record, std::string_view prefix, std::vector<std::string>& out);

// The record with every reference beginning with prefix replaced by its entry. A reference without
// an entry stays as it is (the entry may come back, and the file must not lose it); unresolved
// counts them. References to other accounts are never followed: a record from outside cannot read
// another store's secrets through one.
TemplateRecord resolved(const TemplateRecord& record, std::string_view prefix,
                        const std::map<std::string, std::string>& entries, std::size_t& unresolved);

}  // namespace zephlin::template_store

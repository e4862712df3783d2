#pragma once
// Share links: one server in one line ("vless://...", "ss://...", the base64 JSON of "vmess://").
#include <optional>
#include <string>
#include <string_view>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/subscriptions/subscription_parser/origin.hpp"
#include "util/result.hpp"
#include "util/text/base64.hpp"
#include "util/text/url.hpp"

namespace zephlin::subscription_parser {

using util::text::decode_base64_text;
using util::text::percent_decode_lossy;

// A trimmed line of a link list into a node the caller provides (a fresh one): vmess links (any case of
// the scheme) go to the vmess reader, all others to the URL reader. Long lists keep their nodes in
// place. An error, with into partly filled, when the line is not a usable link, saying what is wrong
// with it without repeating the link (it may hold a password).
util::Status read_uri_line(std::string_view line, const Origin& source, ProxyNode& into);

// "vmess://" followed by base64 of a JSON object.
util::Result<ProxyNode> parse_vmess_link(std::string_view line, const Origin& source);

// How a link is taken apart: where it has the plain share-link shape, where it lies and otherwise by the
// general URL parser; or by the general parser alone. Both give the same node for every link (the
// second is there to show that).
enum class LinkSplit { plain_first, general_only };

// Every other scheme, read as a URL.
util::Result<ProxyNode> parse_uri_link(std::string_view line, const Origin& source,
                                       LinkSplit split = LinkSplit::plain_first);

}  // namespace zephlin::subscription_parser

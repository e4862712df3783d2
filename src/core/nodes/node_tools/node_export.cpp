/*
 * Turns a node list into one text with its MIME type, file extension and node count, as the format
 * name asks. Share links and kernel outbounds come from other functions and are only gathered
 * here, and the JSON list comes from the node field tables. The Clash YAML is written by hand:
 * clash_entry emits one line per option through small line helpers, and text values go through
 * append_quoted, which keeps them inside their quotes.
 */
#include "core/nodes/node_tools/node_export.hpp"

#include <cstdio>

#include "core/nodes/node_store/node_store.hpp"
#include "core/nodes/node_store/proxy_node_record.hpp"
#include "core/nodes/node_tools/node_export_record.hpp"
#include "core/nodes/node_tools/share_link.hpp"
#include "util/text/base64.hpp"
#include "util/text/utf8.hpp"
#include "util/rec.hpp"
#include "util/record_define.hpp"

namespace zephlin::node_tools {
namespace rec = util::rec;
using util::Json;

const rec::Table<ExportNodesInput>& record_table(const ExportNodesInput*) {
  using I = ExportNodesInput;
  static const rec::Table<I> t{"ExportNodesInput", {rec::required("format", &I::format)}};
  return t;
}

const rec::Table<ExportNodesResult>& record_table(const ExportNodesResult*) {
  using R = ExportNodesResult;
  static const rec::Table<R> t{"ExportNodesResult",
                               {rec::required("text", &R::text), rec::required("mime", &R::mime),
                                rec::required("ext", &R::ext), rec::required("nodeCount", &R::nodeCount)}};
  return t;
}

namespace {

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp > 0xFFFF) {
    // A surrogate pair: the one form both readers take.
    cp -= 0x10000;
    std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", 0xD800 + (static_cast<unsigned>(cp) >> 10),
                  0xDC00 + (static_cast<unsigned>(cp) & 0x3FF));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
  }
  out += buf;
}

// Outside YAML's printable set, or a line break to YAML: escaped.
bool needs_escape(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;
  // This range includes U+0085, the next-line character.
  if (cp >= 0x80 && cp <= 0x9F) return true;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return true;
  return false;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Each round has to consume something, so the loop relies on decode_utf8 giving a length above
  // zero for broken bytes too.
  while (!text.empty()) {
    auto d = util::text::decode_utf8(text);
    const std::string_view bytes = text.substr(0, d.length);
    text.remove_prefix(d.length);
    // Broken input becomes the replacement character, so the output is valid UTF-8 whatever the
    // node holds.
    char32_t cp = d.valid ? d.value : util::text::kReplacementChar;
    // The continue statements belong to the while loop, not the switch: a character with a short
    // escape skips the general output below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (needs_escape(cp)) append_escape(out, cp);
    else if (d.valid) out += bytes;
    else util::text::append_utf8(out, cp);
  }
  out += '"';
}

// Compact JSON whose strings are quoted as above, so it is also a YAML flow value.
void append_flow(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, it.key());
        // No space is needed after the colon because the key is quoted; YAML would demand one
        // after a plain key.
        out += ':';
        append_flow(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_flow(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      append_quoted(out, v.get_ref<const std::string&>());
      break;
    default:
      // Numbers, booleans and null need no quoting and read the same in both formats.
      out += util::dump_compact(v);
      break;
  }
}

// Writes its last argument as it stands, so callers pass only numbers, nothing, or text that is
// already quoted. Free text belongs in string_line.
void line(std::string& out, std::string_view key, std::string_view quoted_or_plain) {
  out += key;
  out += quoted_or_plain;
  out += '\n';
}

void string_line(std::string& out, std::string_view key, const std::string& value) {
  out += key;
  append_quoted(out, value);
  out += '\n';
}

// An absent value writes no line at all, while a present but empty one is written as "".
void string_line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) string_line(out, key, *value);
}

// The name has to come first because its key carries the dash that opens the list item; the other
// keys are indented by four spaces to line up with it.
void clash_entry(std::string& out, const ProxyNode& n) {
  string_line(out, "  - name: ", n.name);
  string_line(out, "    type: ", n.type == "shadowsocks" ? std::string("ss") : n.type);
  string_line(out, "    server: ", n.server);
  line(out, "    port: ", std::to_string(n.port));
  string_line(out, "    uuid: ", n.uuid);
  string_line(out, "    password: ", n.password);
  string_line(out, "    cipher: ", n.method);
  string_line(out, "    flow: ", n.flow);
  if (n.type == "hysteria2" && n.hysteria) {
    const HysteriaConfig& h = *n.hysteria;
    if (h.upMbps) line(out, "    up: ", std::to_string(*h.upMbps));
    if (h.downMbps) line(out, "    down: ", std::to_string(*h.downMbps));
    if (h.obfs) {
      string_line(out, "    obfs: ", *h.obfs);
      string_line(out, "    obfs-password: ", h.obfsPassword);
    }
  }
  // False and absent are treated alike: neither writes a line.
  if (n.tls && *n.tls) line(out, "    tls: true", "");
  string_line(out, "    servername: ", n.sni);
  string_line(out, "    client-fingerprint: ", n.fingerprint);
  if (n.network && *n.network == "ws") {
    line(out, "    network: ws", "");
    // The heading is written only when something will stand under it, since a bare "ws-opts:"
    // would read as null.
    if (n.path || n.headers) {
      line(out, "    ws-opts:", "");
      string_line(out, "      path: ", n.path);
      if (n.headers) {
        std::string flow;
        // The headers go on one line as a flow value such as {"Host":"a"}, so their nesting needs
        // no indentation.
        append_flow(flow, n.headers->get());
        line(out, "      headers: ", flow);
      }
    }
  }
}

ExportNodesResult result(std::string text, std::string_view mime, std::string_view ext, std::size_t count) {
  return ExportNodesResult{std::move(text), std::string(mime), std::string(ext), count};
}

}  // namespace

std::string clash_proxies(const std::vector<ProxyNode>& nodes) {
  std::string out = "proxies:\n";
  for (const ProxyNode& n : nodes) clash_entry(out, n);
  return out;
}

util::Result<ExportNodesResult> export_nodes(const std::vector<ProxyNode>& nodes, std::string_view format,
                                             const OutboundConverter& outbound) {
  const std::size_t count = nodes.size();
  if (format == "uri" || format == "base64") {
    std::string links;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // The break goes between links, so the text does not end with one. For base64 the joined
      // text is encoded as a whole, not link by link.
      if (i) links += '\n';
      links += share_link(nodes[i], false);
    }
    if (format == "base64") links = util::text::base64_encode(links);
    return result(std::move(links), "text/plain", "txt", count);
  }
  if (format == "clash") return result(clash_proxies(nodes), "application/yaml", "yaml", count);
  if (format == "singbox") {
    // Checked before the loop because calling an empty std::function throws. An empty node list
    // therefore fails too when no converter is given.
    if (!outbound) return util::err(std::string(kSingboxUnavailable));
    util::OJson list = util::OJson::array();
    for (const ProxyNode& n : nodes) {
      auto o = outbound(n);
      // The first node that cannot be converted ends the export with its error, and no partial
      // list is returned.
      if (!o.ok()) return util::err(o.error());
      list.push_back(std::move(*o));
    }
    util::OJson doc = util::OJson::object();
    doc["outbounds"] = std::move(list);
    return result(util::dump_pretty(doc), "application/json", "json", count);
  }
  // Reached by "json" and by unknown names alike; the text is the same and only the labels differ.
  std::string json = util::dump_pretty(util::rec::write(nodes));
  if (format == "json") return result(std::move(json), "application/json", "json", count);
  return result(std::move(json), "text/plain", "txt", count);
}

}  // namespace zephlin::node_tools

ZEPHLIN_RECORD(zephlin::node_tools::ExportNodesInput);
ZEPHLIN_RECORD(zephlin::node_tools::ExportNodesResult);

/*
 * Writes a node as a share link and draws text as a QR code in SVG. The link is joined from
 * literal separators and values that are percent-encoded one at a time, so a separator inside a
 * value cannot be taken for a real one. For the code, encode obtains the module grid from
 * libqrencode, qr_svg draws it, and qr_code_data_url wraps the drawing. A failure travels up the
 * same path as a null pointer, then an empty optional, then the bare text/plain prefix.
 */
#include "core/nodes/node_tools/share_link.hpp"

#include <qrencode.h>

#include <algorithm>
#include <memory>

#include "util/text/base64.hpp"
#include "util/text/url.hpp"

namespace zephlin::node_tools {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinImage = 200;

// Every value is percent-encoded with the URL standard's component set, so that "@", ":", "/", "#", "?",
// "&", "+", "%", spaces, line breaks and non-ASCII text read back unchanged.
void put(std::string& out, std::string_view value) {
  out += util::text::percent_encode(value, util::text::PercentEncodeSet::component);
}

// An IPv6 address goes in brackets; one stored without them would otherwise run into the port.
void put_host(std::string& out, std::string_view host) {
  using util::text::PercentEncodeSet;
  // Colons and brackets must stay literal in an address, so these two branches use the narrower
  // c0_control set; the component set would turn "::1" into "%3A%3A1".
  if (host.starts_with('[')) {
    out += util::text::percent_encode(host, PercentEncodeSet::c0_control);
  } else if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += util::text::percent_encode(host, PercentEncodeSet::c0_control);
    out += ']';
  } else {
    put(out, host);
  }
}

// Returns a reference, so the empty fallback is static and the argument must outlive the use of
// the result. A missing credential is written as empty text.
const std::string& opt(const std::optional<std::string>& v) {
  static const std::string none;
  return v ? *v : none;
}

// The library's objects are released by its own functions; these deleters make the early returns
// in encode free them too.
struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
struct QrInputFree {
  void operator()(QRinput* q) const { QRinput_free(q); }
};

std::unique_ptr<QRcode, QrFree> encode(std::string_view text) {
  // The string encoder takes a C string and would stop at the first NUL, so such texts go the
  // other way.
  if (!text.empty() && text.find('\0') == std::string_view::npos) {
    // The copy supplies the terminating NUL that a string_view does not promise. The final 1 in
    // the call below keeps lower-case letters as they are instead of folding them to capitals.
    const std::string z(text);
    // Lets the encoder split the text into numeric, alphanumeric and byte segments.
    return std::unique_ptr<QRcode, QrFree>(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  }
  // The empty text (which the string encoder refuses) and texts with NUL bytes: byte mode.
  std::unique_ptr<QRinput, QrInputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) return nullptr;
  if (!text.empty() &&
      QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0)
    return nullptr;
  // The symbol is a separate object, so the input can be freed on return.
  return std::unique_ptr<QRcode, QrFree>(QRcode_encodeInput(input.get()));
}

}  // namespace

std::string share_link(const ProxyNode& node, bool masked) {
  // Both choices are views, so the server name is not copied. The asterisks are outside the
  // component set and come through the encoding unchanged.
  const std::string_view host = masked ? kMaskedHost : std::string_view(node.server);
  std::string out;
  out.reserve(64 + node.name.size());
  auto host_port = [&] {
    put_host(out, host);
    out += ':';
    out += std::to_string(node.port);
  };
  if (node.type == "vmess" || node.type == "vless" || node.type == "trojan") {
    out += node.type;
    out += "://";
    put(out, node.type == "trojan" ? opt(node.password) : opt(node.uuid));
    out += '@';
    host_port();
  } else if (node.type == "shadowsocks") {
    out += "ss://";
    put(out, opt(node.method));
    out += ':';
    put(out, opt(node.password));
    out += '@';
    host_port();
  } else {
    // The type is free text in this branch, so it is encoded like any other value.
    put(out, node.type);
    out += "://";
    host_port();
  }
  out += "?name=";
  put(out, node.name);
  return out;
}

std::optional<QrSymbol> qr_svg(std::string_view text) {
  auto code = encode(text);
  if (!code) return std::nullopt;
  QrSymbol q;
  q.modules = code->width;
  const int span = q.modules + 2 * kQuietZone;
  // Division rounded up. A symbol of 21 modules spans 29 with its margins: (200 + 28) / 29 is 7,
  // and 29 * 7 gives an image of 203 units. The largest symbol, 177 modules, spans 185 and gets 2,
  // so 370 units.
  q.module_size = std::max(1, (kMinImage + span - 1) / span);
  q.size = span * q.module_size;
  const std::string size = std::to_string(q.size);
  const std::string unit = std::to_string(q.module_size);

  std::string& svg = q.svg;
  svg.reserve(static_cast<std::size_t>(q.modules) * q.modules * 4 + 256);
  svg += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + size + R"(" height=")" + size +
         R"(" viewBox="0 0 )" + size + ' ' + size + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect x="0" y="0" width=")" + size + R"(" height=")" + size + R"(" fill="#ffffff"/>)";
  svg += R"(<path fill="#000000" d=")";
  // One rectangle per horizontal run of dark modules.
  for (int y = 0; y < q.modules; ++y) {
    // The library stores one byte per module, row after row. Only the lowest bit tells dark from
    // light; the others hold unrelated marks, hence the mask in the tests below.
    const unsigned char* row = code->data + static_cast<std::size_t>(y) * q.modules;
    for (int x = 0; x < q.modules;) {
      if (!(row[x] & 1)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < q.modules && (row[x + run] & 1)) ++run;
      // Each run is a closed rectangle drawn right, down and back left. With 7 units per module, a
      // run of 7 from the top left corner gives "M28,28h49v7h-49z".
      svg += 'M';
      svg += std::to_string((x + kQuietZone) * q.module_size);
      svg += ',';
      svg += std::to_string((y + kQuietZone) * q.module_size);
      svg += 'h';
      svg += std::to_string(run * q.module_size);
      svg += 'v';
      svg += unit;
      svg += 'h';
      svg += '-';
      svg += std::to_string(run * q.module_size);
      svg += 'z';
      // Continues behind the run, so no module is drawn twice.
      x += run;
    }
  }
  svg += R"("/></svg>)";
  return q;
}

std::string qr_code_data_url(std::string_view text) {
  auto q = qr_svg(text);
  if (!q) return "data:text/plain;base64,";
  // Base64 keeps the SVG's quotes and "#" signs out of the URL, where a "#" would start the
  // fragment.
  return "data:image/svg+xml;base64," + util::text::base64_encode(q->svg);
}

}  // namespace zephlin::node_tools

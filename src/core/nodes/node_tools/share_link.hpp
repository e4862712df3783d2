#pragma once
// One-line share links of stored nodes, and the QR code of any text as an SVG data URL.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/nodes/node_store/proxy_node.hpp"

namespace zephlin::node_tools {

inline constexpr std::string_view kMaskedHost = "***";

// By type: vmess and vless "{uuid}@host:port", trojan "{password}@host:port", shadowsocks
// "ss://{method}:{password}@host:port", any other type "{type}://host:port"; then "?name={name}".
// Values are percent-encoded (the URL standard's component set), so a link is always one line and its
// user information reads back as it was; an IPv6 server goes in brackets. masked: the host is "***".
std::string share_link(const ProxyNode& node, bool masked);

struct QrSymbol {
  int modules = 0;      // the symbol's width in modules, without the quiet zone
  int module_size = 0;  // SVG units per module
  int size = 0;         // the image's width and height in units, quiet zone included
  std::string svg;
};

// The text's UTF-8 bytes as a QR code at level M in the smallest version, drawn with a quiet zone of
// 4 modules and the smallest whole module size that makes the image at least 200 units wide.
// None when the text does not fit the largest version.
std::optional<QrSymbol> qr_svg(std::string_view text);

// "data:image/svg+xml;base64," and the SVG, or "data:text/plain;base64," alone for a text too long.
std::string qr_code_data_url(std::string_view text);

}  // namespace zephlin::node_tools

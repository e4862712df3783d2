#pragma once
// The embedded front end: every file of its build, brotli-compressed into the program, sorted by key.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

namespace zephlin::app {

struct AssetEntry {
  std::string_view key;         // "/index.html", "/assets/index-abc.js"
  std::string_view compressed;  // one brotli stream
};

// The table built into the program (generated at build time).
std::span<const AssetEntry> embedded_assets();

// The content security policy of every page: scripts and styles from the program only, no frames,
// no plugins, no forms; the test bridge adds connect-src 'self'.
std::string content_security_policy(bool allow_connect_self);

class AssetServer {
 public:
  explicit AssetServer(std::span<const AssetEntry> table);
  // The entry's decompressed bytes, or nothing when the key is not in the table.
  std::optional<std::string> lookup(std::string_view key) const;
  // A request path of the page (query and fragment dropped already or not): the entry found by the
  // key, the key with ".html", with "/index.html", else "/index.html"; typed by the requested path.
  platform::AssetResponse serve(std::string_view request_path, bool allow_connect_self = false) const;
  std::size_t size() const { return table_.size(); }

 private:
  std::span<const AssetEntry> table_;
};

// The content type of a requested path and the bytes served for it.
std::string asset_content_type(std::string_view path, std::string_view bytes);

}  // namespace zephlin::app

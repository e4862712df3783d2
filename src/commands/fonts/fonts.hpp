#pragma once
// The Chinese web font installed on demand into the data folder's "fonts": its stylesheet and the
// font files it names, fetched from the font CDN's origin over https only.
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/http_client.hpp"
#include "util/json.hpp"

namespace zephlin::commands {
class CommandTable;
}

namespace zephlin::commands::fonts {

struct FontSource {
  std::string origin;  // "https://host[:port]"; nothing outside it is fetched
  std::string base;    // origin + the package path; relative font addresses resolve against it
  platform::HostPolicy policy = platform::HostPolicy::public_only();
  std::chrono::milliseconds timeout{30000};
};
FontSource default_font_source();

std::filesystem::path fonts_dir(const std::filesystem::path& data_dir);

// {"ok", "error", "count"}.
util::OJson download_cjk_fonts(platform::HttpClient& http, const std::filesystem::path& dir, const FontSource& source);
// {"installed", "files", "dir"}.
util::OJson get_font_status(const std::filesystem::path& dir);
// {"ok", "error", "count"}.
util::OJson remove_cjk_fonts(const std::filesystem::path& dir);

void register_font_commands(CommandTable& t);

}  // namespace zephlin::commands::fonts

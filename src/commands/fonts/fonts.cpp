/*
 * Fetches a web font's stylesheet and the font files it names into one folder, reports what that
 * folder holds, and deletes it again. A download parses the stylesheet into a file list, stores a
 * rewritten copy, then fetches each file not yet present, so a repeated run goes on where the last
 * one stopped. Both downloads go through fetch, which holds each address to the source's origin.
 * The commands and the exported JSON functions share the same code; the field tables near the top
 * turn its structs into JSON.
 */
#include "commands/fonts/fonts.hpp"

#include <system_error>
#include <vector>

#include "commands/table/command_table.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/state/endpoints/endpoints.hpp"
#include "util/record.hpp"
#include "util/record_define.hpp"
#include "util/store_file.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::commands::fonts {

// The answers of the font commands.
struct FontAction {
  bool ok = false;
  // Can be set while ok is true: a download that got only part of the files reports both.
  std::optional<std::string> error;
  // After a download, the listed files now present, including those that were there before; after
  // a removal, the entries deleted.
  std::uint64_t count = 0;
};
struct FontStatus {
  // True only when the folder has at least one .css and at least one .woff2 name.
  bool installed = false;
  std::vector<std::string> files;
  std::string dir;
};

// The pointer is never read; its type alone picks the overload. The table is built on the first
// call and shared from then on.
const util::rec::Table<FontAction>& record_table(const FontAction*) {
  using R = FontAction;
  namespace r = util::rec;
  static const r::Table<R> t{"FontAction", {r::required("ok", &R::ok), r::required("error", &R::error),
                                            r::required("count", &R::count)}};
  return t;
}
const util::rec::Table<FontStatus>& record_table(const FontStatus*) {
  using R = FontStatus;
  namespace r = util::rec;
  static const r::Table<R> t{"FontStatus", {r::required("installed", &R::installed), r::required("files", &R::files),
                                            r::required("dir", &R::dir)}};
  return t;
}

}  // namespace zephlin::commands::fonts

// Invoked at global scope with full names, so the namespace closes above and opens again below.
ZEPHLIN_RECORD(zephlin::commands::fonts::FontAction);
ZEPHLIN_RECORD(zephlin::commands::fonts::FontStatus);

namespace zephlin::commands::fonts {
namespace {

using util::OJson;
namespace fs = std::filesystem;

// Body limits in bytes: 1,048,576 for the stylesheet and 33,554,432 for each font file.
constexpr std::uint64_t kCssCap = 1u << 20;
constexpr std::uint64_t kFontCap = 32u << 20;
// The loop in fetch counts from 0 up to and including this, so one fetch sends at most six
// requests: the first and five redirects.
constexpr int kMaxRedirects = 5;

bool ends_with(const std::string& s, const std::string& suffix) {
  // The size test must come first: for a shorter s the subtraction would wrap and compare would
  // throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool on_origin(const std::string& url, const FontSource& src) {
  // The "/" after the origin matters: without it, an origin ending in "cdn.test" would also match
  // a host that starts with "cdn.test.other".
  return url.rfind("https://", 0) == 0 && url.compare(0, src.origin.size() + 1, src.origin + "/") == 0;
}

// GET with each redirect checked against the origin; a non-2xx answer is a failure.
util::Result<std::string> fetch(platform::HttpClient& http, std::string url, const FontSource& src, std::uint64_t cap) {
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Inside the loop, so the first address and every redirect target are checked before anything
    // is sent.
    if (!on_origin(url, src)) return util::err("refused address outside " + src.origin + ": " + url);
    platform::HttpRequest req;
    req.url = url;
    req.timeout = src.timeout;
    req.policy = src.policy;
    req.max_body_bytes = cap;
    platform::HttpResult r = http.send(req);
    if (!r.ok()) return util::err(r.error->message);
    int st = r.response.status;
    // A redirect status without a target is not followed; it falls to the range test below and
    // fails as any other 3xx does.
    if (platform::is_followed_redirect(st) && !r.response.redirect_url.empty()) {
      url = r.response.redirect_url;
      continue;
    }
    if (st < 200 || st > 299) return util::err(platform::http_status_text(st));
    return std::move(r.response.body);
  }
  return util::err("too many redirects");
}

FontAction action(bool ok, std::optional<std::string> error, std::uint64_t count) {
  return FontAction{ok, std::move(error), count};
}

struct FontFile {
  std::string name;
  std::string url;
};

// The first url(...) of each line whose value ends in ".woff2", as (file name, address).
std::vector<FontFile> font_files(const std::string& css, const FontSource& src) {
  std::vector<FontFile> out;
  std::size_t pos = 0;
  while (pos <= css.size()) {
    auto nl = css.find('\n', pos);
    std::string line = css.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // A last line without a newline sets pos past the end, which stops the loop; a trailing
    // newline only adds one empty line, which is skipped.
    pos = nl == std::string::npos ? css.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto open = line.find("url(");
    if (open == std::string::npos) continue;
    auto close = line.find(')', open + 4);
    if (close == std::string::npos) continue;
    // The 4 skips "url(" itself: "src: url(./files/a.woff2) format(...)" gives "./files/a.woff2",
    // and the name below becomes "a.woff2".
    std::string v = line.substr(open + 4, close - open - 4);
    while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.pop_back();
    if (!ends_with(v, ".woff2")) continue;
    auto slash = v.rfind('/');
    std::string name = slash == std::string::npos ? v : v.substr(slash + 1);
    // A plain file name only: nothing that climbs out of the fonts folder.
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos || name == ".." || name == "." ||
        name.empty())
      continue;
    std::string url;
    // A full address is kept as it stands; fetch refuses it later if it lies outside the origin.
    if (v.rfind("http", 0) == 0) {
      url = v;
    } else {
      std::string rest = v;
      while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
      // "./files/a.woff2" becomes the base plus "/files/a.woff2".
      url = src.base + "/" + rest;
    }
    out.push_back({name, url});
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement is not scanned again. The text to
  // find must not be empty, or the loop would never end.
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : "; ") + s;
  return out;
}

}  // namespace

FontSource default_font_source() {
  FontSource s;
  s.origin = endpoints::kFontCdnOrigin;
  s.base = std::string(endpoints::kFontCdnOrigin) + endpoints::kNotoSansScPath;
  return s;
}

fs::path fonts_dir(const fs::path& data_dir) { return data_dir / "fonts"; }

namespace {
FontAction download_fonts(platform::HttpClient& http, const fs::path& dir, const FontSource& src) {
  std::error_code ec;
  // A folder that exists already is no error here.
  fs::create_directories(dir, ec);
  if (ec) return action(false, "创建字体目录失败: " + ec.message(), 0);
  auto css = fetch(http, src.base + "/wght.css", src, kCssCap);
  if (!css.ok()) return action(false, "下载 CSS 失败: " + css.error(), 0);
  // Parsed from the stylesheet as received, since the addresses still need the "files/" part that
  // the next step removes.
  auto files = font_files(*css, src);
  // Fonts are stored beside the stylesheet under their bare names, so "url(./files/a.woff2)" has
  // to become "url(./a.woff2)".
  std::string rewritten = replace_all(*css, "url(./files/", "url(./");
  if (auto w = util::store_file::write_bytes(dir / "noto-sans-sc.css", rewritten, 0644); !w.ok())
    return action(false, "写入 CSS 失败: " + w.error(), 0);
  std::uint64_t count = 0;
  std::vector<std::string> failures;
  for (const auto& f : files) {
    // Presence is judged by name alone. A name listed twice is counted twice, as the second pass
    // finds the file there.
    if (fs::exists(dir / f.name, ec)) {
      ++count;
      continue;
    }
    auto body = fetch(http, f.url, src, kFontCap);
    if (!body.ok()) {
      failures.push_back("下载失败 " + f.name + ": " + body.error());
      continue;
    }
    // Through a temporary file: an interrupted write never leaves a part that later counts as present.
    if (!util::store_file::write_bytes(dir / f.name, *body, 0644).ok()) {
      failures.push_back("写入失败: " + f.name);
      continue;
    }
    ++count;
  }
  // With ten files and two failures the answer is ok with count 8 and an error text; if all ten
  // fail it is not ok. A stylesheet that names no fonts is ok with count 0.
  if (count > 0 && failures.empty()) return action(true, std::nullopt, count);
  if (count > 0) return action(true, "部分文件下载失败: " + join(failures), count);
  if (!failures.empty()) return action(false, join(failures), 0);
  return action(true, std::nullopt, 0);
}

FontStatus font_status(const fs::path& dir) {
  FontStatus out;
  bool css = false, woff2 = false;
  std::error_code ec;
  // A missing folder sets ec, so the loop is skipped and the answer is "not installed" with no
  // files.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool is_css = ends_with(name, ".css"), is_woff2 = ends_with(name, ".woff2");
    if (!is_css && !is_woff2) continue;
    // JSON text is UTF-8, so such a name is left out of the list, and it does not count towards
    // installed either.
    if (!util::text::is_valid_utf8(name)) continue;
    css = css || is_css;
    woff2 = woff2 || is_woff2;
    out.files.push_back(name);
  }
  out.installed = css && woff2;
  out.dir = dir.string();
  return out;
}

FontAction remove_fonts(const fs::path& dir) {
  std::uint64_t count = 0;
  std::error_code ec;
  std::vector<fs::path> entries;
  // The paths are gathered first because the standard leaves open what an iterator shows once
  // entries are removed under it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& p : entries) {
    std::error_code e;
    // symlink_status does not follow links, so a link to a folder is removed as a link, while a
    // real subfolder stays with its contents.
    if (!fs::is_directory(fs::symlink_status(p, e)) && fs::remove(p, e)) ++count;
  }
  // This removes only an empty folder. If a subfolder or an undeletable file is left, it fails and
  // the error is ignored.
  fs::remove(dir, ec);
  return action(true, std::nullopt, count);
}

util::Result<FontAction> download(AppState& st) {
  return download_fonts(*st.http, fonts_dir(st.data_dir), default_font_source());
}
util::Result<FontStatus> status(AppState& st) { return font_status(fonts_dir(st.data_dir)); }
util::Result<FontAction> remove(AppState& st) { return remove_fonts(fonts_dir(st.data_dir)); }
}  // namespace

// The caller picks the folder and the source here, while the command above takes both from the
// program's state and defaults.
OJson download_cjk_fonts(platform::HttpClient& http, const fs::path& dir, const FontSource& source) {
  return util::rec::write(download_fonts(http, dir, source));
}
OJson get_font_status(const fs::path& dir) { return util::rec::write(font_status(dir)); }
OJson remove_cjk_fonts(const fs::path& dir) { return util::rec::write(remove_fonts(dir)); }

void register_font_commands(CommandTable& t) {
  // Downloads and folder walks never run on the window's thread.
  t.add_blocking("download_cjk_fonts", "内部错误: ", download, arg::state());
  t.add_blocking("get_font_status", "内部错误: ", status, arg::state());
  t.add_blocking("remove_cjk_fonts", "内部错误: ", remove, arg::state());
}

}  // namespace zephlin::commands::fonts

/*
 * Asks two sources in turn for the latest release and compares its tag with the running client's
 * version. The first 2xx reply is kept and parsed as a GhRelease, and the outcome is returned as
 * an UpdateCheck in every case, failures included. Drafts and prereleases are never offered. Tags
 * are compared as numbers when both versions can be parsed and as text otherwise.
 */
#include "core/cloud/update/update_check.hpp"

#include <nlohmann/json.hpp>

#include "core/cloud/cloud/device_api.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"
#include "util/record_define.hpp"

namespace zephlin::update {
namespace rec = util::rec;

// Only the tag is required, since it is the one field the comparison needs.
const rec::Table<GhRelease>& record_table(const GhRelease*) {
  using R = GhRelease;
  static const rec::Table<R> t{"GhRelease",
                               {rec::required("tag_name", &R::tag_name), rec::optional("html_url", &R::html_url),
                                rec::optional("name", &R::name), rec::optional("body", &R::body),
                                rec::optional("published_at", &R::published_at),
                                rec::defaulted("prerelease", &R::prerelease), rec::defaulted("draft", &R::draft)}};
  return t;
}

const rec::Table<UpdateCheck>& record_table(const UpdateCheck*) {
  using R = UpdateCheck;
  static const rec::Table<R> t{"UpdateCheck",
                               {rec::required("ok", &R::ok), rec::required("currentVersion", &R::currentVersion),
                                rec::required("hasUpdate", &R::hasUpdate), rec::optional("error", &R::error),
                                rec::optional("message", &R::message), rec::optional("latestVersion", &R::latestVersion),
                                rec::optional("url", &R::url), rec::optional("notes", &R::notes),
                                rec::optional("publishedAt", &R::publishedAt)}};
  return t;
}

}  // namespace zephlin::update

ZEPHLIN_RECORD(zephlin::update::GhRelease);
ZEPHLIN_RECORD(zephlin::update::UpdateCheck);

namespace zephlin::update {

namespace {
// Removes every leading "v" or "V", so "vV1.2" becomes "1.2".
std::string_view strip_v(std::string_view s) {
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  return s;
}

// Accepts plain digits only: an empty piece, a sign or a space gives nothing.
std::optional<std::uint32_t> piece(std::string_view p) {
  if (p.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot overflow.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The first n Unicode scalar values of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    auto d = util::text::decode_utf8(std::string_view(text).substr(i));
    // Steps at least one byte even when the decoder reports no length, so the loop always ends.
    i += d.length > 0 ? d.length : 1;
    ++count;
  }
  return text.substr(0, i);
}
}  // namespace

// Reads up to three numbers and ignores any suffix from the first "-" or "+". "v1.4.2-beta" gives
// 1, 4, 2 and "v2" gives 2, 0, 0. A fourth number is dropped, but an empty piece, as in "1..2" or
// "1.", makes the whole text unreadable.
std::optional<Version> parse_version(std::string_view text) {
  std::string_view s = strip_v(util::text::trim(text));
  s = s.substr(0, s.find_first_of("-+"));
  // The later pieces start as "0" to stand in for those the text leaves out; the first has no
  // default, so empty text fails.
  std::string_view parts[3] = {{}, "0", "0"};
  for (int i = 0; i < 3; ++i) {
    const auto dot = s.find('.');
    parts[i] = s.substr(0, dot);
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  Version v{};
  for (int i = 0; i < 3; ++i) {
    auto p = piece(parts[i]);
    if (!p) return std::nullopt;
    v[i] = *p;
  }
  return v;
}

// Numeric comparison puts 1.10.0 above 1.9.0, which text order would not. If either side cannot be
// parsed, any tag that differs from the current version counts as newer.
bool is_newer(std::string_view tag, std::string_view current) {
  auto a = parse_version(tag), b = parse_version(current);
  if (a && b) return *a > *b;
  return strip_v(tag) != current;
}

// The order matters: check_update tries the site first and uses the release API only if the site
// gives no 2xx reply.
std::array<std::string, 2> release_sources(const cloud::Client& client) {
  return {client.endpoints.site_origin + "/api/releases/latest",
          client.endpoints.release_api_base + "/repos/" + client.endpoints.release_repo + "/releases/latest"};
}

UpdateCheck check_update(const cloud::Client& client) {
  const std::string current = cloud::kClientVersion;
  auto answer = [&](bool ok) {
    UpdateCheck o;
    o.ok = ok;
    o.currentVersion = current;
    return o;
  };
  auto failure = [&](const std::string& code, const std::string& message) {
    auto o = answer(false);
    o.error = code;
    o.message = message;
    return o;
  };
  auto up_to_date = [&] {
    auto o = answer(true);
    o.message = "当前已是最新版本";
    return o;
  };

  std::string last_failure;
  bool not_found = false;
  std::optional<platform::HttpResponse> kept;
  for (const auto& url : release_sources(client)) {
    auto req = cloud::make_request(client, "GET", url);
    req.user_agent = "zephlin-desktop";
    // Caps the reply body at 4 MiB (4194304 bytes).
    req.max_body_bytes = 4u << 20;
    auto res = client.http->send(req);
    if (!res.ok()) {
      last_failure = res.error->message;
      continue;
    }
    const int status = res.response.status;
    if (status >= 200 && status <= 299) {
      kept = std::move(res.response);
      break;
    }
    if (status == 404) not_found = true;
    else last_failure = "HTTP " + std::to_string(status);
  }
  if (!kept) {
    // A 404 from either source is enough for this answer, even if the other failed in another way.
    // Only without one is the last failure reported.
    if (not_found) return up_to_date();
    return failure("network", "无法连接更新服务器: " + last_failure);
  }
  auto release = rec::read_text<GhRelease>(kept->body);
  // The other source is not tried after a 2xx reply whose body cannot be read.
  if (!release.ok()) return failure("bad_response", "版本信息解析失败: " + release.error());
  if (release->draft || release->prerelease) return up_to_date();
  auto o = answer(true);
  o.hasUpdate = is_newer(release->tag_name, current);
  o.latestVersion = release->tag_name;
  o.url = release->html_url;
  // Notes are cut at 500 characters, not bytes, so a multi-byte character is not split.
  if (release->body) o.notes = first_chars(*release->body, 500);
  o.publishedAt = release->published_at;
  return o;
}

}  // namespace zephlin::update

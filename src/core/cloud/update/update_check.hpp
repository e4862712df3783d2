#pragma once
// Whether a newer release of the program has been published: the site's release feed first, the
// code-hosting service's latest release second.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/cloud/cloud_client.hpp"
#include "util/rec.hpp"

namespace zephlin::update {

struct GhRelease {
  std::string tag_name;
  std::optional<std::string> html_url;
  std::optional<std::string> name;
  std::optional<std::string> body;
  std::optional<std::string> published_at;
  bool prerelease = false;
  bool draft = false;
};

using Version = std::array<std::uint32_t, 3>;
std::optional<Version> parse_version(std::string_view text);
// Whether tag names a newer release than current.
bool is_newer(std::string_view tag, std::string_view current);

// The two release addresses, in the order they are asked.
std::array<std::string, 2> release_sources(const cloud::Client& client);
// What the check found; a failure is an answer too (ok false, with the error's code and text).
struct UpdateCheck {
  bool ok = false;
  std::string currentVersion;
  bool hasUpdate = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<std::string> latestVersion;
  std::optional<std::string> url;
  std::optional<std::string> notes;  // the release notes' first 500 characters
  std::optional<std::string> publishedAt;
};

// Never fails.
UpdateCheck check_update(const cloud::Client& client);

}  // namespace zephlin::update

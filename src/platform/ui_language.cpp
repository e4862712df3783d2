/*
 * Turns the locale variables of the environment into an ordered list of language names. Each entry
 * passes through locale_to_language_name, and the add helper drops those that come back empty or
 * are already listed. The overload without arguments uses the process's own environment.
 */
#include "platform/ui_language.hpp"

#include <algorithm>
#include <cctype>

#include "util/text/ascii.hpp"

namespace zephlin::platform {

std::string locale_to_language_name(std::string_view locale) {
  auto cut = locale.find_first_of(".@");
  if (cut != std::string_view::npos) locale = locale.substr(0, cut);
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  std::string out;
  size_t part = 0, part_start = 0;
  auto close_part = [&] {
    // Language lower-case, a two-letter region upper-case: "zh_cn" and "zh_CN" name the same thing.
    size_t len = out.size() - part_start;
    for (size_t i = part_start; i < out.size(); ++i) {
      char& c = out[i];
      // Parts after the first that are not two letters long keep their case: "zh_Hans_cn" becomes
      // "zh-Hans-CN".
      if (part == 0) c = util::text::ascii_lower(c);
      else if (len == 2) c = util::text::ascii_upper(c);
    }
  };
  for (char c : locale) {
    if (c == '_' || c == '-') {
      // An empty part, as in "_CN" or "zh__CN", makes the whole entry invalid.
      if (out.empty() || out.back() == '-') return {};
      // The part is closed before the hyphen is added, since its length is measured to the end of
      // out.
      close_part();
      out.push_back('-');
      ++part;
      part_start = out.size();
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c))) return {};  // not a locale name
    out.push_back(c);
  }
  if (out.empty() || out.back() == '-') return {};
  close_part();
  return out;
}

std::vector<std::string> preferred_ui_languages(const EnvLookup& env) {
  std::vector<std::string> out;
  auto add = [&](std::string_view entry) {
    std::string name = locale_to_language_name(entry);
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  if (auto list = env_non_empty(env, "LANGUAGE")) {
    std::string_view rest(*list);
    while (true) {
      auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env_non_empty(env, var)) {
      add(*v);
      // The first non-empty variable decides even if it names no language: LC_ALL=C hides LANG.
      break;
    }
  }
  return out;
}

std::vector<std::string> preferred_ui_languages() { return preferred_ui_languages(process_env()); }

}  // namespace zephlin::platform

// The kernel's build tags, from its "version" output.
#include <sys/stat.h>
#include <unistd.h>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/process_runner.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::kernel_manager {

// Reads the first line that starts with "Tags:" and ignores the rest. "Tags: a, ,b" gives a and b,
// as empty pieces are dropped; a bare "Tags:" gives an empty set, which differs from the nullopt
// returned when no such line exists.
std::optional<std::set<std::string>> parse_build_tags(std::string_view out) {
  for (std::string_view rest = out; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = util::text::trim(line);
    if (!line.starts_with("Tags:")) continue;
    std::set<std::string> tags;
    for (std::string_view list = line.substr(5); !list.empty();) {
      const auto comma = list.find(',');
      auto tag = util::text::trim(list.substr(0, comma));
      if (!tag.empty()) tags.emplace(tag);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return tags;
  }
  return std::nullopt;
}

std::optional<std::set<std::string>> KernelManager::build_tags() {
  const auto& exe = services_.kernel_path;
  struct stat st {};
  // Nothing to ask of a file that cannot be run.
  if (::stat(exe.c_str(), &st) != 0 || ::access(exe.c_str(), X_OK) != 0) return std::nullopt;
  // Path, size and modification time stand for the file's content, so a replaced kernel is asked
  // again without reading the whole file.
  const std::string binary = exe.string() + "\n" + std::to_string(st.st_size) + "\n" +
                             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  if (auto known = build_tags_.copy(); known && known->binary == binary) return known->tags;
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(5);
  auto out = services_.runner->run({exe.string(), "version"}, o);
  std::optional<std::set<std::string>> tags;
  // A non-zero exit yields no tags but is still stored below, so the kernel is not asked again
  // until its file changes; an error or a timeout leaves the cache as it was.
  if (out.ok() && !out->timed_out && out->exit_code == 0) tags = parse_build_tags(util::text::utf8_lossy(out->stdout));
  // A run that failed is not remembered: the next generation asks again.
  if (out.ok() && !out->timed_out) build_tags_.set(TagsRead{binary, tags});
  return tags;
}

}  // namespace zephlin::kernel_manager

/*
 * Turns configurations into the text the kernel reads, picks facts out of them and out of kernel
 * output, and decides which running processes count as ours. The functions keep no state between
 * calls, apart from the resolved path an OwnKernelImage carries. A configuration passes through
 * kernel_file_text, which strips the app's own rule labels, and write_config_file then puts that
 * text on disk. Odd input is mostly answered with false, an empty result or the unchanged
 * document, so callers need not check its shape first.
 */
#include <unistd.h>

#include <algorithm>

#include "core/kernel/kernel_manager/kernel_manager.hpp"
#include "platform/process_runner.hpp"
#include "platform/os_calls.hpp"
#include "util/text/utf8.hpp"
#include "util/store_file.hpp"

namespace zephlin::kernel_manager {

namespace {
// needs_sanitizing, sanitize_config and kernel_file_text share this list, so a label added here is
// found and removed by all three.
constexpr const char* kOwnRuleKeys[] = {"source", "index", "pattern", "hits", "id"};

// A true answer also proves that "route" is an object and its "rules" an array; kernel_file_text
// indexes both without checking again.
bool needs_sanitizing(const util::Json& doc) {
  if (!doc.is_object()) return false;
  auto route = doc.find("route");
  if (route == doc.end() || !route->is_object()) return false;
  auto rules = route->find("rules");
  if (rules == route->end() || !rules->is_array()) return false;
  for (const auto& r : *rules)
    if (r.is_object())
      for (const char* k : kOwnRuleKeys)
        if (r.contains(k)) return true;
  return false;
}
}  // namespace

util::Json sanitize_config(util::Json doc) {
  if (!doc.is_object()) return doc;
  auto route = doc.find("route");
  if (route == doc.end() || !route->is_object()) return doc;
  auto rules = route->find("rules");
  if (rules == route->end() || !rules->is_array()) return doc;
  for (auto& r : *rules)
    if (r.is_object())
      for (const char* k : kOwnRuleKeys) r.erase(k);
  return doc;
}

namespace {
// The pretty text of a member one level down: each of its lines two more blanks in (a JSON text has
// no raw line break inside a string).
void append_indented(std::string& out, const std::string& text) {
  // The sixteenth is only an estimate of the blanks to be added; the string still grows if there
  // are more lines.
  out.reserve(out.size() + text.size() + text.size() / 16);
  std::size_t from = 0;
  // The blanks go in after each line break, so the first line stays unindented: it follows its key
  // on the same line. "{\n  \"a\": 1\n}" becomes "{\n    \"a\": 1\n  }".
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    out.append(text, from, at + 1 - from);
    out += "  ";
    from = at + 1;
  }
  out.append(text, from, std::string::npos);
}
}  // namespace

std::string kernel_file_text(const util::Json& config) {
  if (!needs_sanitizing(config)) return util::dump_pretty(config);
  // The labels of ours sit on the route's rules only: the route is written in the kernel's form and
  // every other member as it is, never a copy of the whole document (its outbounds are most of it).
  // The bytes are those of dump_pretty over the sanitized document.
  std::string out = "{";
  bool first = true;
  for (auto it = config.begin(); it != config.end(); ++it) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    // Dumping the key as a JSON string supplies its quotes and escapes.
    out += util::dump_compact(util::Json(it.key()));
    out += ": ";
    if (it.key() == "route") {
      util::Json route = *it;
      for (auto& r : route["rules"])
        if (r.is_object())
          for (const char* k : kOwnRuleKeys) r.erase(k);
      append_indented(out, util::dump_pretty(route));
    } else {
      append_indented(out, util::dump_pretty(*it));
    }
  }
  // At least "route" has been written by now, so the empty object, which has another form, cannot
  // occur here.
  out += "\n}";
  return out;
}

util::Status write_config_file(const std::filesystem::path& target, std::string_view text) {
  // Owner-only: the configuration carries the Clash API secret.
  if (auto st = util::store_file::write_bytes(target, text); !st.ok())
    return util::err("替换 " + target.string() + " 失败: " + st.error());
  return {};
}

bool has_tun_inbound(const util::Json& inbounds) {
  if (!inbounds.is_array()) return false;
  for (const auto& i : inbounds)
    if (i.is_object()) {
      auto t = i.find("type");
      if (t != i.end() && t->is_string() && t->get<std::string>() == "tun") return true;
    }
  return false;
}

bool config_has_tun(const util::Json& config) {
  if (!config.is_object()) return false;
  auto it = config.find("inbounds");
  return it != config.end() && has_tun_inbound(*it);
}

std::optional<std::string> tun_interface(const util::Json& config, const std::vector<LogEntry>& log) {
  // Beyond the early exit, this guarantees that "inbounds" exists, which operator[] on a const
  // document requires.
  if (!config_has_tun(config)) return std::nullopt;
  for (const auto& i : config["inbounds"]) {
    if (!i.is_object() || i.value("type", std::string()) != "tun") continue;
    auto name = i.find("interface_name");
    if (name != i.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) return name->get<std::string>();
  }
  // Without a name of ours the kernel picks one and says which when the inbound starts.
  static constexpr std::string_view kStarted = "]: started at ";
  // Newest entry first, so after several starts the latest name wins. "inbound/tun[t]: started at
  // tun0" gives "tun0".
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    const auto& m = it->message;
    if (m.find("inbound/tun[") == std::string::npos) continue;
    auto at = m.find(kStarted);
    if (at == std::string::npos) continue;
    auto name = m.substr(at + kStarted.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.pop_back();
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

std::vector<std::string> group_tags(const util::Json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  const auto outbounds = config.find("outbounds");
  if (outbounds == config.end() || !outbounds->is_array()) return out;
  for (const auto& o : *outbounds) {
    if (!o.is_object()) continue;
    auto type = o.find("type");
    auto tag = o.find("tag");
    // An entry without a textual type and tag is skipped, which also makes the get_ref below
    // valid.
    if (type == o.end() || !type->is_string() || tag == o.end() || !tag->is_string()) continue;
    const auto& t = type->get_ref<const std::string&>();
    if (t == "selector" || t == "fallback" || t == "urltest" || t == "load-balance") out.push_back(*tag);
  }
  return out;
}

OwnKernelImage::OwnKernelImage(const std::filesystem::path& kernel) {
  std::error_code ec;
  // Symbolic links are resolved as far as the path exists, so a kernel that is not there yet still
  // gets a usable path; on an error the path is kept as given.
  want_ = std::filesystem::weakly_canonical(kernel, ec);
  if (ec) want_ = kernel;
}

bool OwnKernelImage::matches(const std::string& image) const {
  if (image.empty()) return false;
  std::string img = image;
  constexpr std::string_view deleted = " (deleted)";
  // Linux adds this suffix to the image path of a process whose file was unlinked, as happens when
  // a kernel is replaced while running. "/k/sing-box (deleted)" is compared as "/k/sing-box".
  if (img.size() > deleted.size() && img.compare(img.size() - deleted.size(), deleted.size(), deleted) == 0)
    img.resize(img.size() - deleted.size());
  // A process table shows resolved paths: the same text is the same file, and another file name
  // cannot resolve to ours. Only the rest is resolved, which costs a look-up per path part.
  if (img == want_.native()) return true;
  if (std::filesystem::path(img).filename() != want_.filename()) return false;
  std::error_code ec;
  auto got = std::filesystem::weakly_canonical(img, ec);
  if (ec) got = img;
  return want_ == got;
}

bool is_own_kernel_image(const std::filesystem::path& kernel, const std::string& image) {
  return OwnKernelImage(kernel).matches(image);
}

// Collects the arguments first and judges the paths afterwards, so "-D" counts even when it comes
// after "-c". Each "-c" is kept, and one inside the runtime folder is enough; of several "-D" the
// last one holds.
bool runs_for_folder(const std::vector<std::string>& args, const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return false;
  std::filesystem::path dir;
  std::vector<std::filesystem::path> configs;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto flag = [&](std::string_view s, std::string_view l, auto&& take) {
      if (a == s || a == l) {
        // Advancing the outer index consumes the value, so it is not read as a flag itself. A flag
        // at the very end has no value and is passed over.
        if (i + 1 < args.size()) take(args[++i]);
        return true;
      }
      // The joined form needs a value: "--config=" alone is not taken, while "--config=/a.json"
      // yields the text from position 9.
      for (std::string_view f : {s, l})
        if (a.size() > f.size() + 1 && a.compare(0, f.size(), f) == 0 && a[f.size()] == '=') {
          take(a.substr(f.size() + 1));
          return true;
        }
      return false;
    };
    if (flag("-c", "--config", [&](const std::string& v) { configs.emplace_back(v); })) continue;
    flag("-D", "--directory", [&](const std::string& v) { dir = v; });
  }
  std::error_code ec;
  const auto runtime = (data_dir / "runtime").lexically_normal();
  // A command line may spell the folder as we do or with its links resolved, so both forms are
  // compared below.
  auto real_runtime = std::filesystem::weakly_canonical(runtime, ec);
  if (ec) real_runtime = runtime;
  // Compares whole path parts, not characters: "/d/runtime/config.json" is inside "/d/runtime",
  // but "/d/runtime2/config.json" is not, nor is the folder itself, with or without a trailing
  // slash.
  auto inside = [](const std::filesystem::path& p, const std::filesystem::path& folder) {
    auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return f == folder.end() && q != p.end() && !q->empty();
  };
  for (auto c : configs) {
    if (c.is_relative()) {
      if (dir.empty() || dir.is_relative()) continue;  // against a working folder not known here
      c = dir / c;
    }
    // Folding ".." comes before the test, or "/d/runtime/../x.json" would pass as inside.
    c = c.lexically_normal();
    if (inside(c, runtime) || inside(c, real_runtime)) return true;
  }
  return false;
}

}  // namespace zephlin::kernel_manager

namespace zephlin::kernel_manager {

void clear_kernel_markers(const std::filesystem::path& data_dir) {
  // An empty folder would turn the paths below into relative ones, and files under the working
  // folder would be deleted.
  if (data_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove(data_dir / "runtime" / "kernel.desired", ec);
  std::filesystem::remove(data_dir / "runtime" / "kernel.pid", ec);
}

// A look-up that fails counts as no marker. Reconciliation relies on the answer to choose between
// adopting a running daemon kernel and asking for its stop.
bool kernel_desired_exists(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(data_dir / "runtime" / "kernel.desired", ec);
}

}  // namespace zephlin::kernel_manager

namespace zephlin::kernel_manager {

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != 27) {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != '[') {
      // Only the ESC goes; the character after it is kept as text.
      out.push_back(text[i + 1]);
      ++i;
      continue;
    }
    std::size_t j = i + 2;
    while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
    // A sequence cut off before its letter takes the rest of the text with it.
    if (j >= text.size()) break;
    // Rests on the closing letter, which the loop's own increment then steps over.
    i = j;
  }
  return out;
}

}  // namespace zephlin::kernel_manager

namespace zephlin::kernel_manager {

std::optional<std::string> KernelManager::version_text() const {
  std::error_code ec;
  if (!std::filesystem::exists(kernel_path(), ec)) return std::nullopt;
  platform::RunOptions o;
  // Keeps a kernel binary that hangs from blocking the caller for good.
  o.timeout = std::chrono::seconds(5);
  auto out = runner().run({kernel_path().string(), "version"}, o);
  if (!out.ok() || out->timed_out || out->exit_code != 0) return "unknown";
  std::string text = util::text::utf8_lossy(out->stdout);
  std::string first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  auto end = first.find_last_not_of(" \t\r\f\v");
  if (end == std::string::npos) return "unknown";
  // Searches backwards from the last visible character, so trailing blanks do not yield an empty
  // word. In "sing-box version 1.2.3" end is 21 and start 16, giving the five characters "1.2.3";
  // a line of one word is returned whole.
  auto start = first.find_last_of(" \t", end);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return first.substr(from, end - from + 1);
}

}  // namespace zephlin::kernel_manager

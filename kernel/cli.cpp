/*
 * Turns the command line into one of four actions and an exit code. cli_main fills Args through
 * parse_args, changes the working directory if asked, and then hands the same Args to a cmd_
 * function; the directory change comes first, so relative configuration, source and output paths
 * are taken from the new directory. check and run both read and merge the files, decode the result
 * and report failures through fatal, whose 1 becomes the exit code. check ends the process itself,
 * while the other commands return to cli_main.
 */
#include "kernel/cli.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "kernel/kernel.hpp"
#include "kernel/rule_json.hpp"
#include "kernel/srs.hpp"

namespace zephlin::kernel {

namespace {

namespace fs = std::filesystem;

// positional[0] is the command; for rule-set, [1] is the subcommand and [2] the source. Flags are
// parsed alike for every command, so one that a command does not read is accepted and has no
// effect there.
struct Args {
  std::vector<std::string> configs, config_dirs, positional;
  std::string directory, output;
  bool disable_color = false, name_only = false, help = false;
};

const char* kUsage =
    "Usage:\n"
    "  zephlin-core [command]\n\n"
    "Available Commands:\n"
    "  check       Check configuration. Stricter than a check that stops before start: it also\n"
    "              reports what is otherwise found only at start (selector/urltest members,\n"
    "              selector default, detour or route final naming no outbound or endpoint,\n"
    "              dependency cycles, urltest interval above idle_timeout)\n"
    "  rule-set    Manage rule-sets\n"
    "  run         Run service\n"
    "  version     Print current version\n\n"
    "Flags:\n"
    "  -c, --config stringArray             set configuration file path\n"
    "  -C, --config-directory stringArray   set configuration directory path\n"
    "  -D, --directory string               set working directory\n"
    "      --disable-color                  disable color output\n"
    "  -h, --help                           help for zephlin-core\n";

// One pass over the arguments, so flags may stand before or after the command. The first bad flag
// ends it with false and error set; what was gathered by then stays in a.
bool parse_args(int argc, char** argv, Args& a, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&](std::string& out) -> bool {
      size_t eq = s.find('=');
      if (s.rfind("--", 0) == 0 && eq != std::string::npos) {
        // Cut at the first equals sign, so "--config=a=b.json" gives "a=b.json".
        out = s.substr(eq + 1);
        return true;
      }
      if (i + 1 >= argc) {
        error = "flag needs an argument: " + s;
        return false;
      }
      // Advancing the loop's own index keeps the value from being parsed again as a flag or
      // positional. The value is taken as it comes, even if it starts with a dash.
      out = argv[++i];
      return true;
    };
    std::string key = s.substr(0, s.find('='));
    std::string v;
    if (key == "-c" || key == "--config") {
      if (!value(v)) return false;
      a.configs.push_back(v);
    } else if (key == "-C" || key == "--config-directory") {
      if (!value(v)) return false;
      a.config_dirs.push_back(v);
    } else if (key == "-D" || key == "--directory") {
      if (!value(a.directory)) return false;
    } else if (key == "-o" || key == "--output") {
      if (!value(a.output)) return false;
    } else if (s == "--disable-color") {
      a.disable_color = true;
    } else if (s == "-n" || s == "--name") {
      a.name_only = true;
    } else if (s == "-h" || s == "--help") {
      a.help = true;
    } else if (s.size() > 1 && s[0] == '-') {
      error = "unknown flag: " + s;
      return false;
    } else {
      a.positional.push_back(s);
    }
  }
  return true;
}

int fatal(const std::string& message, bool color) {
  write_process_line(Level::fatal, message, color);
  return 1;
}

int fatal(const LoadError& e, bool color) {
  for (auto& l : e.error_lines) write_process_line(Level::error, l, color);
  return fatal(e.message, color);
}

// Names the configuration in decode errors, where the merged document no longer tells which file a
// field came from. One -c path gives that path, no flags give "config.json", a single -C without
// -c gives the directory, and two -c paths give "merged".
std::string config_label(const Args& a) {
  std::string label = a.configs.size() == 1 ? a.configs[0] : a.configs.empty() && a.config_dirs.empty() ? "config.json" : "merged";
  if (a.configs.empty() && a.config_dirs.size() == 1) label = a.config_dirs[0];
  return label;
}

std::variant<Config, LoadError> load(const Args& a) {
  auto merged = read_config_files(a.configs, a.config_dirs);
  if (auto* e = std::get_if<LoadError>(&merged)) return *e;
  return decode_config(std::get<OJson>(merged), config_label(a));
}

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

int cmd_version(const Args& a) {
  if (a.name_only) {
    std::printf("%s\n", kKernelVersion);
    return 0;
  }
  std::printf("sing-box version %s\n\nEnvironment: gcc %d.%d linux/%s\nTags: zephlin-core\nCGO: disabled\n", kKernelVersion,
              __GNUC__, __GNUC_MINOR__, kArch);
  return 0;
}

// The check builds the whole document and frees nothing before its exit. Touched first page by
// page, a large configuration's heap costs thousands of page faults; grown once and marked for
// huge pages it costs a few. Only a hint: where huge pages are off, nothing changes.
void grow_heap_for(const Args& a) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  std::uintmax_t text = 0;
  for (auto& p : a.configs) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    if (!ec) text += n;
  }
  constexpr std::uintmax_t kHuge = 2u << 20;
  // A small configuration's few faults cost less than clearing a huge page.
  if (text * 24 < 2 * kHuge) return;
  // Room for 24 bytes of heap per byte of text: 1 MiB of configuration asks for 24 MiB. The cap is
  // 512 * 2 MiB = 1 GiB, which still fits the int that mallopt takes.
  const std::uintmax_t want = std::min<std::uintmax_t>(text * 24, 512 * kHuge);
  // Must precede the frees below, or freeing the blocks could hand the grown heap straight back to
  // the system.
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  mallopt(M_TOP_PAD, static_cast<int>(want));
  char* before = static_cast<char*>(sbrk(0));
  // Blocks of 64 KiB stay below glibc's default mmap threshold, so they come from the heap. They
  // are taken until the break moves, which shows that the padded growth has happened, and 16 tries
  // bound the loop.
  void* held[16];
  int n = 0;
  while (n < 16 && static_cast<char*>(sbrk(0)) == before) held[n++] = std::malloc(64 << 10);  // heap-grown sizes
  char* after = static_cast<char*>(sbrk(0));
  for (int i = 0; i < n; ++i) std::free(held[i]);
  mallopt(M_TOP_PAD, 128 << 10);  // the library's default
  // Rounded up to the next 2 MiB boundary, where a huge page can begin: 0x1234000 becomes
  // 0x1400000. If the break never moved, start is not below end and no advice is given.
  auto start = (reinterpret_cast<std::uintptr_t>(before) + kHuge - 1) & ~static_cast<std::uintptr_t>(kHuge - 1);
  auto end = reinterpret_cast<std::uintptr_t>(after);
  if (before != reinterpret_cast<char*>(-1) && start < end)
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)a;
#endif
}

// Ends the process: the answer is all a check gives, so its documents are left to the exit
// instead of being freed node by node (a large configuration takes longer to free than to check).
[[noreturn]] void cmd_check(const Args& a) {
  bool color = !a.disable_color;
  int code = 0;
  grow_heap_for(a);
  auto* merged = new std::variant<OJson, LoadError>(read_config_files(a.configs, a.config_dirs));
  if (auto* e = std::get_if<LoadError>(merged)) {
    code = fatal(*e, color);
  } else {
    auto* c = new std::variant<Config, LoadError>(decode_config(std::get<OJson>(*merged), config_label(a)));
    if (auto* le = std::get_if<LoadError>(c)) code = fatal(*le, color);
    else if (auto st = validate_config(std::get<Config>(*c)); !st) code = fatal(st.error(), color);
  }
  // _Exit runs no destructors or exit handlers and flushes no streams, so buffered messages would
  // be lost without these calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The name "stdin" stands for standard input. ok tells a file that won't open from an empty one,
// as both give an empty string.
std::string read_input(const std::string& path, bool& ok) {
  ok = true;
  if (path == "stdin") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ok = false;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Swaps the ending if there is one to swap: with ".json" to ".srs", "geo.json" gives "geo.srs" and
// "geo.txt" gives "geo.txt.srs". A name that is nothing but the ending is kept whole and extended.
std::string default_output(const std::string& src, const std::string& from, const std::string& to) {
  if (src.size() > from.size() && src.compare(src.size() - from.size(), from.size(), from) == 0)
    return src.substr(0, src.size() - from.size()) + to;
  return src + to;
}

int write_output(const std::string& path, const std::string& data, bool color) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fatal("open " + path + ": " + std::strerror(errno), color);
  out << data;
  // Closed before the second test, because buffered data may fail to reach the disk only at the
  // flush in close. A failed write removes the partial file.
  out.close();
  if (!out) {
    std::error_code ec;
    fs::remove(path, ec);
    return fatal("write " + path + ": " + std::strerror(errno), color);
  }
  return 0;
}

int cmd_rule_set(const Args& a) {
  bool color = !a.disable_color;
  if (a.positional.size() < 2) {
    std::fprintf(stderr, "Error: missing rule-set command\n");
    return 1;
  }
  const std::string& sub = a.positional[1];
  if (a.positional.size() < 3) {
    std::fprintf(stderr, "Error: accepts 1 arg(s), received 0\n");
    return 1;
  }
  const std::string& src = a.positional[2];
  bool ok = false;
  std::string data = read_input(src, ok);
  if (!ok) return fatal("open " + src + ": no such file or directory", color);
  if (sub == "compile") {
    auto content = parse_source_rule_set(data);
    if (!content) return fatal(content.error(), color);
    content->version = srs_write_version(*content);
    auto bytes = write_srs(*content);
    if (!bytes) return fatal(bytes.error(), color);
    std::string out = !a.output.empty() ? a.output : default_output(src, ".json", ".srs");
    return write_output(out, *bytes, color);
  }
  if (sub == "decompile") {
    auto content = read_srs(data);
    if (!content) return fatal(content.error(), color);
    auto has_adguard = [](const std::vector<Rule>& rules) {
      for (auto& r : rules)
        if (r.adguard) return true;
      return false;
    };
    // Refused before write_output opens anything, so an existing output file keeps its content.
    if (has_adguard(content->rules)) return fatal("unable to decompile binary AdGuard rules to rule-set.", color);
    std::string out = !a.output.empty() ? a.output : default_output(src, ".srs", ".json");
    return write_output(out, render_source_rule_set(*content), color);
  }
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"zephlin-core rule-set\"\n", sub.c_str());
  return 1;
}

int cmd_run(const Args& a) {
  bool color = !a.disable_color;
  TestSwitches sw = TestSwitches::from_env();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Blocked before a kernel exists, since threads inherit the mask of the one that starts them. A
  // thread without it could take the signal with its default action and end the process before
  // sigtimedwait below sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  auto begin = std::chrono::steady_clock::now();
  // Reads and decodes the files anew on each call, which is what makes SIGHUP pick up changes. out
  // is set only on success.
  auto build = [&](std::unique_ptr<Kernel>& out, LoadError& err) -> bool {
    auto c = load(a);
    if (auto* e = std::get_if<LoadError>(&c)) {
      err = *e;
      return false;
    }
    Kernel::Options o;
    o.color = color;
    o.switches = sw;
    auto k = Kernel::create(std::move(std::get<Config>(c)), std::move(o));
    if (auto* e = std::get_if<std::string>(&k)) {
      err = LoadError{{}, *e};
      return false;
    }
    out = std::move(std::get<std::unique_ptr<Kernel>>(k));
    return true;
  };
  std::unique_ptr<Kernel> kernel;
  LoadError err;
  if (!build(kernel, err)) return fatal(err, color);
  if (sw.exit_at_once) {
    write_process_line(Level::error, std::string("exit requested by ") + switches::kExitAtOnce, color);
    return *sw.exit_at_once;
  }
  if (sw.start_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(*sw.start_delay_ms));
  if (auto st = kernel->start(); !st) return fatal("start service: " + st.error(), color);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "sing-box started (%.2fs)", secs);
  kernel->log().info("", buf);

  auto started = std::chrono::steady_clock::now();
  while (true) {
    // The 100 ms limit lets the exit_after_ms deadline be tested without a signal: 250 ms is
    // noticed at about 300 ms. A timeout gives -1, and the loop goes round again.
    timespec ts{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sw.exit_after_ms && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(*sw.exit_after_ms)) {
      write_process_line(Level::error, std::string("exit requested by ") + switches::kExitAfterMs, color);
      std::fflush(nullptr);
      ::_exit(1);
    }
    if (sig < 0) continue;
    if (sig == SIGTERM && sw.ignore_sigterm) {
      kernel->log().warn("", "SIGTERM ignored");
      continue;
    }
    if (sig == SIGHUP) {
      std::unique_ptr<Kernel> next;
      LoadError e;
      // The new kernel is built while the old one still runs, so a configuration that fails here
      // costs only a log line.
      if (!build(next, e)) {
        kernel->log().error("", "reload service: " + e.message);
        continue;
      }
      // Stopped and destroyed before the next one starts, so the two never run together. The price
      // is that a failed start leaves nothing to fall back on and ends the process.
      kernel->stop();
      kernel.reset();
      if (auto st = next->start(); !st) return fatal("start service: " + st.error(), color);
      kernel = std::move(next);
      kernel->log().info("", "sing-box started");
      continue;
    }
    break;
  }
  // Woken as soon as the kernel has closed, so the exit never waits out a polling step.
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  // Bounds the shutdown: if stop() hasn't returned within 10 seconds, the process is ended with 1.
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return closed; })) {
      write_process_line(Level::fatal, "sing-box did not close!", color);
      ::_exit(1);
    }
  });
  kernel->stop();
  {
    // Set under the mutex, so the change cannot fall between the watchdog's test and its wait and
    // go unnoticed.
    std::lock_guard<std::mutex> g(m);
    closed = true;
  }
  cv.notify_one();
  // Joined before m, cv and closed go out of scope, as the watchdog uses them by reference.
  watchdog.join();
  return 0;
}

}  // namespace

int cli_main(int argc, char** argv) {
  set_process_start();
  Args a;
  std::string error;
  if (!parse_args(argc, argv, a, error)) {
    std::fprintf(stderr, "Error: %s\n%s", error.c_str(), kUsage);
    return 1;
  }
  if (a.help || a.positional.empty()) {
    std::printf("%s", kUsage);
    return 0;
  }
  bool color = !a.disable_color;
  if (!a.directory.empty()) {
    std::error_code ec;
    // The error is left aside: if the directory could not be made, chdir fails and reports it.
    fs::create_directories(a.directory, ec);
    if (::chdir(a.directory.c_str()) != 0) return fatal("chdir " + a.directory + ": " + std::strerror(errno), color);
  }
  const std::string& cmd = a.positional[0];
  if (cmd == "version") return cmd_version(a);
  if (cmd == "check") {
    if (a.positional.size() > 1) {
      std::fprintf(stderr, "Error: unknown command \"%s\" for \"zephlin-core check\"\n", a.positional[1].c_str());
      return 1;
    }
    cmd_check(a);
  }
  if (cmd == "run") return cmd_run(a);
  if (cmd == "rule-set") return cmd_rule_set(a);
  std::fprintf(stderr, "Error: unknown command \"%s\" for \"zephlin-core\"\nRun 'zephlin-core --help' for usage.\n", cmd.c_str());
  return 1;
}

}  // namespace zephlin::kernel

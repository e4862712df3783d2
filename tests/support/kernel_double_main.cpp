// The kernel double: see kernel_double.hpp. Its argument list is the kernel's own ("run -D DIR -c FILE").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/kernel_double.hpp"

namespace kd = zephlin::test::kernel_double;
using nlohmann::json;

namespace {

bool on(const char* var) {
  const char* v = std::getenv(var);
  return v && std::string(v) == "1";
}

std::string real_kernel() {
  const char* v = std::getenv(kd::kKernel);
  // A variable set to the empty string counts as unset and falls back to the built-in path.
  return v && *v ? v : ZEPHLIN_KERNEL_PATH;
}

// Replaces this process, so the pid stays the same and the kernel's exit status reaches the caller
// directly. It comes past execv only when that failed.
[[noreturn]] void exec_kernel(std::vector<std::string> args) {
  args[0] = real_kernel();
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must not be changed or resized between here
  // and execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::cerr << "FATAL[0000] kernel double: cannot run " << args[0] << "\n";
  std::_Exit(127);
}

// The value after flag (-c, -D), or "".
std::string flag_value(const std::vector<std::string>& args, const std::string& flag) {
  // Stops one short of the end, so a flag given last, without a value, yields "" instead of
  // reading past the list. The first occurrence wins.
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

json read_config(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  // With exceptions off, a missing or malformed file gives a discarded value, which is not an
  // object. main then leaves the tun step out and the real kernel gets the file as it is.
  return json::parse(s.str(), nullptr, false);
}

// Listens on the controller's port and holds every connection without a word.
[[noreturn]] void hang_api(const json& config) {
  std::string controller = config.value("/experimental/clash_api/external_controller"_json_pointer, std::string());
  const auto colon = controller.rfind(':');
  const int port = colon == std::string::npos ? 0 : std::atoi(controller.c_str() + colon + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (port == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::cerr << "FATAL[0000] kernel double: cannot listen on " << controller << "\n";
    std::_Exit(1);
  }
  // Printed only once listen() has succeeded, so whoever waits for this line can connect.
  std::cerr << "INFO[0000] clash-api: restful api listening at " << controller << "\n";
  std::vector<int> held;
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    // Descriptors are kept and never closed, so a client sees an open connection without a reply
    // and runs into its own timeout rather than a disconnect.
    if (c >= 0) held.push_back(c);
  }
}

// Takes the tun inbounds out, reports each started, and writes what is left beside the original.
std::string without_tun(const std::string& path, json config) {
  json kept = json::array();
  for (auto& in : config.value("inbounds", json::array())) {
    if (in.value("type", "") != "tun") {
      kept.push_back(in);
      continue;
    }
    std::cerr << "INFO[0000] inbound/tun[" << in.value("tag", "") << "]: started at "
              << in.value("interface_name", std::string("tun0")) << "\n";
  }
  config["inbounds"] = kept;
  const std::string out = path + ".double.json";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed on.
  std::ofstream(out) << config.dump();
  return out;
}

// Zero until fork() returns in the parent. forward() checks for that because kill(0, sig) would
// signal the whole process group.
pid_t child_pid = 0;

void forward(int sig) {
  if (child_pid > 0) ::kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2 || args[1] != "run") exec_kernel(args);

  const std::string config_path = flag_value(args, "-c");
  const json config = read_config(config_path);
  // Doesn't return, so no kernel is started and the other faults have no effect.
  if (on(kd::kApiHangs)) hang_api(config);
  if (on(kd::kTunWithoutDevice) && config.is_object()) {
    const std::string replaced = without_tun(config_path, config);
    // Points -c at the rewritten file; the remaining arguments reach the kernel unchanged.
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == "-c") args[i + 1] = replaced;
  }

  struct sigaction sa {};
  sa.sa_handler = on(kd::kIgnoreSigterm) ? SIG_IGN : forward;
  ::sigaction(SIGTERM, &sa, nullptr);
  // Set whatever the SIGTERM choice was, so SIGINT still ends the kernel, and with it the double,
  // when SIGTERM is ignored.
  sa.sa_handler = forward;
  ::sigaction(SIGINT, &sa, nullptr);
  child_pid = ::fork();
  if (child_pid < 0) return 1;
  if (child_pid == 0) {
    // An ignored signal stays ignored across exec: the kernel itself takes SIGTERM as always.
    ::signal(SIGTERM, SIG_DFL);
    // Ends with the double, however the double ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    exec_kernel(args);
  }
  int status = 0;
  // A forwarded signal interrupts waitpid, as the handlers are installed without SA_RESTART.
  // Waiting again keeps the double alive until the kernel has really ended.
  while (::waitpid(child_pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a kernel ended by SIGKILL (9) is reported as 137.
  return 128 + WTERMSIG(status);
}

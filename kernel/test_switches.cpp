/*
 * Reads the environment variables for tests into a plain TestSwitches value. Numbers go through
 * env_int, flags through a small lambda, and the delay script through parse_delays, which reads no
 * environment itself and works on any text. Malformed input raises no error; it ends as an unset
 * field, a fail entry or a default.
 */
#include "kernel/test_switches.hpp"

#include <cstdlib>

namespace zephlin::kernel {

namespace {

// Unset, empty, negative or partly numeric text such as "12ms" gives nullopt, while "0" is a real
// value, so callers can tell zero from absent.
std::optional<int64_t> env_int(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

}  // namespace

std::map<std::string, ScriptedDelay> TestSwitches::parse_delays(const std::string& text) {
  std::map<std::string, ScriptedDelay> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Splitting at the last '=' lets a name contain one: "a=b=120" gives the name "a=b" and 120
    // ms.
    size_t eq = item.rfind('=');
    if (eq != std::string::npos && eq > 0) {
      std::string name = item.substr(0, eq), value = item.substr(eq + 1);
      ScriptedDelay d;
      if (value == "timeout") {
        d.kind = ScriptedDelay::timeout;
      } else if (value == "fail") {
        d.kind = ScriptedDelay::fail;
      } else {
        char* end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < 0) {
          d.kind = ScriptedDelay::fail;
        } else {
          d.ms = static_cast<int>(n);
        }
      }
      // A repeated name keeps its last outcome.
      out[name] = d;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

TestSwitches TestSwitches::from_env() {
  TestSwitches s;
  s.start_delay_ms = env_int(switches::kStartDelayMs);
  if (const char* v = std::getenv(switches::kExitAtOnce); v && *v) {
    // A set but unreadable value still means exit, with code 1; "0" gives code 0.
    auto code = env_int(switches::kExitAtOnce);
    s.exit_at_once = code ? static_cast<int>(*code) : 1;
  }
  s.exit_after_ms = env_int(switches::kExitAfterMs);
  auto on = [](const char* name) {
    const char* v = std::getenv(name);
    return v && (std::string(v) == "1" || std::string(v) == "true");
  };
  s.ignore_sigterm = on(switches::kIgnoreSigterm);
  s.tun_without_device = on(switches::kTunWithoutDevice);
  s.api_hang_after_ms = env_int(switches::kApiHangAfterMs);
  if (const char* v = std::getenv(switches::kDelays)) s.delays = parse_delays(v);
  return s;
}

}  // namespace zephlin::kernel

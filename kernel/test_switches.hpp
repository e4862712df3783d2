#pragma once
// Behaviours that tests of the host program ask of the kernel, each chosen by one
// environment variable. These names are the only place the variables are spelled.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zephlin::kernel {

namespace switches {
// Milliseconds to wait after the configuration is accepted before anything listens.
inline constexpr const char* kStartDelayMs = "ZEPHLIN_CORE_START_DELAY_MS";
// Exit right after the configuration is accepted; the value is the exit code (default 1).
inline constexpr const char* kExitAtOnce = "ZEPHLIN_CORE_EXIT_AT_ONCE";
// Exit with code 1 this many milliseconds after the start, as a crash would.
inline constexpr const char* kExitAfterMs = "ZEPHLIN_CORE_EXIT_AFTER_MS";
// "1": SIGTERM is ignored (SIGINT and SIGKILL still end the process).
inline constexpr const char* kIgnoreSigterm = "ZEPHLIN_CORE_IGNORE_SIGTERM";
// The API stops answering (requests hang) this many milliseconds after the start; 0 = from the start.
inline constexpr const char* kApiHangAfterMs = "ZEPHLIN_CORE_API_HANG_AFTER_MS";
// Scripted delay tests: "name=120,other=timeout,third=fail" (milliseconds, or a failure kind).
inline constexpr const char* kDelays = "ZEPHLIN_CORE_DELAYS";
// "1": a tun inbound starts without a device or the capability to make one, and is reported up
// ("inbound/tun[<tag>]: started at <interface name>"); no traffic comes in through it.
inline constexpr const char* kTunWithoutDevice = "ZEPHLIN_CORE_TUN_WITHOUT_DEVICE";
}  // namespace switches

// A scripted outcome of a delay test: a delay, or a failure.
struct ScriptedDelay {
  enum Kind { delay, timeout, fail } kind = delay;
  int ms = 0;
};

struct TestSwitches {
  std::optional<int64_t> start_delay_ms;
  std::optional<int> exit_at_once;
  std::optional<int64_t> exit_after_ms;
  bool ignore_sigterm = false;
  std::optional<int64_t> api_hang_after_ms;
  std::map<std::string, ScriptedDelay> delays;
  bool tun_without_device = false;

  static TestSwitches from_env();
  static std::map<std::string, ScriptedDelay> parse_delays(const std::string& text);
};

}  // namespace zephlin::kernel

#pragma once
// The application without a window: state, dispatch and executor, driven by one JSON call at a time.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
struct AppServices;
namespace util {
class Executor;
}
}  // namespace zephlin

namespace zephlin::app {

enum class SecretStoreChoice { system, file };

// The application state of a run: every store loaded, the configuration generator wired in, work
// that outlives a call on the executor's blocking pool, an unclean end's system changes put back.
std::unique_ptr<AppState> build_app_state(AppServices services, util::Executor& executor);

// Services of a real run: the Secret Service (or the owner-only file), XDG autostart, the locale.
AppServices real_services(const std::filesystem::path& data_dir, SecretStoreChoice secrets);

class Headless {
 public:
  // Front-end events go to on_event when given, else to the standard error stream.
  using EventSink = std::function<void(std::string_view event, const util::OJson& payload)>;
  explicit Headless(AppServices services, EventSink on_event = {});
  ~Headless();
  AppState& state() { return *state_; }
  // A kernel still running in the daemon becomes the current one, as a desktop start takes it over;
  // true when one was adopted.
  bool adopt_running_kernel();
  // {"cmd": NAME, "args": {...}} -> {"ok": VALUE} or {"err": TEXT}; waits for task commands.
  util::OJson call(const util::Json& request);
  util::OJson call(const std::string& name, const util::Json& args);
  // The same answer as one compact line of text, the command's own text placed in it as it came
  // rather than parsed and written again (a long node list is megabytes of it).
  std::string call_line(const util::Json& request);

 private:
  // The command's answer text, or its error text; nullopt when there is no such command.
  std::optional<util::Result<std::string>> answer_text(const std::string& name, const util::Json& args);

  class Handle;
  std::unique_ptr<Handle> handle_;
  std::unique_ptr<util::Executor> executor_;
  std::unique_ptr<AppState> state_;
};

}  // namespace zephlin::app

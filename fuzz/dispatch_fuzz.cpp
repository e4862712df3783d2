// Calls as the front end sends them, {"cmd": NAME, "args": {...}}, through the real argument intake
// and dispatch into a private data folder. Only commands that stay inside that folder are run; the
// first byte picks one, the rest is the arguments' text.
#include <nlohmann/json.hpp>

#include <array>

#include "app/headless.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "core/nodes/node_store/node_store.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/dns_switch.hpp"
#include "platform/secret_backend.hpp"
#include "platform/system_proxy.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "platform/linux/secret_backends.hpp"

using namespace zephlin;

namespace {
constexpr std::array<const char*, 12> kCommands = {
    "import_nodes", "update_settings", "get_nodes",     "get_node",      "delete_node",  "clear_nodes",
    "get_settings", "export_nodes",    "dedupe_nodes",  "get_snapshots", "select_node", "compare_snapshots",
};

app::Headless& headless() {
  static app::Headless* h = [] {
    AppServices s = app::real_services(fuzz::scratch_dir() / "data", app::SecretStoreChoice::file);
    s.autostart = nullptr;
    s.proxy = std::make_shared<platform::UnsupportedSystemProxy>();
    s.dns = std::make_shared<platform::UnsupportedDns>();
    s.languages = [] { return std::vector<std::string>{"en-US"}; };
    s.log = &util::null_logger();
    return new app::Headless(std::move(s));
  }();
  return *h;
}
}  // namespace

// Calls larger than this are left to tests/app (deep_input_test: far past the depth limit, texts of
// many megabytes): here each would be parsed whole before its refusal and set the pace of the run.
constexpr std::size_t kMaxCall = 64 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0 || size > kMaxCall) return 0;
  // Read as zephlin-invoke reads a call line: the library's reader takes any depth.
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  util::Json args = util::Json::parse(text.begin(), text.end(), nullptr, false);
  if (args.is_discarded()) return 0;
  util::Json call = util::Json::object();
  call["cmd"] = kCommands[data[0] % kCommands.size()];
  call["args"] = std::move(args);
  const util::OJson answer = headless().call(call);
  fuzz::expect(answer.contains("ok") != answer.contains("err"), "every call is answered once");
  // Keep the folder small so that every run costs about the same: each change rewrites the whole list
  // and its snapshot, so a long list starves the search.
  if (headless().state().node_store->list_nodes().size() > 20) (void)headless().call("clear_nodes", util::Json::object());
  return 0;
}

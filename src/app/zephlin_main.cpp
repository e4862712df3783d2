// zephlin: the desktop program. This build has no window yet; it loads the application state of
// the data folder and reports where it is, so a broken store shows up at start.
#include <iostream>
#include <string>

#include "app/headless.hpp"
#include "core/state/app_state/app_state.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"

using namespace zephlin;

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
  }
  if (data_dir.empty()) {
    auto d = platform::app_data_dir(platform::process_env());
    if (!d.ok()) {
      std::cerr << "zephlin: " << d.error() << "\n";
      return 101;
    }
    data_dir = *d;
  }
  app::Headless h(app::real_services(data_dir, app::SecretStoreChoice::system));
  std::cerr << "zephlin: data folder " << data_dir.string() << " loaded; connection "
            << connection_state_word(h.state().connection_state())
            << ". The desktop window is not part of this build; use zephlin-invoke to run commands.\n";
  return 0;
}

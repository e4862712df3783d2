#pragma once
// A data folder holding a node list in nodes.json with its secrets in the owner-only secrets.json, as
// the real file backend wrote them, and those files as made, to put back before each run.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/nodes/node_store/node_store.hpp"
#include "platform/linux/secret_backends.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace zephlin::bench {

struct SavedFolder {
  test::TempDir dir;
  std::map<std::string, std::string> files;
  explicit SavedFolder(std::vector<ProxyNode> nodes) {
    node_store::load(dir.path(), std::make_shared<platform::FileSecretBackend>(dir.path()), util::null_logger())
        ->append_nodes(std::move(nodes)).value();
    for (const char* name : {"nodes.json", "secrets.json"}) files[name] = test::read_file(dir / name);
  }
  void reset() {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    for (const auto& [name, text] : files) {
      test::write_file(dir / name, text);
      fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
};

}  // namespace zephlin::bench

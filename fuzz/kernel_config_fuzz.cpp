// The kernel's configuration files: read (and merged) as the kernel's check and run commands do,
// then decoded strictly.
#include <nlohmann/json.hpp>

#include <fstream>

#include "fuzz/fuzz_support.hpp"
#include "kernel/config.hpp"

using namespace zephlin;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = (fuzz::scratch_dir() / "config.json").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto read = kernel::read_config_files({path}, {});
  if (auto* j = std::get_if<kernel::OJson>(&read)) (void)kernel::decode_config(*j, path);
  return 0;
}

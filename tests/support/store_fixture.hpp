#pragma once
// A temporary data folder and a logger for tests of a store kept in one file of that folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/recording_logger.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {

// The files of dir that a store set aside in place of file_name ("<file_name>.corrupt-<stamp>").
inline std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& dir,
                                                          std::string_view file_name) {
  const std::string prefix = std::string(file_name) + ".corrupt-";
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

class StoreFileTest : public ::testing::Test {
 protected:
  explicit StoreFileTest(std::string file_name) : file_name_(std::move(file_name)) {}

  std::filesystem::path file() const { return dir / file_name_; }
  // Often a valid file in a layout the store never writes, to see whether an operation rewrote it.
  void seed(const std::string& text) const { write_file(file(), text); }

  TempDir dir;
  RecordingLogger log;

 private:
  std::string file_name_;
};

}  // namespace zephlin::test

#pragma once
// Services of configuration generation with set answers; records the downloads asked for.
#include <chrono>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace zephlin::test {

class FakeConfigServices : public config::ConfigServices {
 public:
  bool elevated = false;
  bool daemon = false;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  std::vector<std::string> downloads;  // data folders
  int daemon_probes = 0;

  bool is_elevated() override { return elevated; }
  bool daemon_answers(const std::string&) override {
    ++daemon_probes;
    return daemon;
  }
  void start_geosite_download(const std::string& data_dir, std::uint16_t) override { downloads.push_back(data_dir); }
  std::chrono::system_clock::time_point now() override { return clock; }
};

}  // namespace zephlin::test

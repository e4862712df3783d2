#pragma once
// The latest measurement of each node, by the node's net-test key, kept in net_tests.json: every
// node test and background quality loop writes here, the net-test cache and the rules view read copies.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/guarded.hpp"
#include "util/json.hpp"

namespace zephlin::util {
class Clock;
class Logger;
}  // namespace zephlin::util

namespace zephlin::net_test_store {

inline constexpr std::size_t kLimit = 500;
inline constexpr const char* kFileName = "net_tests.json";

// "{type}|{server lower-cased}|{port}": nodes that agree in all three share one entry.
std::string net_test_key(std::string_view type, std::string_view server, std::uint16_t port);

// The entries by key, in key order.
using Map = util::Json::object_t;

class NetTestStore {
 public:
  // Reads net_tests.json of the folder (an empty folder keeps the store in memory); a file that is
  // not one JSON object is set aside and the store starts empty.
  NetTestStore(std::filesystem::path data_dir, const util::Clock& clock, util::Logger& log);

  // A copy of every entry; the lock is held only while copying.
  Map lock();
  // Stamps an object's "testedAt" with the clock's local time, replaces the key's entry, keeps the
  // 500 newest by "testedAt" (entries without a readable stamp count as oldest) and saves the file.
  // A failed save leaves the file as it was and is not reported.
  void put(const std::string& key, util::Json value);
  // The same for several entries in order, with one prune and one save at the end: a pass over
  // thousands of nodes rewrites the file once instead of once per node.
  void put_many(std::vector<std::pair<std::string, util::Json>> entries);
  // Empties the store and removes the file.
  void clear();

 private:
  void save(const util::Json& map);
  const std::filesystem::path path_;
  const util::Clock& clock_;
  util::Logger& log_;
  // One JSON object, so a save writes it without a copy.
  util::Guarded<util::Json> results_{"net_tests", util::Json::object()};
};

}  // namespace zephlin::net_test_store

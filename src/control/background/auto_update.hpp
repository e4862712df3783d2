#pragma once
// The automatic refresh of subscription sources and remote rule sets: once a minute every item whose
// period has passed since its last refresh is refreshed on a job of its own, and never while a
// refresh of the same item is still under way.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zephlin {
class AppState;
class AppHandle;
}  // namespace zephlin

namespace zephlin::background {

// Whole hours of a period text ("6h", "12h", "24h", "daily", "weekly"); none for "off" and any other.
std::optional<std::int64_t> period_hours(std::string_view period);
// Due when the stamp is a readable RFC 3339 text at least the period's whole hours before now.
bool is_due(const std::optional<std::string>& stamp, std::string_view period, std::chrono::system_clock::time_point now);

// Marks a refresh or job as under way; false when it already is. release ends the mark.
bool claim(AppState& state, const std::string& key);
void release(AppState& state, const std::string& key);

// The mark as a scope: taken at construction when free, given back at the end.
class Claim {
 public:
  Claim(AppState& state, std::string key) : st_(state), key_(std::move(key)), held_(claim(st_, key_)) {}
  ~Claim() {
    if (held_) release(st_, key_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  explicit operator bool() const { return held_; }

 private:
  AppState& st_;
  std::string key_;
  bool held_;
};

// One source's refresh, unless one is already under way ("该订阅源正在更新").
util::Status refresh_source_once(AppState& state, const std::string& id);

class AutoUpdater {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  // spawn: where each refresh runs; the state's background jobs when empty.
  AutoUpdater(AppState& state, AppHandle* app, Spawn spawn = {});
  void pass();

 private:
  AppState& st_;
  AppHandle* app_;
  Spawn spawn_;
};

}  // namespace zephlin::background

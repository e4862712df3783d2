#pragma once
// The answers many commands share: an edit that ends in a configuration re-apply, an edit that stored
// a record, and an operation that did its work or says why not. Their field tables are in
// common_answers.cpp.
#include <optional>
#include <string>

namespace zephlin::commands {

// {"ok", "reloaded"[, "error"]}
struct ReloadAnswer {
  bool ok = true;
  bool reloaded = false;
  std::optional<std::string> error;  // absent when there is nothing to say
};
// {"ok": true, "id", "reloaded"}
struct SavedAnswer {
  bool ok = true;
  std::string id;
  bool reloaded = false;
};
// {"ok": true}, or {"ok": false, "error"}
struct OkAnswer {
  bool ok = true;
  std::optional<std::string> error;
};

inline OkAnswer done() { return OkAnswer{}; }
inline OkAnswer refused(std::string error) { return OkAnswer{false, std::move(error)}; }

}  // namespace zephlin::commands

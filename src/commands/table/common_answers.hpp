#pragma once
// Answers several command areas give; their field tables are in common_answers.cpp.
#include <optional>
#include <string>

namespace zephlin::commands {

// {"ok"[, "error"]}: an operation that was done, or refused with the reason.
struct OkAnswer {
  bool ok = true;
  std::optional<std::string> error;  // absent when done
};
// {"ok", "reloaded"[, "error"]}: an operation that ends in a configuration re-apply.
struct ReloadAnswer {
  bool ok = true;
  bool reloaded = false;
  std::optional<std::string> error;  // absent when done
};

}  // namespace zephlin::commands

#pragma once
// The answers of the insights commands; their field tables are in insights_answers.cpp.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>


namespace zephlin::commands::insights {

// clear_insights'.
struct Cleared {
  bool ok = true;
};

}  // namespace zephlin::commands::insights

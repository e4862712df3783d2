#pragma once
// The leak test's result as a plain-text report the user can copy.
#include <string>

#include "core/traffic/insights/leak_test.hpp"

namespace zephlin::leak_report {

// The heading lines, one block per section with a mark per row, and the closing note; lines joined
// with "\n", none after the last.
std::string report_text(const insights::LeakTestResult& result);

}  // namespace zephlin::leak_report

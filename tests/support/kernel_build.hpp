#pragma once
// What the tests' kernel is built without: the naive outbound needs cronet, which a CGO-off build
// cannot carry, so the kernel refuses a configuration holding one and names the tag.
#include <string>

namespace zephlin::test {

// The check's message, or "" when the kernel refused the configuration only because it lacks the
// naive outbound.
inline std::string unless_naive_missing(const std::string& check_message) {
  return check_message.find("naive outbound is not included in this build, rebuild with -tags with_naive_outbound") !=
                 std::string::npos
             ? std::string()
             : check_message;
}

}  // namespace zephlin::test

#pragma once
// Many slow, independent waits (network probes) at a bounded number at once.
#include <cstddef>
#include <functional>

namespace zephlin::util {

// Calls each(i) once for every i in [0, count), on at most `at_once` threads, the caller's among
// them. A thread the system refuses to start leaves its share to the others, so every index is
// still done. Returns when all have been.
void for_each_bounded(std::size_t count, std::size_t at_once, const std::function<void(std::size_t)>& each);

}  // namespace zephlin::util

#pragma once
// Fresh memory faults in page by page at its first write, and for a block of tens of MB that costs
// more than filling it. A thread with nothing else to do can take those faults ahead of the writer.
#include <cstddef>

namespace zephlin::util {

// Makes the pages of [p, p + bytes) present and writable without changing what they hold. A hint:
// where the system cannot, the pages fault in at their first use as before.
void prefault(const void* p, std::size_t bytes);

}  // namespace zephlin::util

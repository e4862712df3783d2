/*
 * Asks glibc to return unused heap pages, keeping no spare.
 */
#include "platform/heap.hpp"

#include <malloc.h>

namespace zephlin::platform {

void return_free_heap() { ::malloc_trim(0); }

}  // namespace zephlin::platform

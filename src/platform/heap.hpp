#pragma once
// The process's own heap.

namespace zephlin::platform {

// Hands the heap's free pages back to the system. Loading a large folder frees its parse trees
// between the records that stay, and the allocator keeps those pages resident otherwise.
void return_free_heap();

}  // namespace zephlin::platform

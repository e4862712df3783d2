// Allocation of large blocks. A node list of tens of thousands of records, a store file's text or a
// parse result is one block of tens of MB; touched page by page, each 4 KB page costs a fault, and on a
// virtual machine a fault is dear. Such blocks are asked to be backed by huge pages (one fault per
// 2 MB) where the system offers them on request. Small allocations are left as they are.
#include <cstdint>
#include <cstdlib>
#include <new>

#ifdef __linux__
#include <sys/mman.h>
#endif

// A sanitizer brings its own global new and delete, which must see every allocation as theirs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEPHLIN_OWN_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define ZEPHLIN_OWN_NEW 0
#endif
#endif
#ifndef ZEPHLIN_OWN_NEW
#define ZEPHLIN_OWN_NEW 1
#endif

#if ZEPHLIN_OWN_NEW

namespace {

// Blocks this large are few (whole lists, whole texts) and glibc mostly maps them afresh, so each is
// touched page by page. Smaller ones come from memory the heap keeps and reuses, where advice only
// splits its mapping: advising blocks of a few MB made a parse of a link list slower.
constexpr std::size_t kLargeBlock = std::size_t{16} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

void prefer_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#ifdef __linux__
  // Only whole huge pages inside the block: the advice never reaches memory the block does not own.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHugePage - 1);
  // A refusal (no such support) leaves ordinary pages, which is what the block had anyway.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void* allocate(std::size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      if (n >= kLargeBlock) prefer_huge_pages(p, n);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

// The replaceable global forms; the matching deletes stay the library's, which free what malloc gave.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }

#endif  // ZEPHLIN_OWN_NEW

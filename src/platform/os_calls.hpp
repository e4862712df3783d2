#pragma once
// Thin wrappers over the system calls the Linux code shares: errno texts, folders made with a mode,
// whole-file reads and the host name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.hpp"

namespace zephlin::platform {

// The system's text for an errno value followed by " (os error N)".
std::string os_error_text(int err);

// Creates the missing folders of `dir` one by one with `mode`; existing folders keep theirs.
util::Status make_dirs(const std::filesystem::path& dir, mode_t mode);

// Whole-file read. ENOENT is reported through `missing` instead of an error.
util::Result<std::string> read_file(const std::filesystem::path& path, bool* missing);

// This computer's host name, or nothing when the system gives none.
std::optional<std::string> host_name();

// Hands the allocator's free pages back to the system: after a large working set is let go (the
// parse trees of a folder's load, a disconnect at 25,000 nodes) they would otherwise stay resident
// in the arenas that held it.
void release_free_memory();

// Gives the allocator's free pages back once the process's own (anonymous) resident memory, as
// `resident` reads it, has grown by `slack` bytes since it last did, or since it was made: the window's
// reads over a large list leave their pages free in the heap, and a trim after every read would fault
// them in again on the next.
class FreePagesReturn {
 public:
  using Resident = std::function<std::optional<std::uint64_t>()>;
  FreePagesReturn(std::uint64_t slack, Resident resident);
  // Safe from any thread; true when it gave the pages back.
  bool check();

 private:
  std::mutex m_;
  std::uint64_t slack_;
  Resident resident_;
  std::uint64_t baseline_;
};

// Caps the allocator's arenas. One per busy thread (glibc's default, up to eight per core) keeps the
// pages each thread freed in its own arena, where a later trim finds them pinned among live blocks;
// called first thing, before any thread starts.
void limit_allocator_arenas(int arenas);

// Fixes the sizes from which the allocator maps a block of its own (given back when freed) and
// shrinks an arena's free top. Left to itself it raises both after the first large block is freed
// (a copy of a 25,000-node list, 26 MB), after which blocks below that size and tops below twice it
// stay in the arenas, and a trim does not reach the tops of the threads' arenas at all. Called first
// thing, with limit_allocator_arenas.
void fix_allocator_thresholds(std::size_t map_from, std::size_t trim_from);

}  // namespace zephlin::platform

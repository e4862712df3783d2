#pragma once
// Work of one command split over a few threads: a long list written in parts, or two independent
// steps side by side. The caller takes a share itself; when no thread can be had, it does all of it.
#include <cstddef>
#include <functional>
#include <utility>

namespace zephlin::util {

// How many parts a job over `items` is worth splitting into: at most eight, no more than the machine
// has cores, and none smaller than min_items.
unsigned part_count(std::size_t items, std::size_t min_items);

// Runs part(0) … part(parts - 1), part 0 on the calling thread and each other one on a thread of its
// own, and returns when all have finished. An exception of a part is thrown again here (the first one
// by part number) after every part has ended.
void run_parts(unsigned parts, const std::function<void(unsigned part)>& part);

// Runs chunk(0) … chunk(chunks - 1) on up to `parts` threads (the calling thread one of them), each
// thread taking the next chunk nobody has taken yet, so that a thread that runs slow takes fewer. Returns
// when all have finished; an exception of a chunk is thrown again here (the first one by chunk number)
// after every chunk has ended.
void run_chunks(std::size_t chunks, unsigned parts, const std::function<void(std::size_t chunk)>& chunk);

// The stretch [first, end) of `items` that part takes when they are shared out in order among parts.
inline std::pair<std::size_t, std::size_t> part_range(std::size_t items, unsigned part, unsigned parts) {
  return {items * part / parts, items * (part + 1) / parts};
}

// Runs here and there side by side (there on another thread) and returns when both have finished.
void run_both(const std::function<void()>& here, const std::function<void()>& there);

}  // namespace zephlin::util

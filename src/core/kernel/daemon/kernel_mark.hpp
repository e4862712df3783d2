#pragma once
// The mark the daemon's kernel gives every socket of its own (route.default_mark): the daemon's hold
// lets only packets carrying it leave while TUN is connected.
#include <cstdint>

namespace zephlin::daemon {

inline constexpr std::uint32_t kKernelMark = 0x7a6c;

}  // namespace zephlin::daemon

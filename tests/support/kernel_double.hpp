#pragma once
// The kernel double (zephlin-kernel-double, built with the tests): the real kernel plus a fault it
// cannot show by itself, each chosen by one environment variable. Every command but "run" goes to the
// real kernel unchanged; "run" starts the real kernel as its child unless the fault replaces it.
namespace zephlin::test::kernel_double {

// The real kernel it runs (default: the one the build placed, ZEPHLIN_KERNEL_PATH).
inline constexpr const char* kKernel = "ZEPHLIN_DOUBLE_KERNEL";
// "1": the controller port is listened on and accepts, but no request is ever answered; no kernel runs.
inline constexpr const char* kApiHangs = "ZEPHLIN_DOUBLE_API_HANGS";
// "1": SIGTERM is ignored (the real kernel below it dies with it on SIGKILL).
inline constexpr const char* kIgnoreSigterm = "ZEPHLIN_DOUBLE_IGNORE_SIGTERM";
// "1": tun inbounds are taken out of the configuration and reported started, as the kernel reports
// one ("inbound/tun[<tag>]: started at <interface>"), without a device or the privilege to make one.
inline constexpr const char* kTunWithoutDevice = "ZEPHLIN_DOUBLE_TUN_WITHOUT_DEVICE";

}  // namespace zephlin::test::kernel_double

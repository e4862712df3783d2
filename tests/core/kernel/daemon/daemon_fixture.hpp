#pragma once
// A daemon host on fakes: a scripted process runner and table, a fake HTTP client for the kernel
// API probe, a clock the test moves and a sleeper that does not wait.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/kernel/daemon/daemon_state.hpp"
#include "platform/loopback_listener.hpp"
#include "support/fake_loopback_listener.hpp"
#include "support/fake_http_client.hpp"
#include "support/fake_process_runner.hpp"
#include "support/fake_system.hpp"
#include "support/fixed_clock.hpp"
#include "support/temp_dir.hpp"

namespace zephlin::test {

struct HostFixture {
  HostFixture() {
    kernel = dir / "app" / "vendor" / "sing-box" / "zephlin-core";
    write_file(kernel, "x");
    daemon::HostServices s;
    s.runner = runner;
    s.processes = table;
    s.http = http;
    s.clock = &clock;
    s.sleeper = &sleeper;
    s.kernel = kernel;
    s.stop_wait = std::chrono::milliseconds(100);
    s.start_wait = std::chrono::milliseconds(0);  // a start is up unless its child has already ended
    table->own = 1000;
    host = std::make_unique<daemon::DaemonState>(std::move(s), dir / "data");
  }
  std::filesystem::path runtime() const { return dir / "data" / "runtime"; }

  TempDir dir;
  std::filesystem::path kernel;
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  std::shared_ptr<FakeProcessTable> table = std::make_shared<FakeProcessTable>();
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  FixedClock clock = FixedClock::at_ms(1'700'000'000'000);
  FakeSleeper sleeper;
  std::unique_ptr<daemon::DaemonState> host;
};

}  // namespace zephlin::test

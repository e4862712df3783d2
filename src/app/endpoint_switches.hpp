#pragma once
// The command-line switches that point a run at loopback stand-ins of the outside services (the cloud
// account, the public IP and leak-test services, the unlock services), for end-to-end tests. The
// development invoker takes them always, the desktop program only beside its test bridge.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/state/endpoints/endpoints.hpp"
#include "util/result.hpp"

namespace zephlin {
struct AppServices;
}

namespace zephlin::app {

struct EndpointSwitches {
  endpoints::PublicServices public_services;
  std::optional<endpoints::CloudEndpoints> cloud;
  bool any = false;               // one of the switches was given
  bool custom_resolvers = false;  // the first resolver= replaced the public list
};

// "--cloud-endpoints JSON-FILE" and "--public-service NAME=URL" (repeatable). When args[i] is one of
// them, reads it and its value into into, leaves i on the value and answers true; false for any other
// argument; an error text (without the program's name) for a missing or bad value.
util::Result<bool> take_endpoint_switch(const std::vector<std::string>& args, std::size_t& i, EndpointSwitches& into);

// The public services always (the defaults when none was given); the cloud endpoints, with loopback
// cloud requests allowed, when they were given.
void apply_endpoint_switches(EndpointSwitches switches, AppServices& services);

// The desktop program's test switches: --allow-loopback-downloads and the ones above are for the
// browser tests, so they are refused without --test-bridge. args holds the program name first.
struct DesktopTestSwitches {
  EndpointSwitches endpoints;
  bool loopback_downloads = false;
};
util::Result<DesktopTestSwitches> read_desktop_test_switches(const std::vector<std::string>& args);

}  // namespace zephlin::app

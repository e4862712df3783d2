// zephlin-invoke: runs IPC commands against a data folder through the real dispatch, one JSON
// answer line per call. Calls come from the arguments, or one per line on standard input.
#include <nlohmann/json.hpp>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_registry.hpp"
#include "app/endpoint_switches.hpp"
#include "app/headless.hpp"
#include "app/roles.hpp"
#include "core/aggregate/app_state/app_state.hpp"
#include "platform/env.hpp"
#include "platform/linux/curl_http_client.hpp"
#include "platform/linux/folder_lock.hpp"
#include "platform/paths.hpp"

using namespace zephlin;

namespace {

// One line per command, from the command table itself: "name (mode): key: kind, key?: kind".
void list_commands(std::ostream& out) {
  for (const auto& c : app::command_table().describe()) {
    out << c["name"].get<std::string>() << " (" << c["mode"].get<std::string>() << ")";
    const auto& args = c["args"];
    for (std::size_t i = 0; i < args.size(); ++i)
      out << (i ? ", " : ": ") << args[i]["key"].get<std::string>() << (args[i]["optional"].get<bool>() ? "?" : "")
          << ": " << args[i]["kind"].get<std::string>();
    out << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  app::SecretStoreChoice secrets = app::SecretStoreChoice::system;
  bool loopback_downloads = false;
  // The cloud account and the public services on an end-to-end check's loopback servers.
  app::EndpointSwitches endpoint_switches;
  std::string ca_file;
  std::vector<std::string> calls;
  const std::vector<std::string> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto took = app::take_endpoint_switch(args, i, endpoint_switches);
    if (!took.ok()) {
      std::cerr << "zephlin-invoke: " << took.error() << "\n";
      return 2;
    }
    if (*took) continue;
    if (a == "--data-dir" && i + 1 < args.size()) {
      data_dir = args[++i];
    } else if (a == "--secret-store" && i + 1 < args.size()) {
      std::string v = args[++i];
      if (v == "file") secrets = app::SecretStoreChoice::file;
      else if (v == "system") secrets = app::SecretStoreChoice::system;
      else {
        std::cerr << "zephlin-invoke: --secret-store takes system or file\n";
        return 2;
      }
    } else if (a == "--allow-loopback-downloads") {
      // End-to-end checks serve their files from 127.0.0.1; every other host check stays.
      loopback_downloads = true;
    } else if (a == "--ca-file" && i + 1 < args.size()) {
      // Trust roots of the loopback servers an end-to-end check makes.
      ca_file = args[++i];
    } else if (a == "--commands") {
      list_commands(std::cout);
      return 0;
    } else if (a == "--command-types") {
      // The page's generated command types are made from this (frontend/scripts/command-types.mjs).
      std::cout << util::dump_pretty(app::command_table().types()) << "\n";
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: zephlin-invoke [--data-dir DIR] [--secret-store system|file] [--allow-loopback-downloads] "
                   "[--ca-file PEM] [--cloud-endpoints JSON-FILE] [--public-service NAME=URL ...] "
                   "['{\"cmd\":NAME,\"args\":{}}' ...]\n"
                   "       zephlin-invoke --commands   (every command with its arguments and mode; "
                   "\"key?\" is optional)\n"
                   "       zephlin-invoke --command-types   (the arguments' TypeScript types, as JSON)\n";
      return 0;
    } else {
      calls.push_back(a);
    }
  }
  if (data_dir.empty()) {
    auto d = platform::app_data_dir(platform::process_env());
    if (!d.ok()) {
      std::cerr << "zephlin-invoke: " << d.error() << "\n";
      return 2;
    }
    data_dir = *d;
  }
  // A second process on the folder would lose the first one's writes (and it, this one's).
  auto lock = platform::FolderLock::acquire(data_dir, "zephlin-invoke");
  if (!lock.ok()) {
    std::cerr << "zephlin-invoke: " << lock.error() << "\n";
    return 3;
  }
  if (auto refused = app::planted_link_refusal(data_dir)) {
    std::cerr << "zephlin-invoke: " << *refused << "\n";
    return 2;
  }
  AppServices services = app::real_services(data_dir, secrets);
  services.allow_loopback_downloads = loopback_downloads;
  app::apply_endpoint_switches(std::move(endpoint_switches), services);
  if (!ca_file.empty()) services.http = platform::make_curl_http_client({ca_file, {}});
  app::Headless h(std::move(services));
  // Before the first call, so that it sees the connection a killed run left in the daemon.
  (void)h.adopt_running_kernel();
  auto run = [&](const std::string& line) {
    std::string out;
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      util::OJson err = util::OJson::object();
      err["err"] = std::string("not a JSON call: ") + e.what();
      std::cout << util::dump_compact(err) << std::endl;
      return;
    }
    out = h.call_line(request);
    std::cout << out << std::endl;
    if (out.rfind("{\"err\":\"Command ", 0) == 0 && out.size() > 30 && out.compare(out.size() - 12, 12, " not found\"}") == 0)
      std::cerr << "zephlin-invoke: --commands lists every command with its arguments\n";
  };
  if (!calls.empty()) {
    for (const auto& c : calls) run(c);
  } else {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      run(line);
    }
  }
  return 0;
}

// zephlin-invoke: runs IPC commands against a data folder through the real dispatch, one JSON
// answer line per call. Calls come from the arguments, or one per line on standard input.
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_registry.hpp"
#include "app/headless.hpp"
#include "core/state/app_state/app_state.hpp"
#include "platform/env.hpp"
#include "platform/linux/curl_http_client.hpp"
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

// "Bilibili HK/TW" → "bilibilihktw": the folder of a service on a test's one server.
std::string service_folder(std::string_view name) {
  std::string out;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path data_dir;
  app::SecretStoreChoice secrets = app::SecretStoreChoice::system;
  bool loopback_downloads = false;
  endpoints::PublicServices public_services;
  bool custom_resolvers = false;
  std::string ca_file;
  std::string endpoints_file;
  std::vector<std::string> calls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a == "--secret-store" && i + 1 < argc) {
      std::string v = argv[++i];
      if (v == "file") secrets = app::SecretStoreChoice::file;
      else if (v == "system") secrets = app::SecretStoreChoice::system;
      else {
        std::cerr << "zephlin-invoke: --secret-store takes system or file\n";
        return 2;
      }
    } else if (a == "--allow-loopback-downloads") {
      // End-to-end checks serve their files from 127.0.0.1; every other host check stays.
      loopback_downloads = true;
    } else if (a == "--ca-file" && i + 1 < argc) {
      // Trust roots of the loopback servers an end-to-end check makes.
      ca_file = argv[++i];
    } else if (a == "--cloud-endpoints" && i + 1 < argc) {
      // {"backendBase", "anonKey", "siteOrigin", "releaseApiBase", "releaseRepo", "fn...": ids}: the cloud
      // account on loopback servers, which the cloud requests may then reach.
      endpoints_file = argv[++i];
    } else if (a == "--public-service" && i + 1 < argc) {
      // NAME=URL: the public services (ip-geo, ipv6-echo, dns-echo, public-ip) at a test server's
      // address; check-host=HOST: the diagnostics' direct-reach host; resolver=ADDRESS:PORT: a DNS
      // resolver asked directly.
      std::string v = argv[++i];
      auto eq = v.find('=');
      std::string name = v.substr(0, eq), url = eq == std::string::npos ? "" : v.substr(eq + 1);
      if (name == "ip-geo") public_services.ip_geo = url;
      else if (name == "ipv6-echo") public_services.ipv6_echo = url;
      else if (name == "dns-echo") public_services.dns_echo = url;
      else if (name == "check-host") public_services.check_host = url;  // a host name, not a URL
      else if (name == "ip-echo") public_services.ip_echo = url;
      else if (name == "unlock") {
        // One server for every unlock service: each one under a folder named after it.
        const auto& table = endpoints::kUnlockServiceOrigins;
        for (std::size_t k = 0; k < public_services.unlock_origins.size(); ++k)
          public_services.unlock_origins[k] = url + "/" + service_folder(table[k].service);
      } else if (name == "public-ip") public_services.public_ip = url;
      else if (name == "resolver") {
        // ADDRESS:PORT; the first one given replaces the public list.
        if (!custom_resolvers) public_services.resolvers.clear();
        custom_resolvers = true;
        public_services.resolvers.push_back(url);
      } else {
        std::cerr << "zephlin-invoke: --public-service takes ip-geo=URL, ipv6-echo=URL, dns-echo=URL, public-ip=URL, "
                     "resolver=ADDRESS:PORT, ip-echo=URL, unlock=URL or check-host=HOST\n";
        return 2;
      }
    } else if (a == "--commands") {
      list_commands(std::cout);
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::cout << "usage: zephlin-invoke [--data-dir DIR] [--secret-store system|file] [--allow-loopback-downloads] "
                   "[--ca-file PEM] [--cloud-endpoints JSON-FILE] [--public-service NAME=URL ...] "
                   "['{\"cmd\":NAME,\"args\":{}}' ...]\n"
                   "       zephlin-invoke --commands   (every command with its arguments and mode; "
                   "\"key?\" is optional)\n";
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
  AppServices services = app::real_services(data_dir, secrets);
  services.allow_loopback_downloads = loopback_downloads;
  services.public_services = std::move(public_services);
  if (!ca_file.empty()) services.http = platform::make_curl_http_client({ca_file, {}});
  if (!endpoints_file.empty()) {
    std::ifstream in(endpoints_file);
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) {
      std::cerr << "zephlin-invoke: --cloud-endpoints needs a JSON object\n";
      return 2;
    }
    endpoints::CloudEndpoints e;
    auto take = [&j](const char* key, std::string& into) {
      if (j.contains(key) && j[key].is_string()) into = j[key].get<std::string>();
    };
    take("backendBase", e.backend_base);
    take("anonKey", e.anon_key);
    take("siteOrigin", e.site_origin);
    take("captchaOrigin", e.captcha_origin);
    take("releaseApiBase", e.release_api_base);
    take("releaseRepo", e.release_repo);
    take("fnAnonOverview", e.fn_anon_overview);
    take("fnAnonCreate", e.fn_anon_create);
    take("fnCreatePairCode", e.fn_create_pair_code);
    take("fnAnonRecover", e.fn_anon_recover);
    take("fnCreateAccountPairCode", e.fn_create_account_pair_code);
    services.cloud_endpoints = std::move(e);
    services.allow_loopback_cloud = true;
  }
  app::Headless h(std::move(services));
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

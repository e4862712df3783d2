/*
 * Turns command-line arguments into replacement addresses for the outside services and hands them
 * to the application's services. take_endpoint_switch looks at one argument and passes its value
 * to take_public_service or read_cloud_endpoints, gathering the outcome in an EndpointSwitches
 * that the caller keeps across its loop. read_desktop_test_switches is such a loop, with a final
 * check that needs the whole command line. apply_endpoint_switches comes last and moves the
 * gathered values out.
 */
#include "app/endpoint_switches.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <set>
#include <utility>

#include "core/state/app_state/services.hpp"
#include "util/json_text.hpp"
#include "util/text/ascii.hpp"
#include "platform/os_calls.hpp"

namespace zephlin::app {
namespace {

// "Bilibili HK/TW" → "bilibilihktw": the folder of a service on a test's one server.
std::string service_folder(std::string_view name) {
  // The cast below matters: isalnum is undefined for a negative char, which a byte of UTF-8 text
  // can be.
  std::string out;
  for (char c : name)
    if (std::isalnum(static_cast<unsigned char>(c))) out += util::text::ascii_lower(c);
  return out;
}

const char* const kPublicServiceUsage =
    "--public-service takes ip-geo=URL, ipv6-echo=URL, dns-echo=URL, public-ip=URL, resolver=ADDRESS:PORT, "
    "ip-echo=URL, unlock=URL, check-host=HOST or delay-check=URL";

util::Status take_public_service(const std::string& v, EndpointSwitches& into) {
  const auto eq = v.find('=');
  // Only the first = splits, so dns-echo=X?a=b gives the name dns-echo and the value X?a=b. A
  // missing = or an empty value is refused here; an empty name falls through to the last else.
  if (eq == std::string::npos || eq + 1 == v.size()) return util::err(kPublicServiceUsage);
  const std::string name = v.substr(0, eq), url = v.substr(eq + 1);
  auto& ps = into.public_services;
  if (name == "ip-geo") ps.ip_geo = url;
  else if (name == "ipv6-echo") ps.ipv6_echo = url;
  else if (name == "dns-echo") ps.dns_echo = url;
  else if (name == "check-host") ps.check_host = url;  // a host name, not a URL
  else if (name == "delay-check") ps.delay_check = url;
  else if (name == "ip-echo") ps.ip_echo = url;
  else if (name == "public-ip") ps.public_ip = url;
  else if (name == "unlock") {
    // One server for every unlock service: each one under a folder named after it.
    const auto& table = endpoints::kUnlockServiceOrigins;
    // k indexes both lists, so unlock_origins must follow the table's order and be no longer than
    // it.
    for (std::size_t k = 0; k < ps.unlock_origins.size(); ++k)
      ps.unlock_origins[k] = url + "/" + service_folder(table[k].service);
  } else if (name == "resolver") {
    // ADDRESS:PORT; the first one given replaces the public list.
    if (!into.custom_resolvers) ps.resolvers.clear();
    // Set only after the test above, so a second resolver= finds it true and is appended instead
    // of clearing the first.
    into.custom_resolvers = true;
    ps.resolvers.push_back(url);
  } else {
    return util::err(kPublicServiceUsage);
  }
  return util::Status::success();
}

// {"backendBase", "anonKey", "siteOrigin", "captchaOrigin", "releaseApiBase", "releaseRepo", "fn...": ids},
// every member a text; a key it does not know is refused rather than left at the public default.
util::Result<endpoints::CloudEndpoints> read_cloud_endpoints(const std::string& path) {
  const auto body = platform::read_file(path, nullptr);
  if (!body.ok()) return util::err("--cloud-endpoints: cannot read " + path);
  auto doc = util::jsontext::parse(*body);
  if (!doc.ok()) return util::err("--cloud-endpoints: " + doc.error());
  if (doc->root.kind != util::jsontext::Node::Kind::Object) return util::err("--cloud-endpoints needs a JSON object");
  // A member that the file leaves out keeps what a default-built CloudEndpoints holds, so {} is
  // accepted.
  endpoints::CloudEndpoints e;
  // Each key is paired with a pointer to the field it fills, so one loop serves them all and a new
  // key needs only a row here.
  const std::pair<const char*, std::string endpoints::CloudEndpoints::*> keys[] = {
      {"backendBase", &endpoints::CloudEndpoints::backend_base},
      {"anonKey", &endpoints::CloudEndpoints::anon_key},
      {"siteOrigin", &endpoints::CloudEndpoints::site_origin},
      {"captchaOrigin", &endpoints::CloudEndpoints::captcha_origin},
      {"releaseApiBase", &endpoints::CloudEndpoints::release_api_base},
      {"releaseRepo", &endpoints::CloudEndpoints::release_repo},
      {"fnAnonOverview", &endpoints::CloudEndpoints::fn_anon_overview},
      {"fnAnonCreate", &endpoints::CloudEndpoints::fn_anon_create},
      {"fnCreatePairCode", &endpoints::CloudEndpoints::fn_create_pair_code},
      {"fnAnonRecover", &endpoints::CloudEndpoints::fn_anon_recover},
      {"fnCreateAccountPairCode", &endpoints::CloudEndpoints::fn_create_account_pair_code},
  };
  std::set<std::string> seen;
  for (const auto& member : doc->root.members) {
    // Named copies, not a structured binding: clang 14 cannot capture one in the lambda.
    const std::string& key = member.first;
    const auto& value = member.second;
    const auto* known = std::find_if(std::begin(keys), std::end(keys), [&](const auto& k) { return key == k.first; });
    if (known == std::end(keys)) return util::err(doc->at("--cloud-endpoints: unknown key \"" + key + "\"", value.offset));
    // insert reports false for a key already in the set, so a repeated member is an error rather
    // than the later value winning.
    if (!seen.insert(key).second) return util::err(doc->at("--cloud-endpoints: \"" + key + "\" given twice", value.offset));
    if (value.kind != util::jsontext::Node::Kind::String)
      return util::err(doc->at("--cloud-endpoints: \"" + key + "\" must be a text", value.offset));
    e.*(known->second) = value.s;
  }
  return e;
}

}  // namespace

util::Result<bool> take_endpoint_switch(const std::vector<std::string>& args, std::size_t& i, EndpointSwitches& into) {
  const std::string& a = args[i];
  if (a != "--cloud-endpoints" && a != "--public-service") return false;
  if (i + 1 >= args.size())
    return util::err(a == "--cloud-endpoints" ? "--cloud-endpoints needs a JSON file" : kPublicServiceUsage);
  // i moves only once a value is known to exist; a still refers to the switch itself, not to its
  // value.
  const std::string& value = args[++i];
  // Set before the value is checked, so after an error into must not be taken as a valid set of
  // switches.
  into.any = true;
  if (a == "--public-service") {
    if (auto s = take_public_service(value, into); !s.ok()) return s.take_error();
    return true;
  }
  auto e = read_cloud_endpoints(value);
  if (!e.ok()) return std::move(e).take_error();
  // A second --cloud-endpoints replaces the first file's result whole; the two are not merged.
  into.cloud = std::move(*e);
  return true;
}

void apply_endpoint_switches(EndpointSwitches switches, AppServices& services) {
  services.public_services = std::move(switches.public_services);
  // Without the switch, both cloud members of services stay as the caller set them.
  if (switches.cloud) {
    // The cloud requests may then reach the loopback servers named there.
    services.cloud_endpoints = std::move(switches.cloud);
    services.allow_loopback_cloud = true;
  }
}

util::Result<DesktopTestSwitches> read_desktop_test_switches(const std::vector<std::string>& args) {
  DesktopTestSwitches out;
  bool bridge = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // For PROG --cloud-endpoints F --test-bridge, i goes from 1 to 2 here and the loop's own step
    // lands on 3, so F is not read as a switch.
    auto took = take_endpoint_switch(args, i, out.endpoints);
    if (!took.ok()) return std::move(took).take_error();
    if (*took) continue;
    // An argument that matches nothing is passed over without an error.
    if (args[i] == "--test-bridge") bridge = true;
    else if (args[i] == "--allow-loopback-downloads") out.loopback_downloads = true;
  }
  // Tested after the loop so that --test-bridge may stand anywhere, even behind the switches that
  // need it. A bad value has already returned its own error by then.
  if (!bridge && (out.loopback_downloads || out.endpoints.any))
    return util::err("--allow-loopback-downloads, --cloud-endpoints and --public-service point the program at "
                     "loopback test servers and are taken only with --test-bridge");
  return out;
}

}  // namespace zephlin::app

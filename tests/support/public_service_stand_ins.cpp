/*
 * Registers canned answers on a server the caller owns, one function per group of services. The
 * handlers keep no state: each answer is fixed or built from the request's path or sender address.
 * The groups overlap in their paths, "/json/" for one, so each suits a server of its own.
 */
#include "support/public_service_stand_ins.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zephlin::test {

void ip_info_routes(httplib::Server& s) {
  s.Get(R"(/json/(.*))", [](const httplib::Request& q, httplib::Response& r) {
    // The group is empty for a bare "/json/", which then gets the fixed caller address.
    const std::string who = q.matches[1];
    r.set_content(nlohmann::json{{"status", "success"},
                                 {"query", who.empty() ? "198.51.100.7" : who},
                                 {"country", "Japan"},
                                 {"countryCode", "JP"},
                                 {"isp", "Loopback ISP"},
                                 {"org", "Amazon.com"},
                                 {"as", "AS64500"}}
                      .dump(),
                  "application/json");
  });
  s.Get("/geoip", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"ip":"198.51.100.9","country_code":"HK"})", "application/json");
  });
}

void unlock_service_routes(httplib::Server& s) {
  // The first path segment selects the answer: "/netflix/title/1" gives "netflix". The rest of the
  // path is ignored.
  s.Get(R"(/([a-z0-9]+)(/.*)?)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string f = req.matches[1];
    if (f == "echo") return res.set_content(R"({"ip":"203.0.113.9"})", "application/json");
    if (f == "geo") return res.set_content(R"({"country":"测试国","countryCode":"TT"})", "application/json");
    // Only the status is set here; the remaining tests do not match, so the body stays empty.
    if (f == "netflix") res.status = 404;
    if (f == "openai") res.status = 401;
    if (f == "disney") return res.set_content(std::string(150, 'd'), "text/html");
    // rfind with position 0 tests only the start, so "bilibilitw" matches as well as "bilibili".
    if (f.rfind("bilibili", 0) == 0) return res.set_content(R"({"code":0})", "application/json");
  });
}

void leak_service_routes(httplib::Server& s) {
  // The query is the sender's address as this server sees it, so it shows which route the request
  // took. The offset fits the time zone: 9 * 3600 = 32400 seconds.
  s.Get("/json/", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content(nlohmann::json{{"status", "success"},
                                 {"query", q.remote_addr},
                                 {"country", "Japan"},
                                 {"countryCode", "JP"},
                                 {"isp", "Namespace ISP"},
                                 {"org", "Namespace"},
                                 {"as", "AS64501"},
                                 {"timezone", "Asia/Tokyo"},
                                 {"offset", 32400}}
                      .dump(),
                  "application/json");
  });
  s.Get("/", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content(nlohmann::json{{"ip", q.remote_addr}}.dump(), "application/json");
  });
  // A route of its own beside "/json/", since patterns must match the whole path.
  s.Get("/json", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"dns":{"ip":"192.0.2.53","geo":"Japan"}})", "application/json");
  });
}

}  // namespace zephlin::test

#pragma once
// The outside services of the diagnostics and the unlock detection as loopback routes, for the
// end-to-end tests and the browser tests' service program.
namespace httplib {
class Server;
}

namespace zephlin::test {

// The IP information services: "/json/<address>" in the geolocation service's form (Japan, JP,
// "Amazon.com"; the caller's own address 198.51.100.7 when none is named) and the public-address
// service's "/geoip" (198.51.100.9, HK).
void ip_info_routes(httplib::Server& s);

// One folder per unlock service ("unlock=URL" hands each service its folder): netflix 404, openai
// 401, disney a 150-byte page, every bilibili {"code":0}, any other an empty 200; and beside them
// "/echo" (the exit 203.0.113.9) and "/geo" (测试国, TT).
void unlock_service_routes(httplib::Server& s);

// The leak test's services answering with the caller's own address, as the public ones do: the
// geolocation "/json/" ("query" the caller, Japan), the IPv6 echo "/" ({"ip": the caller}) and the
// resolver echo "/json" (a fixed resolver 192.0.2.53 in Japan: no name is looked up here).
void leak_service_routes(httplib::Server& s);

}  // namespace zephlin::test

/*
 * Talks to a proxy kernel's HTTP API on the loopback address: reads connections and proxies,
 * switches a group's member and measures delays. Requests are built by make_request and sent
 * through the client in Endpoint, and the calls wait for the reply. Most calls then sort failures
 * in the same order: no response, a status outside 2xx, a body that could not be read, and text
 * that does not parse. Delay probes drop the reason and give an empty value, which quality_of
 * counts as loss. The functions keep no state between calls.
 */
#include "core/traffic/clash_api/clash_api.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "core/state/settings_store/settings_store.hpp"
#include "platform/http_client.hpp"
#include "util/text/utf8.hpp"
#include "util/rec.hpp"

namespace zephlin::clash_api {

using namespace std::chrono_literals;

namespace {

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Returns a reference into r, or to the static text when r has no error, so the result must not
// outlive r.
const std::string& client_error(const platform::HttpResult& r) {
  static const std::string none = "no response";
  return r.error ? r.error->message : none;
}

// Counts decoded characters, not bytes, so a multi-byte character is not cut in half. The step is
// at least 1, which keeps the loop moving even if a decode reports length 0.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    i += std::max<std::size_t>(1, util::text::decode_utf8(std::string_view(text).substr(i)).length);
    ++count;
  }
  return text.substr(0, i);
}

}  // namespace

// Takes whole, non-negative numbers: 120 gives 120 and 0 gives 0, while -1, 12.5, "120" and a
// missing key give nothing.
std::optional<std::uint64_t> delay_of_reply(std::string_view body) {
  auto doc = util::parse_json(body);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto it = doc->find("delay");
  if (it == doc->end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::uint16_t api_port(const util::Json& settings) {
  return settings_store::port(settings, settings_store::Port::clash);
}

// A code without a standard phrase still gives readable text, such as "799 <unknown status code>".
std::string status_text(int status) {
  std::string_view phrase = platform::standard_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Percent-encodes byte by byte, so a name stays one path segment: "a b/é" in UTF-8 becomes
// "a%20b%2F%C3%A9".
std::string encode_name(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  // unsigned char matters: with a signed type, bytes from 0x80 up would be negative and c >> 4
  // would index before the table.
  for (unsigned char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// ---- quality ----

QualityProbe quality_of(std::uint32_t tests, const std::vector<std::uint64_t>& delays) {
  // With no tests every field stays unset, which also avoids dividing by zero.
  QualityProbe q;
  if (tests == 0) return q;
  // Capped at tests, so surplus delays are ignored and tests - k cannot go below zero.
  const auto k = static_cast<std::uint32_t>(std::min<std::size_t>(delays.size(), tests));
  // Whole-number division rounds down: one lost of three gives 33.
  q.loss_pct = (tests - k) * 100u / tests;
  // When every test failed, only the loss is known; average, jitter and score stay unset.
  if (k == 0) return q;
  std::uint64_t sum = 0, lo = UINT64_MAX, hi = 0;
  for (std::uint32_t i = 0; i < k; ++i) {
    sum += delays[i];
    lo = std::min(lo, delays[i]);
    hi = std::max(hi, delays[i]);
  }
  q.avg_ms = sum / k;
  // Jitter is the spread between slowest and fastest, so a single delay has none and adds nothing
  // to the score.
  if (k >= 2) q.jitter_ms = hi - lo;
  // Loss outweighs everything else. Delays 100 and 140 from two tests give loss 0, average 120 and
  // jitter 40, so y is 320, z is -0.8 and the score 44.9. A loss of 10 percent alone makes x 10000
  // and z at most -25, which rounds to 0.
  const double x = static_cast<double>(*q.loss_pct) * 1000.0;
  const double y = (q.jitter_ms ? static_cast<double>(*q.jitter_ms) * 5.0 : 0.0) + static_cast<double>(*q.avg_ms);
  const double z = (x + y) / -400.0;
  // Multiplying by 10 before rounding and dividing after keeps one decimal.
  q.score = std::round(std::exp(z) * 100.0 * 10.0) / 10.0;
  return q;
}

// ---- requests ----

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The same timeout bounds both the connection and the request. An empty secret sends no
// Authorization header at all.
platform::HttpRequest make_request(const Endpoint& api, std::string method, std::string url,
                                   std::chrono::milliseconds timeout) {
  platform::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.connect_timeout = timeout;
  r.accept_compressed = false;
  // The kernel's own API: loopback is the only place it may go.
  r.policy = platform::HostPolicy::loopback_only();
  if (!api.secret.empty()) r.headers.emplace_back("Authorization", "Bearer " + api.secret);
  return r;
}

util::Result<ClashConnectionsResponse> get_connections_json(const Endpoint& api) {
  auto r = api.http->send(make_request(api, "GET", base_url(api.port) + "/connections", 5s));
  // Status 0 means no response arrived. The order of these tests matters: r.ok() comes last, so a
  // refusal by the kernel is reported by its status, not as a body problem.
  if (r.response.status == 0) return util::err("Clash API 请求失败: " + client_error(r));
  if (!is_2xx(r.response.status)) return util::err("Clash API 返回 " + status_text(r.response.status));
  if (!r.ok()) return util::err("Clash API 响应解析失败: " + client_error(r));
  auto parsed = util::rec::read_text<clash_api::ClashConnectionsResponse>(r.response.body);
  if (!parsed.ok()) return util::err("Clash API 响应解析失败: " + parsed.error());
  return parsed;
}

namespace {

// The body parsed, then each entry's "history" dropped. (A parse callback that discards members
// rescans the enclosing object at the end of each entry: quadratic over 25,000 proxies.)
util::Result<util::Json> parse_without_history(const std::string& body) {
  auto doc = util::parse_json(body);
  if (!doc.ok()) return doc;
  auto drop = [](util::Json& entry) {
    if (entry.is_object()) entry.erase("history");
  };
  // Covers a reply that is a single proxy; the loop below covers a reply listing them under
  // "proxies".
  drop(*doc);
  if (auto p = doc->find("proxies"); doc->is_object() && p != doc->end() && p->is_object())
    for (auto& entry : *p) drop(entry);
  return doc;
}

// Shared by the list and the single entry; path must already be encoded, and it also appears in
// the error texts.
util::Result<util::Json> get_proxies_at(const Endpoint& api, const std::string& path, std::chrono::milliseconds timeout) {
  auto r = api.http->send(make_request(api, "GET", base_url(api.port) + path, timeout));
  const std::string what = "Clash API " + path;
  if (r.response.status == 0) return util::err(what + " 请求失败: " + client_error(r));
  if (!is_2xx(r.response.status)) return util::err(what + " 返回 " + status_text(r.response.status));
  if (!r.ok()) return util::err(what + " 解析失败: " + client_error(r));
  auto doc = parse_without_history(r.response.body);
  if (!doc.ok()) return util::err(what + " 解析失败: " + doc.error());
  return doc;
}

}  // namespace

util::Result<util::Json> get_proxies(const Endpoint& api, std::chrono::milliseconds timeout) {
  return get_proxies_at(api, "/proxies", timeout);
}

util::Result<util::Json> get_proxy(const Endpoint& api, std::string_view name, std::chrono::milliseconds timeout) {
  const std::string path = "/proxies/" + encode_name(name);
  auto entry = get_proxies_at(api, path, timeout);
  if (!entry.ok()) return entry;
  // An entry says what it is; anything else (a whole list, say) is not the one asked for.
  if (!entry->is_object() || !entry->contains("type")) return util::err("Clash API " + path + " 不是单个出口");
  return entry;
}

namespace {

// Keeps the top level's "now" and whether it has a "type"; every other value is passed over.
struct GroupNowReader : nlohmann::json_sax<util::Json> {
  int depth = 0;
  bool object = false, typed = false, take_now = false, has_now = false;
  std::string now;
  bool top_value() { return depth == 1; }
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (take_now) {
      now = std::move(v);
      has_now = true;
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override {
    if (depth == 0) object = true;
    // For {"now":{"x":"A"}} the flag drops here, so "A" is not taken as the answer; the key "x"
    // sits at depth 2 and cannot raise it again.
    take_now = false;
    ++depth;
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(std::size_t) override {
    take_now = false;
    ++depth;
    return true;
  }
  bool end_array() override { return --depth, true; }
  bool key(string_t& k) override {
    // Depth 1 with a key means the outermost object; the same key names inside nested values are
    // ignored.
    if (top_value()) {
      if (k == "type") typed = true;
      take_now = k == "now";
    }
    return true;
  }
  // Returning false makes sax_parse fail, so broken text after a good "now" still ends as an
  // error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() {
    take_now = false;
    return true;
  }
};

}  // namespace

util::Result<std::string> get_group_now(const Endpoint& api, std::string_view group, std::chrono::milliseconds timeout) {
  const std::string path = "/proxies/" + encode_name(group);
  auto r = api.http->send(make_request(api, "GET", base_url(api.port) + path, timeout));
  const std::string what = "Clash API " + path;
  if (r.response.status == 0) return util::err(what + " 请求失败: " + client_error(r));
  if (!is_2xx(r.response.status)) return util::err(what + " 返回 " + status_text(r.response.status));
  if (!r.ok()) return util::err(what + " 解析失败: " + client_error(r));
  GroupNowReader reader;
  if (!util::Json::sax_parse(r.response.body, &reader)) return util::err(what + " 解析失败");
  // A plain proxy with a "type" but no string "now" is refused here, and so is a list, which has
  // no top-level "type".
  if (!reader.object || !reader.typed || !reader.has_now) return util::err(what + " 不是出口组");
  // The move is written out because a member of a local variable is not moved implicitly on
  // return.
  return std::move(reader.now);
}

util::Status select_proxy(const Endpoint& api, std::string_view group, std::string_view member) {
  auto req = make_request(api, "PUT", base_url(api.port) + "/proxies/" + encode_name(group), 4s);
  req.headers.emplace_back("Content-Type", "application/json");
  // Built as JSON, not joined text, so quotes or backslashes in a member name are escaped.
  req.body = util::dump_compact(util::Json{{"name", std::string(member)}});
  auto r = api.http->send(req);
  const std::string what = "Clash API PUT /proxies/" + std::string(group);
  if (r.response.status == 0) return util::err(what + " 请求失败: " + client_error(r));
  // Any 2xx is success, even if its body could not be read, since nothing in the body is needed.
  if (is_2xx(r.response.status)) return util::Status::success();
  // A body that could not be read whole counts as empty.
  const std::string body = r.ok() ? util::text::utf8_lossy(r.response.body) : std::string();
  return util::err(what + " 返回 " + status_text(r.response.status) + " (body: " + body + ")");
}

util::Result<ClashConnectionsResponse> fetch_connections_async(const Endpoint& api) {
  auto r = api.http->send(make_request(api, "GET", base_url(api.port) + "/connections", 5s));
  if (r.response.status == 0) return util::err("Clash API 请求失败: " + client_error(r));
  if (!is_2xx(r.response.status)) return util::err("Clash API 返回 " + status_text(r.response.status));
  if (!r.ok()) return util::err("Clash API 读取响应体失败: " + client_error(r));
  // Invalid UTF-8 is replaced before parsing, so one odd byte in a process path need not fail the
  // whole reply, and the excerpt in the error stays valid text. get_connections_json parses the
  // raw body instead.
  const std::string body = util::text::utf8_lossy(r.response.body);
  auto parsed = util::rec::read_text<clash_api::ClashConnectionsResponse>(body);
  if (!parsed.ok())
    return util::err("Clash API 响应解析失败: " + parsed.error() + "\n原始响应片段: " + first_chars(body, 500));
  return parsed;
}

std::optional<std::uint64_t> probe_delay(const Endpoint& api, std::string_view name, std::uint64_t timeout_ms,
                                         std::string_view check_url) {
  // Over the limit the kernel answers 400 and tests nothing.
  timeout_ms = std::min(timeout_ms, kMaxDelayTimeoutMs);
  const std::string url = base_url(api.port) + "/proxies/" + encode_name(name) + "/delay?url=" +
                          std::string(check_url) + "&timeout=" + std::to_string(timeout_ms);
  // The client waits one second longer than the kernel was told to, so the kernel's own timeout
  // answer can arrive first: 3000 in the query goes with 4000 here.
  auto r = api.http->send(make_request(api, "GET", url, std::chrono::milliseconds(timeout_ms) + 1s));
  if (!r.ok() || !is_2xx(r.response.status)) return std::nullopt;
  return delay_of_reply(r.response.body);
}

// Tests run one after another, so the call can last up to tests times the timeout plus a second
// each. A failed probe adds nothing to delays, and quality_of reads the shortfall as loss.
QualityProbe probe_quality(const Endpoint& api, std::string_view name, std::uint64_t timeout_ms, std::uint32_t tests,
                           std::string_view check_url) {
  std::vector<std::uint64_t> delays;
  for (std::uint32_t i = 0; i < tests; ++i)
    if (auto d = probe_delay(api, name, timeout_ms, check_url)) delays.push_back(*d);
  return quality_of(tests, delays);
}

// Cuts a trailing owner: "/usr/bin/curl (root)" becomes "/usr/bin/curl". Paths that do not end in
// such a group come back unchanged.
std::string process_path_without_owner(const std::string& path) {
  if (path.size() < 4 || path.back() != ')') return path;
  const auto open = path.rfind(" (");
  // The last " (" is used, so earlier brackets in the path survive; one at position 0 would leave
  // an empty path, so that text is returned whole.
  if (open == std::string::npos || open == 0) return path;
  const std::string owner = path.substr(open + 2, path.size() - open - 3);
  // A user name or a number: never a folder separator.
  if (owner.empty() || owner.find_first_of("/\\()") != std::string::npos) return path;
  return path.substr(0, open);
}

}  // namespace zephlin::clash_api

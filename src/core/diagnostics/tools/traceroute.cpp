/*
 * Runs the system's traceroute against one IP address and turns what it prints into rows of three
 * strings. traceroute checks the address, starts the tool under a time limit and hands both output
 * streams to parse_trace, which keeps the lines that begin with a hop number. A refused address, a
 * failed start and a failing exit without output each come back as a single explanatory row, so
 * callers have no separate error to handle.
 */
#include "core/diagnostics/tools/traceroute.hpp"

#include <charconv>
#include <chrono>
#include <sstream>

#include "platform/http_client.hpp"
#include "platform/process_runner.hpp"
#include "util/text/ascii.hpp"
#include "util/text/unicode.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::tools {
namespace {

constexpr const char* kPath = "路径";
// 15 hops of three probes of up to a second each, with room for the tool's start.
constexpr auto kToolLimit = std::chrono::seconds(90);

bool unsigned_number(std::string_view t, std::uint64_t max) {
  const auto v = util::text::parse_u64(t);
  return v && *v <= max;
}

bool dotted_ipv4(std::string_view t) {
  int parts = 0;
  for (;;) {
    auto dot = t.find('.');
    if (!unsigned_number(t.substr(0, dot), 255)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool decimal(std::string_view t) {
  if (t.empty()) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be used up: "1.5x" parses as 1.5 but leaves p short of the end.
  return ec == std::errc() && p == t.data() + t.size();
}

std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

std::string decoded_trimmed(std::string_view text) {
  return std::string(util::text::trim(util::text::utf8_lossy(text)));
}

}  // namespace

std::vector<TraceHop> parse_trace(std::string_view out_text, std::string_view err_text) {
  const std::string text = util::text::utf8_lossy(out_text);
  std::vector<TraceHop> rows;
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    auto t = tokens(util::text::trim(raw));
    if (t.empty() || !unsigned_number(t.front(), 0xffffffffu)) continue;
    t.erase(t.begin());
    if (t.empty()) continue;
    bool timed_out = false, all_stars = true;
    for (const auto& w : t) {
      // rfind from position 0 is a prefix test, which catches the "Request timed out." of a
      // Windows hop line.
      if (util::text::ascii_lowered(w).rfind("request", 0) == 0) timed_out = true;
      if (w != "*") all_stars = false;
    }
    if (timed_out || all_stars) {
      rows.push_back({kPath, "*", "请求超时"});
      continue;
    }
    std::size_t at = t.size();
    for (std::size_t i = 0; i < t.size(); ++i)
      if (dotted_ipv4(t[i])) {
        at = i;
        break;
      }
    if (at == t.size()) continue;
    std::string times;
    for (std::size_t p = 0; p + 1 < t.size(); ++p) {
      if (p == at || t[p + 1] != "ms") continue;
      std::string_view v = t[p];
      if (!v.empty() && v.front() == '<') v.remove_prefix(1);
      if (decimal(v)) times += (times.empty() ? "" : " / ") + t[p];
    }
    rows.push_back({kPath, t[at], times.empty() ? "—" : times + " ms"});
  }
  if (rows.empty()) rows.push_back({kPath, "未返回有效跳", decoded_trimmed(err_text)});
  return rows;
}

std::vector<TraceHop> traceroute(platform::ProcessRunner& runner, const std::string& address) {
  // Only an address goes on the command line, so it can never read as an option.
  if (platform::classify_address_text(address) == platform::AddressClass::not_an_address || address.front() == '[')
    return {{kPath, "调用 MTR 失败", "不是 IP 地址: " + address}};
  platform::RunOptions o;
  o.timeout = kToolLimit;
  auto r = runner.run({"traceroute", "-n", "-m", "15", "-w", "1", address}, o);
  if (!r.ok()) return {{kPath, "调用 MTR 失败", r.error()}};
  // A failing exit that printed something is still parsed, so the hops found before the failure
  // are kept.
  if (r->exit_code != 0 && r->stdout.empty()) return {{kPath, "MTR 执行失败", decoded_trimmed(r->stderr)}};
  return parse_trace(r->stdout, r->stderr);
}

}  // namespace zephlin::tools

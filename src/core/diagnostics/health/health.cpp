/*
 * Chooses which proxy entries to test as the connection's exit and turns a probe's figures into a
 * health record. exit_candidates reads the kernel's proxies object and returns names in the order
 * they are to be tried; summary shapes what a probe measured, and record_table names the record's
 * fields for JSON. The functions share no state and send no requests themselves.
 */
#include "core/diagnostics/health/health.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "util/json_member.hpp"
#include "util/record_define.hpp"

namespace zephlin::health {
namespace {
using util::Json;
using util::OJson;

// The entry's "now" when it names another entry, then the entry itself.
void add_with_now(std::vector<std::string>& out, const Json& proxies, const std::string& key) {
  // key must be present in proxies: operator[] on a const object cannot insert a missing one.
  const std::string now = util::text_member_or(proxies[key], "now");
  if (!now.empty() && proxies.contains(now)) out.push_back(now);
  out.push_back(key);
}

}  // namespace

std::vector<std::string> exit_candidates(const Json& proxies, const std::string& selected, const std::string& final) {
  std::vector<std::string> out;
  if (!proxies.is_object()) return out;
  if (!selected.empty() && proxies.contains(selected)) out.push_back(selected);
  if (!final.empty() && proxies.contains(final)) add_with_now(out, proxies, final);
  // nlohmann's objects iterate in byte order of their keys.
  // "GLOBAL" is the API's own entry, no outbound: its delay test answers 404.
  for (const auto& [key, p] : proxies.items()) {
    if (key == "GLOBAL") continue;
    const std::string t = util::text_member_or(p, "type");
    if (t == "Selector" || t == "URLTest" || t == "Fallback" || t == "LoadBalance") {
      add_with_now(out, proxies, key);
      break;
    }
  }
  for (const auto& [key, p] : proxies.items()) {
    if (key == "GLOBAL") continue;
    const std::string t = util::text_member_or(p, "type");
    if (t != "DNS" && t != "Block" && t != "Direct" && t != "Reject" && t != "Compatible") {
      out.push_back(key);
      break;
    }
  }
  // unique removes only adjacent repeats and keeps the order: selected A and a final G that now
  // uses A start the list as A, A, G, which folds to A, G. A name that turns up again further on
  // stays.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

HealthSummary summary(const std::optional<clash_api::QualityProbe>& probe, const std::optional<std::string>& tag) {
  HealthSummary o;
  if (probe) {
    o.latency = probe->avg_ms;
    o.jitter = probe->jitter_ms;
    // Without a loss figure both loss and availability stay null, even when a delay was measured.
    if (probe->loss_pct) {
      o.loss = *probe->loss_pct;
      // A loss of 33 gives 67; the cap at 100 keeps the unsigned subtraction from wrapping round.
      o.availability = 100 - std::min<std::uint32_t>(*probe->loss_pct, 100);
    }
  }
  o.tag = tag;
  return o;
}

const util::rec::Table<HealthSummary>& record_table(const HealthSummary*) {
  using R = HealthSummary;
  namespace r = util::rec;
  static const r::Table<R> t{"HealthSummary",
                             {r::required("ok", &R::ok), r::required("latency", &R::latency),
                              r::required("jitter", &R::jitter), r::required("loss", &R::loss),
                              r::required("availability", &R::availability), r::required("tag", &R::tag),
                              r::optional("unknown", &R::unknown), r::optional("error", &R::error)}};
  return t;
}

}  // namespace zephlin::health

ZEPHLIN_RECORD(zephlin::health::HealthSummary);

#include "core/diagnostics/unlock_detector/unlock_job.hpp"

#include "util/record_define.hpp"

namespace zephlin::unlock_detector {
namespace rec = util::rec;

const rec::Table<StartUnlockInput>& record_table(const StartUnlockInput*) {
  using C = StartUnlockInput;
  static const rec::Table<C> t{"StartUnlockInput", {rec::optional("nodeIds", &C::nodeIds)}};
  return t;
}

const rec::Table<ApplyUnlockInput>& record_table(const ApplyUnlockInput*) {
  using C = ApplyUnlockInput;
  static const rec::Table<C> t{"ApplyUnlockInput", {rec::required("nodeIds", &C::nodeIds), rec::defaulted("mode", &C::mode)}};
  return t;
}

util::OJson to_json(const UnlockNodeResult& row) {
  util::OJson o = util::OJson::object();
  o["nodeId"] = row.nodeId;
  o["nodeName"] = row.nodeName;
  o["server"] = row.server;
  o["port"] = row.port;
  if (row.ip) o["ip"] = *row.ip;
  if (row.country) o["country"] = *row.country;
  util::OJson services = util::OJson::object();
  for (const auto& [name, status] : row.services) services[name] = status;
  o["services"] = std::move(services);
  return o;
}

util::OJson to_json(const UnlockJob& job) {
  util::OJson o = util::OJson::object();
  o["running"] = job.running;
  o["total"] = job.total;
  o["done"] = job.done;
  util::OJson rows = util::OJson::array();
  for (const auto& r : job.results) rows.push_back(to_json(r));
  o["results"] = std::move(rows);
  if (job.error) o["error"] = *job.error;
  if (job.startedAt) o["startedAt"] = *job.startedAt;
  if (job.finishedAt) o["finishedAt"] = *job.finishedAt;
  return o;
}

}  // namespace zephlin::unlock_detector

ZEPHLIN_RECORD(zephlin::unlock_detector::StartUnlockInput);
ZEPHLIN_RECORD(zephlin::unlock_detector::ApplyUnlockInput);

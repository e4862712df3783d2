/*
 * Ties the JSON member names of the account replies to the fields of the record structs. Each
 * record_table overload builds one static table on its first call and returns a reference to it,
 * which stays valid for later calls. The pointer argument is unnamed and not read; its type alone
 * selects the overload.
 */
#include "core/cloud/cloud/plan_records.hpp"

#include "util/record_define.hpp"

namespace zephlin::cloud {
namespace rec = util::rec;

const rec::Table<PlanLimits>& record_table(const PlanLimits*) {
  using R = PlanLimits;
  // The quoted names are the spelling used in the JSON, so renaming a field must leave them as
  // they are. The fields all start at 2 in the struct.
  static const rec::Table<R> t{"PlanLimits",
                               {rec::defaulted("devices", &R::devices), rec::defaulted("configTemplates", &R::configTemplates),
                                rec::defaulted("sharedVps", &R::sharedVps),
                                rec::defaulted("residentialIp", &R::residentialIp),
                                rec::defaulted("meshGroups", &R::meshGroups),
                                rec::defaulted("cloudBackups", &R::cloudBackups)}};
  return t;
}

const rec::Table<AnonOverview>& record_table(const AnonOverview*) {
  using R = AnonOverview;
  // usage and limits are bound to raw JSON values, so the limits here do not go through the
  // PlanLimits table.
  static const rec::Table<R> t{"AnonOverview",
                               {rec::defaulted("valid", &R::valid), rec::optional("id", &R::id, true),
                                rec::optional("createdAt", &R::createdAt, true), rec::defaulted("usage", &R::usage),
                                rec::defaulted("limits", &R::limits)}};
  return t;
}

const rec::Table<ClaimResult>& record_table(const ClaimResult*) {
  using R = ClaimResult;
  // device_id is the one member these tables declare required; a claim reply that cannot be read
  // as this record reaches the caller of claim_pairing as "bad_response".
  static const rec::Table<R> t{"ClaimResult",
                               {rec::required("device_id", &R::device_id), rec::optional("name", &R::name),
                                rec::optional("platform", &R::platform), rec::optional("identity", &R::identity),
                                rec::optional("plan", &R::plan), rec::optional("device_token", &R::device_token),
                                rec::optional("limits", &R::limits)}};
  return t;
}

const rec::Table<StatusResult>& record_table(const StatusResult*) {
  using R = StatusResult;
  static const rec::Table<R> t{"StatusResult",
                               {rec::optional("identity", &R::identity), rec::optional("plan", &R::plan),
                                rec::optional("limits", &R::limits)}};
  return t;
}

const rec::Table<HeartbeatResult>& record_table(const HeartbeatResult*) {
  using R = HeartbeatResult;
  static const rec::Table<R> t{"HeartbeatResult", {rec::optional("plan", &R::plan), rec::optional("limits", &R::limits)}};
  return t;
}

}  // namespace zephlin::cloud

// These lines stand at global scope, after the namespace has closed, hence the fully qualified
// names.
ZEPHLIN_RECORD(zephlin::cloud::PlanLimits);
ZEPHLIN_RECORD(zephlin::cloud::AnonOverview);
ZEPHLIN_RECORD(zephlin::cloud::ClaimResult);
ZEPHLIN_RECORD(zephlin::cloud::StatusResult);
ZEPHLIN_RECORD(zephlin::cloud::HeartbeatResult);

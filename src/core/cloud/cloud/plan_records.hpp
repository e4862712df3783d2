/*
 * Holds plain value structs whose fields start with a default or as an empty optional, so a value
 * the reply did not give can be told apart or has a fallback. Each struct has a record_table
 * overload that maps its fields to JSON names, and the two must change together.
 */
#pragma once
// What the account web site tells the client about a device, an anonymous identity and the plan.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json_value.hpp"
#include "util/record.hpp"

namespace zephlin::cloud {

struct PlanLimits {
  std::uint32_t devices = 2;
  std::uint32_t configTemplates = 2;
  std::uint32_t sharedVps = 2;
  std::uint32_t residentialIp = 2;
  std::uint32_t meshGroups = 2;
  std::uint32_t cloudBackups = 2;
  bool operator==(const PlanLimits&) const = default;
};

// valid starts as false, so an overview that was not filled in does not pass for a valid identity.
struct AnonOverview {
  bool valid = false;
  std::optional<std::string> id;
  std::optional<std::string> createdAt;
  util::JsonValue usage;   // kept as received
  util::JsonValue limits;  // kept as received, not a PlanLimits
};

// Only device_id is a plain string, matching its required entry in the table; the optionals keep
// an absent value distinct from an empty one.
struct ClaimResult {
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> identity;
  std::optional<std::string> plan;
  std::optional<std::string> device_token;
  std::optional<PlanLimits> limits;
};

struct StatusResult {
  std::optional<std::string> identity;
  std::optional<std::string> plan;
  std::optional<PlanLimits> limits;
};

struct HeartbeatResult {
  std::optional<std::string> plan;
  std::optional<PlanLimits> limits;
};

const util::rec::Table<PlanLimits>& record_table(const PlanLimits*);
const util::rec::Table<AnonOverview>& record_table(const AnonOverview*);
const util::rec::Table<ClaimResult>& record_table(const ClaimResult*);
const util::rec::Table<StatusResult>& record_table(const StatusResult*);
const util::rec::Table<HeartbeatResult>& record_table(const HeartbeatResult*);

}  // namespace zephlin::cloud

#pragma once
// Kernel rule-set tags back to the stored rule sets and to display names, the readable label of a
// counted rule text, and the rows of the connections view. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "util/json.hpp"

namespace zephlin::clash_api {
struct ClashConnection;
}

namespace zephlin::rules {

using RuleSetTagMap = std::map<std::string, RuleSetEntry>;
using DisplayNames = std::map<std::string, std::string>;

// Built-in sets first, then the user's own, then those a template or subscription brought; the first
// set that claims a tag keeps it.
RuleSetTagMap rule_set_tag_map(const std::vector<RuleSetEntry>& sets, const std::optional<std::string>& active_template);
// Tag → the set's name; tags of the configuration's "rule_set" list that no set claims read
// "GeoSite-…" / "GeoIP-…" when their tag says so.
DisplayNames rule_set_display_names(const std::vector<RuleSetEntry>& sets,
                                    const std::optional<std::string>& active_template,
                                    const util::Json* config_rule_sets);
// "GeoSite-x" for "geosite_x", "GeoIP-X" for "geoip_x"; nothing for other tags.
std::optional<std::string> geo_display_name(std::string_view tag);
// "默认出口" for the empty matcher, else the matcher's atoms as "key: value" (rule sets by name).
std::string hit_matcher_label(const DisplayNames& rule_set_names, std::string_view matcher);

// A row of the connections view.
struct ConnectionRow {
  std::string id;
  std::string host;
  std::string proto;
  std::string inboundType;
  std::string rule;
  std::string rulePayload;
  std::string out;
  std::string outTag;
  std::vector<std::string> chains;
  std::uint64_t upBytes = 0;
  std::uint64_t downBytes = 0;
  std::string up;
  std::string down;
  std::string ms;
  std::string process;
  std::string sourceIp;
  std::string classifier;
  std::string behavior;
  std::string strategy;
};
// One row of the connections view per connection, in input order.
std::vector<ConnectionRow> annotate_connections(const std::vector<clash_api::ClashConnection>& connections,
                                 const DisplayNames& rule_set_names, const DisplayNames& group_names);

}  // namespace zephlin::rules

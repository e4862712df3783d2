#pragma once
// The one entry of kernel configuration generation. It keeps no state and asks nothing of the outside
// world: it reads copies and facts handed in (ConfigInputs) and says what it wants done (a download) in
// its answer, so the same inputs always give the byte-identical document.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/state/settings_store/settings.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "config/kernel_tags.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::config {

// The data folder's rule-set folder as the step before generation found it, so that generation reads
// and writes no file.
struct RuleSetFolder {
  enum class State { absent, unreadable, there };
  State state = State::absent;
  // The names in it (of entries that exist, links followed).
  std::set<std::string> names;
  // The GeoSite-CN file's last change, when it is there and its time could be read.
  std::optional<std::chrono::system_clock::time_point> geosite_modified;
  // A text set ("<id>.txt") as that step left it: the file the kernel reads, in format "binary" (the
  // text file holds a compiled set) or "source" (the converted "<id>.source.json"), or, with no
  // format, the warning that says why it has none.
  struct Prepared {
    std::string format;
    std::string path;
    std::string warning;
    bool operator==(const Prepared&) const = default;
  };
  std::map<std::string, Prepared> text_sets;  // by rule-set id
};

// What the caller found out about the machine before generation.
struct MachineFacts {
  // Whether this process may open the TUN adapter and port 53 itself.
  bool elevated = false;
  // Whether the elevated kernel daemon of the data folder answers its ping; asked only when the
  // settings want privileges (wants_privilege) and the process is not elevated.
  bool daemon_answers = false;
  std::chrono::system_clock::time_point now;
  // The addresses of this machine's interfaces (IP literals); read only while LAN sharing is on, so
  // that a guest of the network is refused this machine under every address it has.
  std::vector<std::string> host_addresses;
};

// Copies of the stores; nothing in it is changed by generation.
struct ConfigInputs {
  settings_store::Settings settings;
  std::vector<ProxyNode> nodes;                      // stored order
  std::vector<Strategy> strategies;                  // stored order
  std::vector<UserRule> user_rules;                  // stored order
  std::vector<RuleSetEntry> rule_sets;               // the sorted rule-set list
  std::vector<OutboundPresetEntry> outbound_presets;
  std::vector<util::JsonValue> service_policies;     // the elements of "servicePolicies"
  std::string data_dir;                              // may be empty
  RuleSetFolder rule_set_folder;                     // of data_dir
  std::optional<TemplateRecord> active_template;
  // Written to experimental.clash_api.secret; empty writes none.
  std::string clash_api_secret;
  // The build tags of the kernel that is to run the configuration: a node needing one it lacks is left out.
  KernelTags kernel_tags;
  MachineFacts machine;
  // Only the document's route is read (the rules screens): each node's outbound is written as its tag
  // and type alone, which is all the route names of it.
  bool route_only = false;
};

// Whether the settings ask for what needs privileges (TUN, or the DNS port taken over): only then does
// the daemon's answer matter.
bool wants_privilege(const settings_store::Settings& settings);

// The GeoSite-CN file the DNS profile reads is missing or a week old: the caller fetches it in the
// background, for the next generation (this one does not wait for it).
struct GeositeDownload {
  std::string data_dir;
  std::uint16_t mixed_port = 0;
  bool operator==(const GeositeDownload&) const = default;
};

struct GeneratedConfig {
  std::string mode;   // "template", "strategy" or "node" (the direct-only fallback says "node")
  std::string label;  // "template", "strategy", the node's name, or "direct"
  util::JsonValue config;  // the whole kernel configuration, keys sorted
  // What generation left out or changed so the kernel accepts the rest, one Chinese line each.
  std::vector<std::string> warnings;
  // Set when the document would not do what the user chose (the selected node cannot be written):
  // the reason, for connect to refuse with; the document then is the direct-only fallback.
  std::optional<std::string> refusal;
  std::optional<GeositeDownload> geosite_download;
};

GeneratedConfig generate(const ConfigInputs& inputs);

}  // namespace zephlin::config

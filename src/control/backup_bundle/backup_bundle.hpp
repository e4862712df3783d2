#pragma once
// The cloud backup's one document: a copy of the nine user stores, built from the live stores and
// read back member by member (control/cloud_backup writes it onto them).
#include <optional>
#include <string>
#include <vector>

#include "core/nodes/node_store/proxy_node.hpp"
#include "core/rules/rule_store/user_rule.hpp"
#include "core/rulesets/ruleset_store/rule_set_entry.hpp"
#include "core/strategies/strategy_store/strategy.hpp"
#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "core/templates/template_store/template_record.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace zephlin {
class AppState;
}  // namespace zephlin

namespace zephlin::backup_bundle {

inline constexpr const char* kBundleKind = "zephlin-config-backup";
inline constexpr const char* kBundleApp = "zephlin-desktop";
inline constexpr const char* kNoStores = "备份包格式异常（缺少 stores）";

// {"kind", "v", "app", "createdAt", "device", "stores"}; only reads the stores.
util::Json build_bundle(AppState& state);

// What a bundle holds, every member read and checked; a member the bundle leaves out (or gives as
// another JSON type) is none and is not touched.
struct BundleContent {
  std::optional<std::vector<ProxyNode>> nodes;
  std::optional<std::vector<Strategy>> strategies;
  std::optional<std::vector<UserRule>> rules;
  std::optional<std::vector<RuleSetEntry>> rule_sets;
  std::optional<std::vector<OutboundPresetEntry>> presets;
  std::optional<std::string> default_preset_id;
  // The settings the restore may write: without "secret:" references and this installation's own
  // keys (dropped_settings names them).
  std::optional<util::Json> settings;
  std::vector<std::string> dropped_settings;
  // The members a service-readable bundle held that were not taken ("nodes", "subSources", "ruleSets").
  std::vector<std::string> dropped_members;
  std::optional<std::vector<SubSource>> sub_sources;
  std::optional<std::vector<TemplateRecord>> templates;
};

// How far a bundle is trusted. An old-format backup is sealed under a key the service knows, so the
// service could have written it: such a bundle brings no node, subscription source or rule set
// (addresses and credentials of servers) and none of the settings untrusted_setting names.
enum class Trust { own, service_readable };
// The settings a bundle the service could have written never sets: server addresses, LAN sharing,
// starting and connecting on its own, credentials.
bool untrusted_setting(const std::string& key);

// Reads every member first, so a malformed one changes no store. Errors: kNoStores, or
// "解析备份字段 <key> 失败: " and why. current: the settings the restored ones are laid over.
util::Result<BundleContent> read_bundle(const util::Json& bundle, const util::Json& current_settings,
                                        Trust trust = Trust::own);
// "节点 12，策略 8，…": the applied members in their fixed order.
std::string summary(const BundleContent& content);

}  // namespace zephlin::backup_bundle

#pragma once
// The settings as the program reads them: one record with the 56 known settings and their defaults.
// settings.json and the get_settings/update_settings answers stay one JSON object (keys the record
// does not know kept as they are); this is the typed view of it, which every reader of a known
// setting takes. The field table is in settings_record.hpp.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/state/settings_store/settings_store.hpp"
#include "core/state/strategy_mode/strategy_mode.hpp"
#include "util/json_value.hpp"

namespace zephlin::settings_store {

// "strategyMode": the text as stored (written back as it was) and what it reads as, through the one
// parser; "select" reads as a selector.
struct ModeSetting {
  std::string text;
  ModeText read{StrategyMode::other, ModeSpelling::none};
  ModeSetting() = default;
  ModeSetting(std::string mode_text);
  StrategyMode mode() const { return read.mode; }
  bool operator==(const ModeSetting& o) const { return text == o.text; }
};

// "strategyGroup" names every node by the text "all" rather than by each id: a group over a large
// subscription stays small, and nodes added later take part.
inline constexpr std::string_view kEveryNode = "all";
// "strategyGroup": node ids in order, or every node.
struct NodeGroup {
  bool every = false;
  std::vector<std::string> ids;
  NodeGroup() = default;
  NodeGroup(std::vector<std::string> node_ids) : ids(std::move(node_ids)) {}
  static NodeGroup every_node() {
    NodeGroup g;
    g.every = true;
    return g;
  }
  bool operator==(const NodeGroup&) const = default;
};

// "lastMigration": the record of the last import, which the front end shows. Every key is required
// when it is read back; one of another form reads as none.
struct MigrationReport {
  std::string at;
  std::string source;
  std::string format;
  std::uint64_t imported = 0;
  std::vector<std::string> warnings;
  std::uint64_t kept = 0;
  bool operator==(const MigrationReport&) const = default;
};

struct Settings {
  bool tun = false;
  bool systemProxy = true;
  bool strictLeakProtection = false;
  bool ipv6 = false;
  bool autoStart = false;
  bool autoConnect = false;
  bool wasConnected = false;
  bool notify = true;
  bool pacEnabled = false;
  bool lanShare = false;
  bool lanShareAuth = false;
  bool sniffEnabled = true;
  bool sniffOverride = false;
  bool excludeLanMulticast = false;
  bool dnsAuto = true;
  bool dnsFakeIp = true;
  bool dnsHijack = false;
  bool dnsPollution = false;
  bool dnsLeak = false;
  bool dnsSplit = false;
  bool dnsBlockPlain = false;
  bool coreMux = false;
  bool coreSnapshot = true;
  bool privacyCrash = false;
  bool privacyPerf = false;
  bool privacyDiag = true;
  bool privacyKey = false;
  bool strategyImportPrompt = true;
  bool templateDeletePrompt = true;
  std::uint16_t mixedPort = kDefaultMixedPort;  // 1-65535
  std::uint16_t clashPort = kDefaultClashPort;  // 1-65535
  std::uint16_t lanSharePort = kDefaultLanSharePort;  // 1-65535
  std::int64_t dnsCache = 0;  // not negative
  // Ids and the group, unset by null.
  std::optional<std::string> selectedNodeId;
  std::optional<NodeGroup> strategyGroup;
  std::optional<ModeSetting> strategyMode;
  std::optional<std::string> currentStrategyId;
  std::optional<std::string> defaultPresetId;
  std::optional<std::string> activeProfileId;
  std::string activeRegion = "auto";
  std::string language = "zh-CN";
  std::string theme = "system";
  std::string lanShareUsername = "zephlin";
  std::string lanSharePassword = "";
  std::string dnsDoh = "";
  std::string dnsCn = "";
  std::string dnsForeign = "";
  std::string dnsProfile = "overseas";
  std::string coreLogLevel = "info";
  std::string routingMode = "whitelist";
  std::string dedupeMethod = "auto";
  std::string keepPriority = "latest";
  std::vector<std::string> sniffSkipDomains;
  std::vector<std::string> excludeProcesses;
  std::vector<std::string> excludeAppPackages;
  // Each policy as stored: policies of older versions carry fields of their own, kept as they are.
  std::vector<util::JsonValue> servicePolicies;
  // Settings the program reads that have no default (not in the 56, so never written by it unless
  // set): absent, or given of another kind, reads as unset.
  std::optional<std::string> closeAction;  // "ask", "quit", "tray"
  std::optional<bool> trayFreeMemory;
  std::optional<std::string> dnsService;   // the interface whose DNS is switched
  std::optional<std::string> cloudBackupLabel;
  std::optional<std::string> webdavUrl;
  std::optional<std::string> webdavUser;
  std::optional<std::string> webdavPassword;  // from the credential store
  std::optional<std::string> cloudSyncUrl;
  std::optional<std::string> cloudSyncToken;  // from the credential store
  std::optional<std::string> migratedFrom;    // "_migratedFrom": the old layout a migration read
  std::optional<std::string> migratedAt;      // "_migratedAt": when it did
  std::optional<MigrationReport> lastMigration;
};

// A change to some settings, named by the record's members so that a misspelt setting does not
// compile; the store writes each under the key the record reads it from. A switch takes a bool and a
// number its own integer type exactly, never a conversion.
class SettingsPatch {
 public:
  template <class M, class V>
    requires(std::is_arithmetic_v<M> ? std::is_same_v<std::remove_cvref_t<V>, M> : std::constructible_from<M, V>)
  SettingsPatch& set(M Settings::*member, V&& value) {
    values_.*member = M(std::forward<V>(value));
    return mark(member);
  }

  bool empty() const { return fields_.empty(); }
  // The key settings.json keeps a member under.
  template <class M>
  static std::string_view key_of(M Settings::*member) {
    static const Settings probe{};
    return key_at(offset_in(probe, member));
  }
  // As the store's JSON patch: each member set under its key, an unset optional one as null.
  util::Json json() const;

 private:
  template <class M>
  static std::size_t offset_in(const Settings& s, M Settings::*member) {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(s.*member)) - reinterpret_cast<const char*>(&s));
  }
  template <class M>
  SettingsPatch& mark(M Settings::*member) {
    return mark_offset(offset_in(values_, member));
  }
  SettingsPatch& mark_offset(std::size_t offset);
  static std::string_view key_at(std::size_t offset);

  Settings values_;
  std::vector<std::size_t> fields_;  // indices into the field table, in the order set
};

// The typed view of a settings object: each known setting of the right kind and range as it is, any
// other (or a missing one) as its default. Never fails.
Settings typed(const AppSettings& settings);

// Why the front end may not set key to value through the settings update: a key the program does
// not know (and the settings do not hold yet), a value of the wrong kind, or a word outside the
// setting's words. Keys older or newer versions stored stay as they are; only new ones are refused.
std::optional<std::string> user_value_problem(const AppSettings& current, const std::string& key,
                                              const util::Json& value);

// Why a value of the right kind is out of the setting's range (a port outside 1-65535, a negative
// count), or nothing.
std::optional<std::string> out_of_range(const std::string& key, const util::Json& value);

}  // namespace zephlin::settings_store

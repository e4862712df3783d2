#include "core/state/settings_store/settings_record.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "core/strategies/strategy_store/strategy.hpp"
#include "util/record_define.hpp"
#include "util/validate.hpp"

namespace zephlin::settings_store {
namespace rec = util::rec;

const rec::Table<Settings>& record_table(const Settings*) {
  using S = Settings;
  static const rec::Table<S> t{"Settings",
                               {
                                   rec::defaulted("tun", &S::tun),
                                   rec::defaulted("systemProxy", &S::systemProxy),
                                   rec::defaulted("strictLeakProtection", &S::strictLeakProtection),
                                   rec::defaulted("ipv6", &S::ipv6),
                                   rec::defaulted("autoStart", &S::autoStart),
                                   rec::defaulted("autoConnect", &S::autoConnect),
                                   rec::defaulted("wasConnected", &S::wasConnected),
                                   rec::defaulted("notify", &S::notify),
                                   rec::defaulted("pacEnabled", &S::pacEnabled),
                                   rec::defaulted("lanShare", &S::lanShare),
                                   rec::defaulted("lanShareAuth", &S::lanShareAuth),
                                   rec::defaulted("sniffEnabled", &S::sniffEnabled),
                                   rec::defaulted("sniffOverride", &S::sniffOverride),
                                   rec::defaulted("excludeLanMulticast", &S::excludeLanMulticast),
                                   rec::defaulted("dnsAuto", &S::dnsAuto),
                                   rec::defaulted("dnsFakeIp", &S::dnsFakeIp),
                                   rec::defaulted("dnsHijack", &S::dnsHijack),
                                   rec::defaulted("dnsPollution", &S::dnsPollution),
                                   rec::defaulted("dnsLeak", &S::dnsLeak),
                                   rec::defaulted("dnsSplit", &S::dnsSplit),
                                   rec::defaulted("dnsBlockPlain", &S::dnsBlockPlain),
                                   rec::defaulted("coreMux", &S::coreMux),
                                   rec::defaulted("coreSnapshot", &S::coreSnapshot),
                                   rec::defaulted("privacyCrash", &S::privacyCrash),
                                   rec::defaulted("privacyPerf", &S::privacyPerf),
                                   rec::defaulted("privacyDiag", &S::privacyDiag),
                                   rec::defaulted("privacyKey", &S::privacyKey),
                                   rec::defaulted("strategyImportPrompt", &S::strategyImportPrompt),
                                   rec::defaulted("templateDeletePrompt", &S::templateDeletePrompt),
                                   rec::defaulted("mixedPort", &S::mixedPort),
                                   rec::defaulted("clashPort", &S::clashPort),
                                   rec::defaulted("lanSharePort", &S::lanSharePort),
                                   rec::defaulted("dnsCache", &S::dnsCache),
                                   rec::defaulted("selectedNodeId", &S::selectedNodeId),
                                   rec::defaulted("strategyGroup", &S::strategyGroup),
                                   rec::defaulted("strategyMode", &S::strategyMode),
                                   rec::defaulted("currentStrategyId", &S::currentStrategyId),
                                   rec::defaulted("defaultPresetId", &S::defaultPresetId),
                                   rec::defaulted("activeProfileId", &S::activeProfileId),
                                   rec::defaulted("activeRegion", &S::activeRegion),
                                   rec::defaulted("language", &S::language),
                                   rec::defaulted("theme", &S::theme),
                                   rec::defaulted("lanShareUsername", &S::lanShareUsername),
                                   rec::defaulted("lanSharePassword", &S::lanSharePassword),
                                   rec::defaulted("dnsDoh", &S::dnsDoh),
                                   rec::defaulted("dnsCn", &S::dnsCn),
                                   rec::defaulted("dnsForeign", &S::dnsForeign),
                                   rec::defaulted("dnsProfile", &S::dnsProfile),
                                   rec::defaulted("coreLogLevel", &S::coreLogLevel),
                                   rec::defaulted("routingMode", &S::routingMode),
                                   rec::defaulted("dedupeMethod", &S::dedupeMethod),
                                   rec::defaulted("keepPriority", &S::keepPriority),
                                   rec::defaulted("sniffSkipDomains", &S::sniffSkipDomains),
                                   rec::defaulted("excludeProcesses", &S::excludeProcesses),
                                   rec::defaulted("excludeAppPackages", &S::excludeAppPackages),
                                   rec::defaulted("servicePolicies", &S::servicePolicies),
                                   rec::optional("closeAction", &S::closeAction),
                                   rec::optional("trayFreeMemory", &S::trayFreeMemory),
                                   rec::optional("dnsService", &S::dnsService),
                                   rec::optional("cloudBackupLabel", &S::cloudBackupLabel),
                                   rec::optional("webdavUrl", &S::webdavUrl),
                                   rec::optional("webdavUser", &S::webdavUser),
                                   rec::optional("webdavPassword", &S::webdavPassword),
                                   rec::optional("cloudSyncUrl", &S::cloudSyncUrl),
                                   rec::optional("cloudSyncToken", &S::cloudSyncToken),
                                   rec::optional("_migratedFrom", &S::migratedFrom),
                                   rec::optional("lastMigration", &S::lastMigration),
                               }};
  return t;
}

std::optional<std::string> out_of_range(const std::string& key, const util::Json& value) {
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  if (key == "mixedPort" || key == "clashPort" || key == "lanSharePort") {
    const bool in = value.is_number_unsigned() ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535
                                               : value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535;
    if (!in) return "设置项 " + key + " 必须在 1-65535 之间";
  }
  if (key == "dnsCache" && value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return "设置项 " + key + " 过大";
  if (key == "dnsCache" && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return "设置项 " + key + " 不能为负数";
  return std::nullopt;
}

namespace {

// Keys outside the record that the program or its front end write.
constexpr std::string_view kOtherKeys[] = {"_migratedAt",          "deviceSecret",        "firstRunSeen",
                                           "updateSkipped",        "strategyImportChoice", "templateDeleteChoice"};

bool known_key(std::string_view key) {
  for (const auto& f : record_table(static_cast<const Settings*>(nullptr)).fields)
    if (f.key == key) return true;
  for (std::string_view k : kOtherKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

std::optional<std::string> user_value_problem(const AppSettings& current, const std::string& key,
                                              const util::Json& value) {
  namespace v = util::validate;
  if (auto p = v::non_empty("设置项名称", key)) return p;
  if (!known_key(key) && !(current.is_object() && current.contains(key))) return "未知的设置项: " + key;
  const bool text = value.is_string();
  const std::string_view word = text ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
  auto words = [&](std::initializer_list<std::string_view> allowed) -> std::optional<std::string> {
    if (!text) return "设置项 " + key + " 应为文本";
    return v::one_of("设置项 " + key, word, allowed);
  };
  if (key == "theme") return words({"system", "light", "dark"});
  if (key == "language") return words({"zh-CN"});
  if (key == "closeAction") return words({"ask", "tray", "quit"});
  if (key == "dnsProfile") return words({"cn", "overseas"});
  if (key == "selectedNodeId" || key == "currentStrategyId" || key == "defaultPresetId" || key == "activeProfileId") {
    if (value.is_null()) return std::nullopt;
    if (!text) return "设置项 " + key + " 应为文本或 null";
    return v::text("设置项 " + key, word, v::kIdText);
  }
  if (key == "strategyGroup") {
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) return "设置项 strategyGroup 应为节点 ID 列表或 null";
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!value[i].is_string()) return "设置项 strategyGroup[" + std::to_string(i) + "] 应为节点 ID 文本";
    return std::nullopt;
  }
  if (key == "strategyMode") {
    if (value.is_null()) return std::nullopt;
    if (!text) return "设置项 strategyMode 应为文本或 null";
    return strategy_mode_problem("设置项 strategyMode", word);
  }
  // The settings without a default take their own kind (a text, a switch).
  for (const auto& f : record_table(static_cast<const Settings*>(nullptr)).fields) {
    if (f.key != key || f.presence != rec::Presence::optional || value.is_null()) continue;
    Settings scratch;
    try {
      f.read(scratch, rec::View::of(value));
    } catch (const rec::Failure& e) {
      return "设置项 " + key + ": " + e.message;
    }
  }
  return std::nullopt;
}

util::JsonValue empty_list() {
  static const util::JsonValue list(util::Json::array());
  return list;
}

std::optional<std::string> id_of(const util::JsonValue& setting) {
  if (!setting->is_string()) return std::nullopt;
  return setting->get<std::string>();
}

std::vector<std::string> ids_of(const util::JsonValue& setting) {
  std::vector<std::string> out;
  if (setting->is_array())
    for (const auto& v : *setting)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Settings typed(const AppSettings& settings) {
  static const util::Json defaults = util::to_sorted(rec::write(Settings{}));
  util::Json known = util::Json::object();
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    const util::Json* v = nullptr;
    if (settings.is_object())
      if (auto f = settings.find(it.key()); f != settings.end()) v = &*f;
    const bool fits = v && !wrong_kind(it.key(), *v) && !out_of_range(it.key(), *v);
    known[it.key()] = fits ? *v : it.value();
  }
  auto read = rec::read_value<Settings>(known);
  Settings out = read.ok() ? std::move(read).value() : Settings{};
  // The settings without a default, each on its own: one of another kind is left unset.
  if (settings.is_object())
    for (const auto& field : record_table(static_cast<const Settings*>(nullptr)).fields) {
      if (field.presence != rec::Presence::optional) continue;
      auto f = settings.find(field.key);
      if (f == settings.end() || f->is_null()) continue;
      try {
        field.read(out, rec::View::of(*f));
      } catch (const rec::Failure&) {
      }
    }
  return out;
}

}  // namespace zephlin::settings_store

ZEPHLIN_RECORD(zephlin::settings_store::Settings);

#include "core/state/settings_store/settings_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/state/strategy_mode/strategy_mode.hpp"
#include "util/record_define.hpp"
#include "util/validate.hpp"

namespace zephlin::settings_store {
namespace rec = util::rec;

namespace {
using S = Settings;

// The field table, and beside it where each field's member sits in the record, so that a patch named
// by members finds its fields.
struct Fields {
  rec::Table<S> table{"AppSettings", {}};
  std::vector<std::size_t> offsets;

  template <class M>
  void add(rec::Field<S> f, M S::*member) {
    static const S probe{};
    table.fields.push_back(std::move(f));
    offsets.push_back(static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                               reinterpret_cast<const char*>(&probe)));
  }
};

const Fields& fields() {
  static const Fields t = [] {
    Fields f;
    auto def = [&f](std::string_view key, auto member) { f.add(rec::defaulted(key, member), member); };
    auto opt = [&f](std::string_view key, auto member) { f.add(rec::optional(key, member), member); };
    def("tun", &S::tun);
    def("systemProxy", &S::systemProxy);
    def("strictLeakProtection", &S::strictLeakProtection);
    def("ipv6", &S::ipv6);
    def("autoStart", &S::autoStart);
    def("autoConnect", &S::autoConnect);
    def("wasConnected", &S::wasConnected);
    def("notify", &S::notify);
    def("pacEnabled", &S::pacEnabled);
    def("lanShare", &S::lanShare);
    def("lanShareAuth", &S::lanShareAuth);
    def("sniffEnabled", &S::sniffEnabled);
    def("sniffOverride", &S::sniffOverride);
    def("excludeLanMulticast", &S::excludeLanMulticast);
    def("dnsAuto", &S::dnsAuto);
    def("dnsFakeIp", &S::dnsFakeIp);
    def("dnsHijack", &S::dnsHijack);
    def("dnsPollution", &S::dnsPollution);
    def("dnsLeak", &S::dnsLeak);
    def("dnsSplit", &S::dnsSplit);
    def("dnsBlockPlain", &S::dnsBlockPlain);
    def("coreMux", &S::coreMux);
    def("coreSnapshot", &S::coreSnapshot);
    def("privacyCrash", &S::privacyCrash);
    def("privacyPerf", &S::privacyPerf);
    def("privacyDiag", &S::privacyDiag);
    def("privacyKey", &S::privacyKey);
    def("strategyImportPrompt", &S::strategyImportPrompt);
    def("templateDeletePrompt", &S::templateDeletePrompt);
    def("mixedPort", &S::mixedPort);
    def("clashPort", &S::clashPort);
    def("lanSharePort", &S::lanSharePort);
    def("dnsCache", &S::dnsCache);
    def("selectedNodeId", &S::selectedNodeId);
    def("strategyGroup", &S::strategyGroup);
    def("strategyMode", &S::strategyMode);
    def("currentStrategyId", &S::currentStrategyId);
    def("defaultPresetId", &S::defaultPresetId);
    def("activeProfileId", &S::activeProfileId);
    def("activeRegion", &S::activeRegion);
    def("language", &S::language);
    def("theme", &S::theme);
    def("lanShareUsername", &S::lanShareUsername);
    def("lanSharePassword", &S::lanSharePassword);
    def("dnsDoh", &S::dnsDoh);
    def("dnsCn", &S::dnsCn);
    def("dnsForeign", &S::dnsForeign);
    def("dnsProfile", &S::dnsProfile);
    def("coreLogLevel", &S::coreLogLevel);
    def("routingMode", &S::routingMode);
    def("dedupeMethod", &S::dedupeMethod);
    def("keepPriority", &S::keepPriority);
    def("sniffSkipDomains", &S::sniffSkipDomains);
    def("excludeProcesses", &S::excludeProcesses);
    def("excludeAppPackages", &S::excludeAppPackages);
    def("servicePolicies", &S::servicePolicies);
    opt("closeAction", &S::closeAction);
    opt("trayFreeMemory", &S::trayFreeMemory);
    opt("dnsService", &S::dnsService);
    opt("cloudBackupLabel", &S::cloudBackupLabel);
    opt("webdavUrl", &S::webdavUrl);
    opt("webdavUser", &S::webdavUser);
    opt("webdavPassword", &S::webdavPassword);
    opt("cloudSyncUrl", &S::cloudSyncUrl);
    opt("cloudSyncToken", &S::cloudSyncToken);
    opt("_migratedFrom", &S::migratedFrom);
    opt("_migratedAt", &S::migratedAt);
    opt("lastMigration", &S::lastMigration);
    return f;
  }();
  return t;
}
}  // namespace

const rec::Table<Settings>& record_table(const Settings*) { return fields().table; }

SettingsPatch& SettingsPatch::set(util::JsonValue Settings::*member, std::optional<std::string> id) {
  values_.*member = id ? util::JsonValue(util::Json(std::move(*id))) : util::JsonValue();
  return mark(member);
}

namespace {
std::size_t field_at(std::size_t offset) {
  const auto& at = fields().offsets;
  for (std::size_t i = 0; i < at.size(); ++i)
    if (at[i] == offset) return i;
  // Every member of the record has its field; one without is a fault of the table.
  throw std::logic_error("settings member without a field");
}
}  // namespace

SettingsPatch& SettingsPatch::mark_offset(std::size_t offset) {
  const std::size_t i = field_at(offset);
  if (std::find(fields_.begin(), fields_.end(), i) == fields_.end()) fields_.push_back(i);
  return *this;
}

std::string_view SettingsPatch::key_at(std::size_t offset) { return fields().table.fields[field_at(offset)].key; }

util::Json SettingsPatch::json() const {
  const auto& table = fields().table;
  util::OJson o = util::OJson::object();
  for (std::size_t i : fields_) {
    const auto& f = table.fields[i];
    f.write(values_, o, f.key);
    if (!o.contains(f.key)) o[std::string(f.key)] = nullptr;
  }
  return util::to_sorted(o);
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
constexpr std::string_view kOtherKeys[] = {"deviceSecret", "firstRunSeen", "updateSkipped", "strategyImportChoice",
                                           "templateDeleteChoice"};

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
  if (key == "routingMode") return words({"whitelist", "blacklist"});
  if (key == "selectedNodeId" || key == "currentStrategyId" || key == "defaultPresetId" || key == "activeProfileId") {
    if (value.is_null()) return std::nullopt;
    if (!text) return "设置项 " + key + " 应为文本或 null";
    return v::text("设置项 " + key, word, v::kIdText);
  }
  if (key == "strategyGroup") {
    if (value.is_null() || (text && word == kEveryNode)) return std::nullopt;
    if (!value.is_array()) return "设置项 strategyGroup 应为节点 ID 列表、\"all\" 或 null";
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

bool every_node(const util::JsonValue& group) { return group->is_string() && group->get_ref<const std::string&>() == kEveryNode; }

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

/*
 * Ties each known setting's JSON key to its member in Settings, and reads, checks and patches
 * settings through that one table. typed() is the lenient way in: a value it cannot use leaves the
 * default. user_value_problem() is the strict one for changes from the front end and answers with
 * a message. SettingsPatch finds a field by its member's byte offset and writes it under the
 * table's key. The two codecs stand ahead of the table because C++ wants a specialisation declared
 * before any use that would instantiate it.
 */
#include "core/state/settings_store/settings_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/state/strategy_mode/strategy_mode.hpp"
#include "util/record_define.hpp"
#include "util/validate.hpp"

namespace zephlin::util::rec {

// "strategyMode" is a text, kept as written.
template <>
struct Codec<settings_store::ModeSetting> {
  static std::string expected() { return "a string"; }
  static std::string ts(TsTypes&) { return "string"; }
  static settings_store::ModeSetting read(const View& v) {
    if (v.kind() != View::Kind::String) fail_type(v, expected());
    // Any text is accepted, even one that is no known mode; the constructor works out what it
    // means, and the text itself is kept for writing back.
    return settings_store::ModeSetting(v.str());
  }
  static OJson write(const settings_store::ModeSetting& m) { return OJson(m.text); }
  static void write_text(const settings_store::ModeSetting& m, TextOut& p) { p.string(m.text); }
};

// "strategyGroup": a list of ids (an item of another kind is passed over, as older files may hold
// one), or "all".
template <>
struct Codec<settings_store::NodeGroup> {
  static std::string expected() { return "a sequence of ids or \"all\""; }
  static std::string ts(TsTypes&) { return "string[] | \"all\""; }
  static settings_store::NodeGroup read(const View& v) {
    if (v.kind() == View::Kind::String && v.str() == settings_store::kEveryNode)
      return settings_store::NodeGroup::every_node();
    if (v.kind() != View::Kind::Array) fail_type(v, expected());
    v.enter();
    settings_store::NodeGroup g;
    // Order is kept and only texts are taken, so ["a", 5, "b"] reads as a, b. A text other than
    // "all" was already refused above, since it is not an array.
    for (std::size_t i = 0, n = v.size(); i < n; ++i)
      if (const View item = v.item(i); item.kind() == View::Kind::String) g.ids.push_back(item.str());
    return g;
  }
  static OJson write(const settings_store::NodeGroup& g) {
    // every wins over ids: a group with both set is written as "all" and its ids are dropped.
    // write_text follows the same rule, so both forms of output agree.
    if (g.every) return OJson(std::string(settings_store::kEveryNode));
    return Codec<std::vector<std::string>>::write(g.ids);
  }
  static void write_text(const settings_store::NodeGroup& g, TextOut& p) {
    if (g.every) return p.string(settings_store::kEveryNode);
    Codec<std::vector<std::string>>::write_text(g.ids, p);
  }
};

}  // namespace zephlin::util::rec

namespace zephlin::settings_store {
namespace rec = util::rec;

// The body reads the member text, because mode_text has been moved from by then. "select" is
// caught before the parser and taken as a selector, while text still holds "select"; as equality
// compares only text, two spellings of one mode count as different settings.
ModeSetting::ModeSetting(std::string mode_text) : text(std::move(mode_text)) {
  read = text == "select" ? ModeText{StrategyMode::selector, ModeSpelling::own} : read_strategy_mode(text);
}

const rec::Table<MigrationReport>& record_table(const MigrationReport*) {
  using C = MigrationReport;
  // All six keys are required, so a report lacking one fails to read, and typed() then leaves
  // lastMigration unset while the other settings still load.
  static const rec::Table<C> t{"MigrationReport",
                               {rec::required("at", &C::at), rec::required("source", &C::source),
                                rec::required("format", &C::format), rec::required("imported", &C::imported),
                                rec::required("warnings", &C::warnings), rec::required("kept", &C::kept)}};
  return t;
}

namespace {
using S = Settings;

// The field table, and beside it where each field's member sits in the record, so that a patch named
// by members finds its fields.
struct Fields {
  // table.fields and offsets run in parallel: index i means the same setting in both. Add fields
  // through add() only, as a push to one vector alone would make patches write under the wrong
  // key.
  rec::Table<S> table{"AppSettings", {}};
  std::vector<std::size_t> offsets;

  template <class M>
  void add(rec::Field<S> f, M S::*member) {
    // The offset is measured on a real object in the same way as SettingsPatch::offset_in does it,
    // so the two numbers match for the same member.
    static const S probe{};
    table.fields.push_back(std::move(f));
    offsets.push_back(static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                               reinterpret_cast<const char*>(&probe)));
  }
};

// Built once, on first use, and constant from then on. A new member of Settings needs a line here,
// or typed() never reads it and setting it in a patch throws.
const Fields& fields() {
  static const Fields t = [] {
    Fields f;
    // The choice between def and opt matters beyond reading: typed() checks kind and range only
    // for def fields, and user_value_problem() does its trial read only for opt fields.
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
    // This member and the five after it are std::optional but registered with def, because they
    // belong to the 56 known settings and are unset by null.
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
    // The stored key has an underscore that the member lacks, so code that needs the key must take
    // it from the table and not from the member's name.
    opt("_migratedFrom", &S::migratedFrom);
    opt("_migratedAt", &S::migratedAt);
    opt("lastMigration", &S::lastMigration);
    return f;
  }();
  return t;
}
}  // namespace

const rec::Table<Settings>& record_table(const Settings*) { return fields().table; }

namespace {
// Turns a member's offset into its index in the field table. Offsets identify members uniquely, as
// two members of one object cannot share an address here.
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
  // Setting a member twice keeps one entry at its first position; the value was already
  // overwritten in values_, so the later one is written.
  if (std::find(fields_.begin(), fields_.end(), i) == fields_.end()) fields_.push_back(i);
  return *this;
}

std::string_view SettingsPatch::key_at(std::size_t offset) { return fields().table.fields[field_at(offset)].key; }

// Writes only the fields that were marked, so settings the patch does not name are absent from it
// instead of being sent as defaults.
util::Json SettingsPatch::json() const {
  const auto& table = fields().table;
  util::OJson o = util::OJson::object();
  for (std::size_t i : fields_) {
    const auto& f = table.fields[i];
    f.write(values_, o, f.key);
    // A field may write nothing when its optional member is unset. The explicit null keeps "clear
    // this setting" apart from "not in the patch": setting tun to true and selectedNodeId to
    // nothing gives {"selectedNodeId": null, "tun": true}.
    if (!o.contains(f.key)) o[std::string(f.key)] = nullptr;
  }
  return util::to_sorted(o);
}

std::optional<std::string> out_of_range(const std::string& key, const util::Json& value) {
  // Only whole numbers have a range here; a value of another kind gives no problem, so this answer
  // alone does not mean that the kind is right.
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  if (key == "mixedPort" || key == "clashPort" || key == "lanSharePort") {
    // JSON integers are held as signed or unsigned, and each is read in its own type, since a huge
    // unsigned value could turn negative as int64. 0, -1 and 65536 are refused; 1 and 65535 pass.
    const bool in = value.is_number_unsigned() ? value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535
                                               : value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535;
    if (!in) return "设置项 " + key + " 必须在 1-65535 之间";
  }
  // dnsCache is an int64 in the record, so an unsigned 9223372036854775808, one above its maximum,
  // is refused before it could wrap to a negative number.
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

// Looks in the field table first and then in kOtherKeys, so a key added to the record is known
// here without a second list to keep.
bool known_key(std::string_view key) {
  for (const auto& f : record_table(static_cast<const Settings*>(nullptr)).fields)
    if (f.key == key) return true;
  for (std::string_view k : kOtherKeys)
    if (k == key) return true;
  return false;
}

}  // namespace

// Checks run from general to specific, and the first problem found is returned: the name, whether
// the key is known, then the rules of that key. Nothing is stored or changed; no answer means that
// no rule here objects.
std::optional<std::string> user_value_problem(const AppSettings& current, const std::string& key,
                                              const util::Json& value) {
  namespace v = util::validate;
  if (auto p = v::non_empty("设置项名称", key)) return p;
  // An unknown key passes if the current settings already hold it, so a key left by another
  // version can still be updated; when current is not an object, only known keys pass.
  if (!known_key(key) && !(current.is_object() && current.contains(key))) return "未知的设置项: " + key;
  const bool text = value.is_string();
  // The view points into value and is empty for anything but a text, so each use below has to look
  // at text first to tell an empty text from another kind.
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
    // Stricter than the codec, which passes over items that are not texts: here ["a", 5] is
    // refused with a message naming strategyGroup[1], so a bad item from the front end is not lost
    // silently.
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
    // Null is accepted for these fields, as it unsets them. Fields registered with def are skipped
    // here, whatever the value.
    if (f.key != key || f.presence != rec::Presence::optional || value.is_null()) continue;
    // A trial read into a throwaway record: only whether it fails matters, so the check uses the
    // same codec that typed() will use later.
    Settings scratch;
    try {
      f.read(scratch, rec::View::of(value));
    } catch (const rec::Failure& e) {
      return "设置项 " + key + ": " + e.message;
    }
  }
  return std::nullopt;
}

namespace {
// The text lists older versions (or a hand edit) may have given an item of another kind: the texts
// are read, the rest passed over.
bool text_list(std::string_view key) {
  return key == "sniffSkipDomains" || key == "excludeProcesses" || key == "excludeAppPackages";
}
}  // namespace

// Starts from a record full of defaults and overwrites it field by field. {"tun": true,
// "mixedPort": 70000} gives tun on and mixedPort at its default, as 70000 is out of range.
// Settings that are no object at all give the plain defaults.
Settings typed(const AppSettings& settings) {
  Settings out;
  if (!settings.is_object()) return out;
  // Each setting on its own: one of the wrong kind or out of range, or that does not read as its
  // member, keeps its default (or stays unset).
  for (const auto& field : record_table(static_cast<const Settings*>(nullptr)).fields) {
    auto f = settings.find(field.key);
    if (f == settings.end()) continue;
    const std::string key(field.key);
    // An optional field is skipped only for null, leaving the codec to judge its kind; a field
    // with a default must pass the kind and range checks before it is read.
    if (field.presence == rec::Presence::optional ? f->is_null() : (wrong_kind(key, *f) || out_of_range(key, *f)))
      continue;
    try {
      // The list is filtered into a copy first, so one stray item does not cost the user the whole
      // list: ["a.com", 3, "b.com"] is read as the two texts.
      if (text_list(field.key) && f->is_array()) {
        util::Json texts = util::Json::array();
        for (const auto& e : *f)
          if (e.is_string()) texts.push_back(e);
        field.read(out, rec::View::of(texts));
      } else {
        field.read(out, rec::View::of(*f));
      }
    } catch (const rec::Failure&) {
    }
  }
  return out;
}

}  // namespace zephlin::settings_store

ZEPHLIN_RECORD(zephlin::settings_store::Settings);
ZEPHLIN_RECORD(zephlin::settings_store::MigrationReport);

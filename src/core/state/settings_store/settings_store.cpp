/*
 * Keeps the settings as one JSON object in memory behind a lock and mirrors it to a file, with
 * secrets held in a credential store and only references to them on disk. Loading fills gaps from
 * the defaults and turns references into plain values; saving does the reverse on a copy. The
 * update methods go through one locked routine that checks a patch, merges it, writes the file and
 * undoes the merge when the write fails. Replacing and resetting write first and change memory
 * afterwards. Copies handed out by the getters have unresolved references blanked.
 */
#include "core/state/settings_store/settings_store.hpp"

#include <nlohmann/json.hpp>

#include "core/state/secret_store/secret_store.hpp"
#include "core/state/settings_store/settings_record.hpp"
#include "util/json_limits.hpp"
#include "util/json_text.hpp"
#include "util/text/ascii.hpp"
#include "util/log.hpp"
#include "util/rec.hpp"
#include "util/store_file.hpp"
#include "util/validate.hpp"

namespace zephlin {
namespace settings_store {

// Only the first language counts: "zh-CN" is lowered to "zh-cn" and gives "cn", while a list of
// "en-US" then "zh-CN" stays "overseas", as does an empty list.
AppSettings default_settings(const std::vector<std::string>& ui_languages) {
  std::string dns_profile = "overseas";
  if (!ui_languages.empty()) {
    const std::string first = util::text::ascii_lowered(ui_languages.front());
    if (first.size() >= 2 && first.compare(0, 2, "zh") == 0) dns_profile = "cn";
  }
  // The record's field table holds the defaults.
  util::Json s = util::to_sorted(util::rec::write(Settings{}));
  s["dnsProfile"] = dns_profile;
  return s;
}

namespace {
// The integer test must come before the general number test, since is_number is true for integers
// too; only fractions such as 1.5 reach the fourth word.
const char* kind_word(const util::Json& v) {
  if (v.is_boolean()) return "布尔值";
  if (v.is_number_integer() || v.is_number_unsigned()) return "整数";
  if (v.is_number()) return "数字";
  if (v.is_string()) return "文本";
  if (v.is_array()) return "数组";
  if (v.is_object()) return "对象";
  return "null";
}
}  // namespace

// The key's default decides which kinds are accepted, so a key without a default takes any kind.
// The defaults are built once, without a language: that changes only the text of "dnsProfile", not
// its kind.
std::optional<std::string> wrong_kind(const std::string& key, const util::Json& value) {
  static const util::Json defaults = default_settings({});
  auto it = defaults.find(key);
  if (it == defaults.end()) return std::nullopt;
  const util::Json& d = *it;
  bool ok;
  // A null default says nothing about the kind wanted, so null, text and arrays all pass. The
  // integer case below accepts signed and unsigned alike because the JSON library keeps them as
  // two types, and comparing type() would refuse one of them.
  if (d.is_null()) ok = value.is_null() || value.is_string() || value.is_array();  // ids and id lists, unset by null
  else if (d.is_boolean()) ok = value.is_boolean();
  else if (d.is_number_integer() || d.is_number_unsigned()) ok = value.is_number_integer() || value.is_number_unsigned();
  else if (d.is_string()) ok = value.is_string();
  else if (d.is_array()) ok = value.is_array();
  else ok = value.type() == d.type();
  if (ok) return std::nullopt;
  return "设置项 " + key + " 应为" + kind_word(d) + "，收到的是" + kind_word(value);
}

}  // namespace settings_store

namespace {
using util::Json;

// A secret whose entry could not be read stays a reference in memory (so it is written back as it
// was) but is never handed out as the value.
// The only reference a setting holds is to its own entry: any other text starting with "secret:" (from
// the page, an import, a backup) is its value, kept as written and never looked up.
std::string own_ref(std::string_view key) { return secret_store::make_ref("settings:" + std::string(key)); }
// The 9 is the length of "settings:". Comparing lengths first avoids building the reference for
// most values. For "webdavPassword" the length must be the prefix plus 9 plus 14 before the texts
// are compared.
bool is_own_ref(std::string_view key, const std::string& value) {
  return value.size() == secret_store::kRefPrefix.size() + 9 + key.size() && value == own_ref(key);
}

// Takes its argument by value and edits that copy, so the reference stays in the stored settings
// and the next save can still write it back.
Json without_references(Json s) {
  if (!s.is_object()) return s;
  for (const auto& key : settings_store::SECRET_KEYS) {
    auto f = s.find(key);
    if (f != s.end() && f->is_string() && is_own_ref(key, f->get_ref<const std::string&>())) *f = "";
  }
  return s;
}

// The order matters: refused values are found and the file copied aside, defaults replace them and
// fill missing keys, and secrets are resolved last. Keys without a default are kept as the file
// has them.
Json load_settings(const std::filesystem::path& path, const Json& defaults, platform::SecretBackend& secrets,
                   util::Logger& log) {
  auto parsed = util::store_file::load<Json>(
      path,
      [](std::string_view text) -> util::Result<Json> {
        auto doc = util::jsontext::parse(text);
        if (!doc.ok()) return util::err(doc.error());
        Json root = util::jsontext::to_json(doc->root);
        // Text that parses but is not an object, such as [1, 2], is turned into an error here, so
        // the code below can rely on having an object.
        if (!root.is_object()) return util::err("not a JSON object");
        return root;
      },
      log);
  if (!parsed) return defaults;
  Json s = std::move(*parsed);
  // A known setting of the wrong kind or out of its range (a hand-edited port 70000) would reach
  // every reader as it is: its default stands in, and the file as it was is kept beside it so the
  // next save loses nothing.
  auto refusal = [](const std::string& key, const Json& value) {
    if (auto why = settings_store::wrong_kind(key, value)) return why;
    return settings_store::out_of_range(key, value);
  };
  std::vector<std::string> refused;
  for (auto it = s.begin(); it != s.end(); ++it)
    if (auto why = refusal(it.key(), it.value())) refused.push_back(*why);
  if (!refused.empty()) {
    std::string why = "settings of the wrong kind or out of range are replaced by their defaults:";
    for (const auto& r : refused) why += " " + r;
    util::store_file::copy_aside(path, why, log);
    // Walks the defaults rather than the file, because only a key with a default has something to
    // be replaced by.
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
      if (s.contains(it.key()) && refusal(it.key(), s[it.key()])) s[it.key()] = it.value();
  }
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!s.contains(it.key())) s[it.key()] = it.value();
  for (const auto& key : settings_store::SECRET_KEYS) {
    auto f = s.find(key);
    if (f == s.end() || !f->is_string()) continue;
    const std::string& v = f->get_ref<const std::string&>();
    // A secret typed into the file in the clear is not a reference and is used as it stands; the
    // next save moves it to the credential store.
    if (!is_own_ref(key, v)) continue;
    // When the entry cannot be read the reference is left in place, which write_file recognises
    // and writes back unchanged.
    if (auto plain = secret_store::resolve_ref(secrets, v)) *f = *plain;
  }
  return s;
}
}  // namespace

// The pointer has been moved into secrets_ by the time the body runs, so loading goes through the
// member, which must not be null. An empty languages function is allowed and counts as no
// preferred language.
SettingsStore::SettingsStore(const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                             Languages languages, util::Logger& log)
    : path_(data_dir / "settings.json"), secrets_(std::move(secrets)), languages_(std::move(languages)), log_(&log) {
  Json defaults = settings_store::default_settings(languages_ ? languages_() : std::vector<std::string>{});
  settings_ = std::make_unique<util::Guarded<std::unique_ptr<Json>>>(
      "settings", std::make_unique<Json>(load_settings(path_, defaults, *secrets_, log)));
}

// The copy is made while the lock is held, so the caller gets one consistent state that later
// updates do not touch.
AppSettings SettingsStore::get() {
  auto l = settings_->lock();
  return without_references(**l);
}

namespace {
// Answers 0 for anything that is not a non-negative integer: a missing key, a text, a fraction,
// -1. Unsigned values are read first and at full width, so a huge number is not narrowed into a
// valid port.
std::uint64_t port_of(const Json& settings, const char* key) {
  if (!settings.is_object()) return 0;
  auto it = settings.find(key);
  if (it == settings.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}
}  // namespace

std::optional<std::string> settings_store::check_ports(const AppSettings& settings) {
  // Named as the settings and network screens show them.
  const std::pair<const char*, const char*> keys[] = {
      {"mixedPort", "混合端口"}, {"clashPort", "Clash API 端口"}, {"lanSharePort", "局域网代理端口"}};
  // Since port_of gives 0 for unusable values, this single range test also refuses missing and
  // mistyped ports. The comparisons below then work on three real ports: 7890, 9090 and 7891 pass,
  // 7890 twice does not.
  for (const auto& [k, shown] : keys) {
    std::uint64_t p = port_of(settings, k);
    if (p < 1 || p > 65535) return std::string(shown) + "必须在 1-65535 之间";
  }
  std::uint64_t mixed = port_of(settings, "mixedPort"), clash = port_of(settings, "clashPort"),
                lan = port_of(settings, "lanSharePort");
  if (mixed == clash) return std::string("混合端口与 Clash API 端口不能相同");
  if (mixed == lan) return std::string("混合端口与局域网代理端口不能相同（本机代理与局域网代理需使用不同端口）");
  if (clash == lan) return std::string("Clash API 端口与局域网代理端口不能相同");
  return std::nullopt;
}

std::uint16_t settings_store::port(const AppSettings& settings, Port which) {
  const Settings t = typed(settings);
  return which == Port::mixed ? t.mixedPort : which == Port::clash ? t.clashPort : t.lanSharePort;
}

std::optional<std::string> SettingsStore::selected_node_id() {
  auto l = settings_->lock();
  const util::Json& s = **l;
  if (!s.is_object()) return std::nullopt;
  auto it = s.find("selectedNodeId");
  // The kind is tested before get_ref, which throws when the value is not a string.
  if (it == s.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

settings_store::Settings SettingsStore::typed() {
  settings_store::Settings t;
  {
    auto l = settings_->lock();
    t = settings_store::typed(**l);
  }
  // As get(): a secret whose entry could not be read is "" (its reference is never a value).
  if (is_own_ref("lanSharePassword", t.lanSharePassword)) t.lanSharePassword.clear();
  if (t.webdavPassword && is_own_ref("webdavPassword", *t.webdavPassword)) t.webdavPassword->clear();
  if (t.cloudSyncToken && is_own_ref("cloudSyncToken", *t.cloudSyncToken)) t.cloudSyncToken->clear();
  return t;
}

// The checks run from cheap to costly, and the first failure is the answer. Kinds are left to
// wrong_kind, which callers run as well.
std::optional<std::string> settings_store::refuse_value(const std::string& key, const Json& value) {
  namespace v = util::validate;
  if (auto p = v::non_empty("设置项名称", key)) return p;
  // In JavaScript these names reach an object's prototype machinery instead of being ordinary
  // keys.
  if (key == "__proto__" || key == "constructor" || key == "prototype") return "设置项名称 " + key + " 不可用";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto p = v::text("设置项 " + key, text, v::kDocumentText, true)) return p;
    if (key == "coreLogLevel")
      if (auto p = v::one_of("coreLogLevel", text, {"trace", "debug", "info", "warn", "error", "fatal", "panic"}))
        return p;
  }
  // Only keys whose default is a number refuse negatives: -1 for "mixedPort" is refused, while -1
  // under an unknown key passes.
  if (value.is_number_integer() && value.get<std::int64_t>() < 0) {
    static const Json defaults = default_settings({});
    auto d = defaults.find(key);
    if (d != defaults.end() && d->is_number()) return "设置项 " + key + " 不能为负数";
  }
  if (!util::fits_at(value, kValueLevels))
    return "setting `" + key + "`: " + std::string(util::kTooDeep) + " (a setting's arrays and objects nest at most " +
           std::to_string(util::kMaxNesting - kValueLevels) + " levels)";
  // Depth is known to be small here, so the compact text is safe to make; it is what the value
  // costs in settings.json and again in every snapshot.
  const std::size_t size = util::dump_compact(value).size();
  if (size > kValueMaxBytes)
    return "setting `" + key + "`: the value takes " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kValueMaxBytes >> 20) + " MiB a setting may hold";
  return std::nullopt;
}

util::Result<AppSettings> SettingsStore::update(const settings_store::SettingsPatch& patch, util::store_file::Batch* change) {
  const Json json = patch.json();
  return update_locked([&](const AppSettings&) { return json; }, false, change);
}

util::Result<AppSettings> SettingsStore::update_with(
    const std::function<settings_store::SettingsPatch(const settings_store::Settings&)>& make_patch,
    util::store_file::Batch* change) {
  return update_locked([&](const AppSettings& cur) { return make_patch(settings_store::typed(cur)).json(); }, false,
                       change);
}

util::Result<AppSettings> SettingsStore::update_json(const Json& patch, util::store_file::Batch* change) {
  return update_locked([&](const AppSettings&) { return patch; }, false, change);
}

util::Result<AppSettings> SettingsStore::update_json_checking_ports(const Json& patch, util::store_file::Batch* change) {
  return update_locked([&](const AppSettings&) { return patch; }, true, change);
}

util::Result<AppSettings> SettingsStore::update_json_checking_ports_with(
    const std::function<Json(const AppSettings&)>& make_patch, util::store_file::Batch* change) {
  return update_locked(make_patch, true, change);
}

// Holds the lock from making the patch to the end of the write, so no other change can slip
// between the check, the merge and the file. A patch that is not an object changes nothing, though
// the current settings are still written.
util::Result<AppSettings> SettingsStore::update_locked(const std::function<Json(const AppSettings&)>& make_patch,
                                                       bool check_ports, util::store_file::Batch* change) {
  Json result;
  {
    auto l = settings_->lock();
    Json& cur = **l;
    const Json patch = make_patch(cur);
    if (check_ports) {
      // Ports are judged on the merged result, not on the patch alone. With "mixedPort" at 7890, a
      // patch setting only "clashPort" to 7890 is refused, while one patch that swaps the two
      // ports passes. A non-object patch has no ports and so fails.
      Json scratch = cur;
      if (scratch.is_object() && patch.is_object()) {
        for (auto it = patch.begin(); it != patch.end(); ++it) scratch[it.key()] = it.value();
      } else {
        scratch = patch;
      }
      if (auto bad = settings_store::check_ports(scratch)) return util::err(*bad);
    }
    // The whole patch is refused for one bad value: nothing is merged or written.
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it)
        if (auto bad = settings_store::refuse_value(it.key(), it.value())) return util::err(*bad);
      // This is a second pass, so a value refused by refuse_value anywhere in the patch is
      // reported ahead of a wrong kind.
      for (auto it = patch.begin(); it != patch.end(); ++it)
        if (auto bad = settings_store::wrong_kind(it.key(), it.value())) return util::err(*bad);
    }
    Json before = cur;
    if (cur.is_object() && patch.is_object()) {
      // Each value replaces the old one entirely: nested objects are not merged, and a null is
      // stored as null, not taken as a removal.
      for (auto it = patch.begin(); it != patch.end(); ++it) cur[it.key()] = it.value();
    }
    // What the file does not hold is not kept either.
    if (auto s = write_file(cur, change); !s.ok()) {
      cur = std::move(before);
      return util::err(s.error());
    }
    result = cur;
  }
  return without_references(std::move(result));
}

util::Status SettingsStore::save(util::store_file::Batch* change) {
  auto l = settings_->lock();
  return write_file(**l, change);
}

// The file and the credential store are read before the lock is taken, so readers wait only for
// the pointer to be swapped. Whatever memory held that the file does not is dropped.
void SettingsStore::reload() {
  Json defaults = settings_store::default_settings(languages_ ? languages_() : std::vector<std::string>{});
  auto loaded = std::make_unique<Json>(load_settings(path_, defaults, *secrets_, *log_));
  *settings_->lock() = std::move(loaded);
}

// Works on a copy, so memory keeps the plain secrets while the file gets references. Entries are
// set before the file is written, so a new reference does not reach the disk ahead of its entry.
util::Status SettingsStore::write_file(const Json& settings, util::store_file::Batch* change) {
  Json copy = settings;
  if (copy.is_object()) {
    for (const auto& key : settings_store::SECRET_KEYS) {
      auto f = copy.find(key);
      if (f == copy.end() || !f->is_string()) continue;
      const std::string v = f->get<std::string>();
      // An empty secret is written as "" without an entry. A reference already in place must be
      // skipped, since storing it would overwrite the real secret with the reference's own text.
      if (v.empty() || is_own_ref(key, v)) continue;
      // Never in the clear: a secret the credential store refuses stops the save.
      const std::string account = "settings:" + key;
      if (auto st = secret_store::set_entry(*secrets_, account, v); !st.ok()) return st;
      *f = secret_store::make_ref(account);
    }
  }
  return util::store_file::write(path_, util::dump_pretty(copy), change);
}

util::Result<AppSettings> SettingsStore::replace_keeping_secrets(const AppSettings& copy, util::store_file::Batch* change) {
  if (!copy.is_object()) return util::err("设置副本不是对象");
  Json result;
  {
    auto l = settings_->lock();
    Json& cur = **l;
    Json next = copy;
    // The copy's secrets are erased before the current ones are put in, so a secret key the
    // current settings lack ends up absent instead of coming from the copy.
    for (const auto& key : settings_store::SECRET_KEYS) {
      next.erase(key);
      if (cur.is_object())
        if (auto f = cur.find(key); f != cur.end()) next[key] = *f;
    }
    for (auto it = next.begin(); it != next.end(); ++it) {
      if (auto bad = settings_store::refuse_value(it.key(), it.value())) return util::err(*bad);
      if (auto bad = settings_store::wrong_kind(it.key(), it.value())) return util::err(*bad);
    }
    if (auto bad = settings_store::check_ports(next)) return util::err(*bad);
    // Memory is changed only after the write succeeds, so unlike update_locked there is nothing to
    // roll back.
    if (auto s = write_file(next, change); !s.ok()) return util::err(s.error());
    cur = std::move(next);
    result = cur;
  }
  return without_references(std::move(result));
}

util::Result<AppSettings> SettingsStore::reset_to_defaults(util::store_file::Batch* change) {
  Json fresh = settings_store::default_settings(languages_ ? languages_() : std::vector<std::string>{});
  {
    auto l = settings_->lock();
    const Json& cur = **l;
    if (cur.is_object()) {
      // These two keys are carried over when present; everything else returns to its default.
      for (const char* k : {"_migratedFrom", "_migratedAt"}) {
        auto f = cur.find(k);
        if (f != cur.end()) fresh[k] = *f;
      }
    }
  }
  {
    auto l = settings_->lock();
    if (auto s = write_file(fresh, change); !s.ok()) return util::err(s.error());
    **l = fresh;
  }
  return fresh;
}

}  // namespace zephlin

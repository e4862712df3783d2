/*
 * Keeps all settings as one JSON object in memory, behind a lock, and mirrors it to settings.json.
 * Loading fills absent keys from the defaults and turns secret references into plain values;
 * saving works on a copy and turns them back into references. Updates and resets change the memory
 * first, release the lock and then call save, which takes it again. An error from the write
 * therefore reaches the caller when the new values are already in memory.
 */
#include "core/settings_store/settings_store.hpp"

#include <nlohmann/json.hpp>

#include "core/secret_store/secret_store.hpp"
#include "util/json_limits.hpp"
#include "util/json_text.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"

namespace zephlin {
namespace settings_store {

AppSettings default_settings(const std::vector<std::string>& ui_languages) {
  std::string dns_profile = "overseas";
  if (!ui_languages.empty()) {
    std::string first = ui_languages.front();
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the first language counts, and only its first two letters: "zh-Hans" gives "cn", while
    // "en-US" followed by "zh-CN" stays "overseas".
    if (first.size() >= 2 && first.compare(0, 2, "zh") == 0) dns_profile = "cn";
  }
  // This object is also the list of keys that load_settings fills in, so a key added here appears
  // for existing settings files at their next load. Null marks a setting that exists but has no
  // choice yet.
  util::Json s = util::Json::object();
  s["tun"] = false;
  s["systemProxy"] = true;
  s["mixedPort"] = 7890;
  s["clashPort"] = 9090;
  s["selectedNodeId"] = nullptr;
  s["strategyGroup"] = nullptr;
  s["strategyMode"] = nullptr;
  s["currentStrategyId"] = nullptr;
  s["defaultPresetId"] = nullptr;
  s["strictLeakProtection"] = false;
  s["ipv6"] = false;
  s["activeProfileId"] = nullptr;
  s["activeRegion"] = "auto";
  s["autoStart"] = false;
  s["autoConnect"] = false;
  s["wasConnected"] = false;
  s["language"] = "zh-CN";
  s["theme"] = "system";
  s["notify"] = true;
  s["pacEnabled"] = false;
  s["lanShare"] = false;
  s["lanSharePort"] = 7891;
  s["lanShareAuth"] = false;
  s["lanShareUsername"] = "zephlin";
  s["lanSharePassword"] = "";
  s["sniffEnabled"] = true;
  s["sniffOverride"] = false;
  s["sniffSkipDomains"] = util::Json::array();
  s["excludeProcesses"] = util::Json::array();
  s["excludeAppPackages"] = util::Json::array();
  s["excludeLanMulticast"] = false;
  s["dnsAuto"] = true;
  s["dnsDoh"] = "";
  s["dnsFakeIp"] = true;
  s["dnsHijack"] = false;
  s["dnsCache"] = 0;
  s["dnsPollution"] = false;
  s["dnsLeak"] = false;
  s["dnsSplit"] = false;
  s["dnsCn"] = "";
  s["dnsForeign"] = "";
  s["dnsProfile"] = dns_profile;
  s["dnsBlockPlain"] = false;
  s["coreMux"] = false;
  s["coreLogLevel"] = "info";
  s["coreSnapshot"] = true;
  s["privacyCrash"] = false;
  s["privacyPerf"] = false;
  s["privacyDiag"] = true;
  s["privacyKey"] = false;
  s["routingMode"] = "whitelist";
  s["strategyImportPrompt"] = true;
  s["templateDeletePrompt"] = true;
  s["dedupeMethod"] = "auto";
  s["keepPriority"] = "latest";
  s["servicePolicies"] = util::Json::array();
  return s;
}

}  // namespace settings_store

namespace {
using util::Json;

Json load_settings(const std::filesystem::path& path, const Json& defaults, platform::SecretBackend& secrets,
                   util::Logger& log) {
  auto parsed = util::store_file::load<Json>(
      path,
      [](std::string_view text) -> util::Result<Json> {
        auto doc = util::jsontext::parse(text);
        if (!doc.ok()) return util::err(doc.error());
        return util::jsontext::to_json(doc->root);
      },
      log);
  // Without a loaded document the defaults are used whole.
  if (!parsed) return defaults;
  Json s = std::move(*parsed);
  // A document that is not an object is passed through unchanged, since string keys cannot be set
  // on it. update_with merges nothing into it either.
  if (!s.is_object()) return s;
  // Only absent keys are filled. A stored null stays null, and keys unknown to the defaults are
  // kept.
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    if (!s.contains(it.key())) s[it.key()] = it.value();
  for (const auto& key : settings_store::SECRET_KEYS) {
    auto f = s.find(key);
    if (f == s.end() || !f->is_string()) continue;
    const std::string& v = f->get_ref<const std::string&>();
    if (!secret_store::is_ref(v)) continue;
    // A reference that cannot be resolved stays in place. save recognises it and writes it back as
    // it is, so the link to the stored secret is not lost.
    if (auto plain = secret_store::resolve_ref(secrets, v)) *f = *plain;
  }
  return s;
}
}  // namespace

SettingsStore::SettingsStore(const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                             Languages languages, util::Logger& log)
    : path_(data_dir / "settings.json"), secrets_(std::move(secrets)), languages_(std::move(languages)) {
  // languages_ may be an empty function, which counts as no languages. secrets_ is dereferenced
  // below and must not be null.
  Json defaults = settings_store::default_settings(languages_ ? languages_() : std::vector<std::string>{});
  settings_ = std::make_unique<util::Guarded<std::unique_ptr<Json>>>(
      "settings", std::make_unique<Json>(load_settings(path_, defaults, *secrets_, log)));
}

// Hands out a copy made under the lock, so later updates do not change what the caller holds.
AppSettings SettingsStore::get() {
  auto l = settings_->lock();
  return **l;
}

std::optional<std::string> settings_store::refuse_value(const std::string& key, const Json& value) {
  // The value sits kValueLevels deep in the documents that contain it, so only the remaining
  // levels are open to it.
  if (!util::fits_at(value, kValueLevels))
    return "setting `" + key + "`: " + std::string(util::kTooDeep) + " (a setting's arrays and objects nest at most " +
           std::to_string(util::kMaxNesting - kValueLevels) + " levels)";
  // Depth is known to be small here, so the compact text is safe to make; it is what the value
  // costs in settings.json and again in every snapshot.
  const std::size_t size = util::dump_compact(value).size();
  // A value of exactly kValueMaxBytes still passes. The shift by 20 turns bytes into MiB for the
  // message.
  if (size > kValueMaxBytes)
    return "setting `" + key + "`: the value takes " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kValueMaxBytes >> 20) + " MiB a setting may hold";
  return std::nullopt;
}

util::Result<AppSettings> SettingsStore::update(const Json& patch) {
  return update_with([&](const AppSettings&) { return patch; });
}

// make_patch runs while the settings are locked, so no other update can slip between its reading
// and the merge. It should work from its argument and not call back into this store.
util::Result<AppSettings> SettingsStore::update_with(const std::function<Json(const AppSettings&)>& make_patch) {
  Json result;
  {
    auto l = settings_->lock();
    Json& cur = **l;
    const Json patch = make_patch(cur);
    // The whole patch is refused for one bad value: nothing is merged or written.
    if (patch.is_object()) {
      for (auto it = patch.begin(); it != patch.end(); ++it)
        if (auto bad = settings_store::refuse_value(it.key(), it.value())) return util::err(*bad);
    }
    if (cur.is_object() && patch.is_object()) {
      // The merge is shallow: a patch with "sniffSkipDomains" replaces the whole array, and a null
      // value is stored as null instead of removing the key.
      for (auto it = patch.begin(); it != patch.end(); ++it) cur[it.key()] = it.value();
    }
    // Copied under the same lock, so the caller gets the state right after its own merge even if
    // another update follows before the save.
    result = cur;
  }
  if (auto s = save(); !s.ok()) return util::err(s.error());
  return result;
}

// The lock is held through the write, so concurrent saves reach the file one after another, each
// with the state current at its turn.
util::Status SettingsStore::save() {
  auto l = settings_->lock();
  // References are put into this copy only; the settings in memory keep the plain values.
  Json copy = **l;
  if (copy.is_object()) {
    for (const auto& key : settings_store::SECRET_KEYS) {
      auto f = copy.find(key);
      if (f == copy.end() || !f->is_string()) continue;
      const std::string v = f->get<std::string>();
      // Empty text has nothing to hide, and a reference must not be stored as if it were the
      // secret itself.
      if (v.empty() || secret_store::is_ref(v)) continue;
      if (auto stored = secret_store::store_ref(*secrets_, "settings:" + key, v)) *f = *stored;
    }
  }
  return util::store_file::write(path_, util::dump_pretty(copy));
}

util::Result<AppSettings> SettingsStore::reset_to_defaults() {
  Json fresh = settings_store::default_settings(languages_ ? languages_() : std::vector<std::string>{});
  {
    auto l = settings_->lock();
    const Json& cur = **l;
    if (cur.is_object()) {
      // The migration marks are not settings and are carried over, so a reset does not erase them.
      for (const char* k : {"_migratedFrom", "_migratedAt"}) {
        auto f = cur.find(k);
        if (f != cur.end()) fresh[k] = *f;
      }
    }
  }
  {
    auto l = settings_->lock();
    **l = fresh;
  }
  if (auto s = save(); !s.ok()) return util::err(s.error());
  return fresh;
}

}  // namespace zephlin

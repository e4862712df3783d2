#pragma once
// The settings object: one JSON object (keys sorted) in settings.json, the program's only configuration.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/guarded.hpp"
#include "util/json.hpp"
#include "util/json_value.hpp"
#include "util/result.hpp"

namespace zephlin::platform {
class SecretBackend;
}
namespace zephlin::util {
class Logger;
}

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {

using AppSettings = util::Json;

namespace settings_store {
struct Settings;
class SettingsPatch;
// Keys whose values live in the credential store under "settings:<key>".
inline const std::vector<std::string> SECRET_KEYS = {"deviceSecret", "lanSharePassword", "webdavPassword", "cloudSyncToken"};
// A setting sits one level down in settings.json and three in snapshots.json (the list, a snapshot,
// its settings), so it nests at most three levels less than the readers take.
inline constexpr int kValueLevels = 3;
inline constexpr std::size_t kValueMaxBytes = std::size_t{1} << 20;
// Why a value cannot be stored under key (too deep, or larger than kValueMaxBytes as compact JSON).
std::optional<std::string> refuse_value(const std::string& key, const util::Json& value);
// The 56 defaults (the settings record's); "dnsProfile" follows the first preferred user-interface
// language.
AppSettings default_settings(const std::vector<std::string>& ui_languages);
// Why value cannot be stored under key, judged by the kind of the key's default; or nothing.
std::optional<std::string> wrong_kind(const std::string& key, const util::Json& value);
// Why settings cannot stand: "mixedPort", "clashPort" and "lanSharePort" each in 1-65535 and all
// three different.
std::optional<std::string> check_ports(const AppSettings& settings);

// The three port settings and their defaults.
enum class Port { mixed, clash, lan_share };
inline constexpr std::uint16_t kDefaultMixedPort = 7890;
inline constexpr std::uint16_t kDefaultClashPort = 9090;
inline constexpr std::uint16_t kDefaultLanSharePort = 7891;
// A port setting as the typed settings read it, for the kernel's inbounds, the system proxy,
// downloads through the kernel and the kernel's API alike: the value when it is an integer in
// 1-65535, otherwise the key's default (a hand-edited 70000 is 7890 everywhere).
std::uint16_t port(const AppSettings& settings, Port which);
}  // namespace settings_store

class SettingsStore {
 public:
  using Languages = std::function<std::vector<std::string>()>;

  // Loads settings.json from data_dir; never fails. A file that exists but cannot be read or parsed,
  // or that is not a JSON object, is moved aside and the defaults are used. A known setting of the
  // wrong kind or out of its range is replaced by its default, with a warning and a copy of the
  // file kept aside.
  SettingsStore(const std::filesystem::path& data_dir, std::shared_ptr<platform::SecretBackend> secrets,
                Languages languages, util::Logger& log);

  // The settings; a secret whose entry could not be read is given as "" (never its reference).
  AppSettings get();
  // The same as the typed record (settings.hpp): what every reader of a known setting takes. A
  // secret whose entry could not be read is "" here too.
  settings_store::Settings typed();
  // The "selectedNodeId" setting when it is a text that is not empty; read without copying the rest.
  std::optional<std::string> selected_node_id();
  // Sets the settings a patch names, saves, and returns the merged settings. A secret that the
  // credential store refuses fails the update and nothing is written.
  util::Result<AppSettings> update(const settings_store::SettingsPatch& patch, util::store_file::Batch* change = nullptr);
  // The same, with the patch made from the current settings under the store's lock, so a change
  // made by another thread in between cannot be lost.
  util::Result<AppSettings> update_with(
      const std::function<settings_store::SettingsPatch(const settings_store::Settings&)>& make_patch,
      util::store_file::Batch* change = nullptr);
  // A patch that comes as data (the page's, a backup's, an old layout's): merges each key of an
  // object patch whole, saves, and returns the merged settings. A patch with a value refuse_value
  // refuses, or whose kind differs from its default's (a text for a switch, a fraction for a port;
  // keys without a default take any kind), is refused whole: nothing is merged or written.
  util::Result<AppSettings> update_json(const util::Json& patch, util::store_file::Batch* change = nullptr);
  // update_json, refused first when the settings it would give fail check_ports; the check and the
  // merge happen under one hold of the lock.
  util::Result<AppSettings> update_json_checking_ports(const util::Json& patch, util::store_file::Batch* change = nullptr);
  // The same with the patch made from the settings as they stand, under the same lock.
  util::Result<AppSettings> update_json_checking_ports_with(
      const std::function<util::Json(const AppSettings&)>& make_patch, util::store_file::Batch* change = nullptr);
  // Every change is written at once (as part of `change` when handed one); one whose write fails
  // leaves the settings as they were before it and answers why.
  util::Status save(util::store_file::Batch* change = nullptr);
  // Reads settings.json again: for a change across stores whose files did not take their place.
  void reload();
  util::Result<AppSettings> reset_to_defaults(util::store_file::Batch* change = nullptr);
  // Puts a whole copy back (a snapshot's): keys the copy lacks go, the secret settings keep their
  // current values whatever the copy holds for them. Checked as update_checking_ports checks a
  // patch; refused whole, nothing written, when a value fails.
  util::Result<AppSettings> replace_keeping_secrets(const AppSettings& copy, util::store_file::Batch* change = nullptr);

  const std::filesystem::path& path() const { return path_; }

 private:
  util::Result<AppSettings> update_locked(const std::function<util::Json(const AppSettings&)>& make_patch,
                                          bool check_ports, util::store_file::Batch* change);
  // Writes the settings given, their secrets moved to the credential store first.
  util::Status write_file(const util::Json& settings, util::store_file::Batch* change);

  std::filesystem::path path_;
  std::shared_ptr<platform::SecretBackend> secrets_;
  Languages languages_;
  util::Logger* log_;
  // Boxed so the header needs only the JSON forward declarations.
  std::unique_ptr<util::Guarded<std::unique_ptr<util::Json>>> settings_;
};

}  // namespace zephlin

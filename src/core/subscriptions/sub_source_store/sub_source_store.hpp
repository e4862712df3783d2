#pragma once
// The subscription sources of the application, by id, in subscription_sources.json.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/subscriptions/sub_source_store/sub_source.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace zephlin::util {
class Logger;
class Clock;
}  // namespace zephlin::util
namespace zephlin::platform {
class SecretBackend;
}

namespace zephlin::util::store_file {
class Batch;
}

namespace zephlin {

class SubSourceStore {
 public:
  // Reads `file` unless it is empty (a store without a file never writes). Never fails: a missing
  // file gives an empty store; one that cannot be read is moved aside and the store starts empty.
  // With `secrets`, each source's url (its token, as a rule) lives in the credential store under
  // "subsource:<id>:url" and the file holds its reference; without, the file holds the url.
  SubSourceStore(std::filesystem::path file, const util::Clock& clock, util::Logger& log,
                 std::shared_ptr<platform::SecretBackend> secrets = nullptr);
  SubSourceStore(const SubSourceStore&) = delete;
  SubSourceStore& operator=(const SubSourceStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Writes the whole map; the changing operations save themselves (as part of `change` when handed
  // one), and one whose save fails leaves the store as the file holds it (read again; within a
  // change, as the change holds it) and logs why.
  util::Status save(util::store_file::Batch* change = nullptr);

  // Sorted by name, byte order, stable.
  std::vector<SubSource> list_sources();
  std::optional<SubSource> get_source(const std::string& id);
  // The first source whose url is exactly that text.
  std::optional<SubSource> find_by_url(std::string_view url);
  // Stores the source under its id, replacing whatever was there whole; gives it back.
  SubSource upsert_source(SubSource source, util::store_file::Batch* change = nullptr);
  // Stores what build makes of the source now stored under id (null when there is none), in one
  // locked step, so edits made while the caller worked are seen; gives the stored record.
  SubSource upsert_from(const std::string& id, const std::function<SubSource(const SubSource* current)>& build,
                        util::store_file::Batch* change = nullptr);
  // Changes the stored source with that id in one locked step and saves; none, storing nothing,
  // when no source has it (a source removed meanwhile is not brought back).
  std::optional<SubSource> update_existing(const std::string& id, const std::function<void(SubSource&)>& edit,
                                           util::store_file::Batch* change = nullptr);
  // Sets lastStatus and lastUpdate (now); false, without saving, when no source has the id.
  bool set_status(const std::string& id, const std::string& status, util::store_file::Batch* change = nullptr);
  bool remove_source(const std::string& id, util::store_file::Batch* change = nullptr);
  void clear_sources(util::store_file::Batch* change = nullptr);
  // Removes the url entries (of `listed`, the credential store's accounts) that no source has: left
  // by an add cut off between its entry and its file. Called once at start-up.
  void sweep_entries(const std::vector<std::string>& listed);

  // Reads the file again: for a change across stores whose files did not take their place.
  void reload();

 private:
  // Reads the file, or the text `from` gives in its place.
  void load(const std::string* from = nullptr);
  void save_quietly();
  void save_or_reread(util::store_file::Batch* change);

  std::filesystem::path file_;
  std::shared_ptr<platform::SecretBackend> secrets_;
  // The url accounts the file refers to, so that those of removed sources go after the write.
  std::map<std::string, std::string> stored_urls_;
  const util::Clock* clock_;
  util::Logger* log_;
  // Keyed by the member name of the file, which is normally the source's own id.
  util::Guarded<std::map<std::string, SubSource>> sources_{"sub_sources"};
};

namespace sub_source_store {
// Loads <data_dir>/subscription_sources.json.
std::unique_ptr<SubSourceStore> load(const std::filesystem::path& data_dir, const util::Clock& clock,
                                     util::Logger& log, std::shared_ptr<platform::SecretBackend> secrets = nullptr);
std::string url_account(std::string_view source_key);
}  // namespace sub_source_store

}  // namespace zephlin

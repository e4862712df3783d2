#include "platform/linux/secret_backends.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/linux/file_lock.hpp"
#include "platform/os_calls.hpp"
#include "util/json.hpp"
#include "util/json_parts.hpp"
#include "util/log.hpp"
#include "util/record_text.hpp"
#include "util/store_file.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::platform {
namespace fs = std::filesystem;
using util::text::is_valid_utf8;

// Named, not anonymous: the backend's cached snapshot holds one.
namespace secrets_file {

// What tells that the file changed on disk.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

}  // namespace secrets_file

namespace {

using secrets_file::Identity;

constexpr const char* kSecretsFile = "secrets.json";

Identity identity_of(const struct stat& st) {
  return Identity{st.st_dev, st.st_ino, st.st_size,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Why a secrets file must not be used, or nothing.
std::optional<std::string> refusal(const fs::path& file, const struct stat& st) {
  const std::string name = file.string();
  if (S_ISLNK(st.st_mode))
    return name + " is a symbolic link; it is neither read nor replaced (put the file itself there, mode 0600)";
  if (!S_ISREG(st.st_mode)) return name + " is not a plain file";
  if (st.st_uid != ::geteuid()) return name + " belongs to another user; it is neither read nor replaced";
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return name + " can be read by other users (mode " + mode +
           "); it is neither read nor replaced until it is owner-only (chmod 600)";
  }
  return std::nullopt;
}

struct Parsed {
  SecretMap entries;
  std::optional<std::string> damage;  // why the file could not be read whole
  std::size_t dropped = 0;            // with damage and entries: the entries lost, the others salvaged
};

// The entries of a file that does not read whole, one by one: a bad byte or entry, or a file cut
// off, costs those entries and not every credential.
void salvage_secrets(std::string_view text, Parsed& out) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The entries of one way of finding them, and how many of the found were lost.
  auto take = [](const std::vector<util::JsonPart>& parts, std::size_t lost, Parsed& into) {
    into.entries.clear();
    into.dropped = lost;
    for (const util::JsonPart& part : parts) {
      auto value = util::parse_json(part.text);
      if (part.unreadable_key || !is_valid_utf8(part.key) || !value || !value->is_string()) {
        ++into.dropped;
        continue;
      }
      into.entries.insert_or_assign(part.key, value->get<std::string>());
    }
  };
  auto split = util::split_parts_to_end(text, util::PartsShape::map);
  if (split.ok()) {
    take(split->parts, split->cut ? 1 : 0, out);
    if (out.dropped == 0) return;
  }
  // A damaged byte inside a string (a control character where a closing quote was) throws the bracket
  // scan out of step for every entry after it; the file's one entry per line still shows each.
  auto by_lines = util::split_parts_by_lines(text, util::PartsShape::map);
  Parsed lines;
  take(by_lines.parts, by_lines.lost, lines);
  if (!split.ok() || lines.entries.size() > out.entries.size()) {
    out.entries = std::move(lines.entries);
    out.dropped = lines.dropped;
  }
}

Parsed parse_secrets(const std::string& text) {
  Parsed out;
  if (!is_valid_utf8(text)) {
    out.damage = "stream did not contain valid UTF-8";
  } else if (auto parsed = util::parse_json(text); !parsed) {
    // The parser quotes what it last read, which here is a secret: the position says enough.
    std::string why = parsed.error();
    if (auto at = why.find("; last read"); at != std::string::npos) why.erase(at);
    out.damage = std::move(why);
  } else if (!parsed->is_object()) {
    out.damage = "not a JSON object";
  } else {
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!it.value().is_string()) {
        out.damage = "the entry \"" + it.key() + "\" is not a text";
        out.entries.clear();
        break;
      }
      out.entries.emplace_hint(out.entries.end(), it.key(), it.value().get<std::string>());
    }
    if (!out.damage) return out;
  }
  salvage_secrets(text, out);
  return out;
}

// The pretty JSON object of the entries and a newline, written from the map as it goes out (the map
// keeps the byte order a JSON object has): no copy of every entry first.
util::Status write_secrets(const fs::path& file, const SecretMap& entries) {
  return util::store_file::write_streamed(
      file,
      [&entries](std::string& out, const util::store_file::Spill& spill) {
        util::rec::TextOut p(out, spill);
        p.begin_object();
        for (const auto& [k, v] : entries) {
          p.key(k);
          p.string(v);
        }
        p.end_object();
        out += '\n';
        return util::Status::success();
      },
      0600);
}

}  // namespace

struct FileSecretBackend::Snapshot {
  secrets_file::Identity id;
  std::shared_ptr<const SecretMap> entries;
};

FileSecretBackend::FileSecretBackend(fs::path folder, util::Logger* log)
    : folder_(std::move(folder)), file_(folder_ / kSecretsFile), log_(log) {}

std::size_t FileSecretBackend::parses() const {
  std::lock_guard<std::mutex> g(mutex_);
  return parses_;
}

std::size_t FileSecretBackend::writes() const {
  std::lock_guard<std::mutex> g(mutex_);
  return writes_;
}

// The entries as the file holds them now, parsed again only when the file changed. A damaged file is
// set aside and the read fails, so nobody takes its absence for "no entries" this once.
util::Result<std::shared_ptr<const SecretMap>> FileSecretBackend::current() {
  util::Logger& log = log_ ? *log_ : util::stderr_logger();
  std::lock_guard<std::mutex> g(mutex_);
  struct stat st;
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      // ENOTDIR: the folder's place is taken by a file; that is an access problem, not emptiness.
      if (errno == ENOTDIR) return util::err(std::string(kSecureStorageNoAccess) + file_.string() + ": " +
                                             os_error_text(ENOTDIR));
      cache_.reset();
      return std::make_shared<const SecretMap>();
    }
    return util::err(std::string(kSecureStorageNoAccess) + file_.string() + ": " + os_error_text(errno));
  }
  if (auto why = refusal(file_, st)) {
    log.warn(*why);
    return util::err(std::string(kSecureStorageNoAccess) + *why);
  }
  const Identity id = identity_of(st);
  if (cache_ && cache_->id == id) return cache_->entries;

  bool missing = false;
  auto read = read_file(file_, &missing);
  if (!read) return util::err(std::string(kSecureStorageNoAccess) + read.error());
  const std::string& text = *read;
  ++parses_;
  Parsed parsed = parse_secrets(text);
  if (parsed.damage && !parsed.entries.empty()) {
    // The entries that read are used; the text as it was read is kept aside first, since the next
    // write replaces the file.
    const std::string why = std::to_string(parsed.dropped) + " entries could not be read, " +
                            std::to_string(parsed.entries.size()) + " are kept: " + *parsed.damage;
    if (!util::store_file::keep_aside(file_, text, why, log)) {
      cache_.reset();
      return util::err(std::string(kSecureStorageFailure) + file_.string() + " is damaged (" + *parsed.damage +
                       "); it could not be copied aside");
    }
  } else if (parsed.damage) {
    // Kept aside rather than overwritten, so a damaged file can still be recovered by hand; only the
    // file that was read goes, not one a writer put in place meanwhile.
    std::string where = "could not be moved aside";
    FileLock lock(folder_ / (std::string(kSecretsFile) + ".lock"));
    struct stat now;
    if (!lock.error() && ::lstat(file_.c_str(), &now) == 0 && identity_of(now) == id) {
      if (auto aside = util::store_file::set_aside(file_, *parsed.damage, log)) where = "kept as " + aside->filename().string();
    } else {
      where = "changed meanwhile";
    }
    cache_.reset();
    return util::err(std::string(kSecureStorageFailure) + file_.string() + " is damaged (" + *parsed.damage + "); " +
                     where);
  }
  // Made changeable: a writer that holds the only other handle takes it over (update).
  cache_ = std::make_shared<const Snapshot>(Snapshot{id, std::make_shared<SecretMap>(std::move(parsed.entries))});
  return cache_->entries;
}

util::Result<std::optional<std::string>> FileSecretBackend::get(const std::string& account) {
  // Writers rename a complete file into place, so reading needs no lock.
  auto entries = current();
  if (!entries) return std::move(entries).take_error();
  auto it = (*entries)->find(account);
  if (it == (*entries)->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

util::Result<SecretMap> FileSecretBackend::get_many(const std::vector<std::string>& accounts) {
  auto entries = current();
  if (!entries) return std::move(entries).take_error();
  SecretMap out;
  for (const auto& a : accounts)
    if (auto it = (*entries)->find(a); it != (*entries)->end()) out.emplace(a, it->second);
  return out;
}

util::Result<SecretMap> FileSecretBackend::load_all() {
  // Called once at start-up: temporaries of writes that a kill cut off hold secrets; they go.
  util::store_file::remove_stale_temporaries(file_);
  auto entries = current();
  if (!entries) return std::move(entries).take_error();
  return SecretMap(**entries);
}

template <class F>
util::Status FileSecretBackend::update(F&& change) {
  if (auto st = make_dirs(folder_, 0700); !st) return util::err(std::string(kSecureStorageNoAccess) + st.error());
  FileLock lock(folder_ / (std::string(kSecretsFile) + ".lock"));
  if (lock.error()) return util::err(std::string(kSecureStorageNoAccess) + *lock.error());
  util::store_file::remove_stale_temporaries(file_);
  auto loaded = current();
  if (!loaded) {
    // A damaged file has just been set aside: the write goes on from nothing. Anything else stops it.
    struct stat st;
    if (::lstat(file_.c_str(), &st) == 0 || errno != ENOENT || loaded.error().rfind(kSecureStorageFailure, 0) != 0)
      return std::move(loaded).take_error();
    loaded = std::make_shared<const SecretMap>();
  }
  // The cached entries are taken over instead of copied when nobody else holds them (the cache made
  // them changeable); they go back to the cache when nothing changes.
  SecretMap entries;
  std::optional<Identity> taken_from;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (cache_ && cache_->entries == *loaded && loaded->use_count() == 2) {
      taken_from = cache_->id;
      cache_.reset();
    }
  }
  if (taken_from) entries = std::move(const_cast<SecretMap&>(**loaded));
  else entries = **loaded;
  if (!change(entries)) {
    if (taken_from) {
      std::lock_guard<std::mutex> g(mutex_);
      if (!cache_) cache_ = std::make_shared<const Snapshot>(Snapshot{*taken_from, std::make_shared<SecretMap>(std::move(entries))});
    }
    return util::Status::success();
  }
  if (auto st = write_secrets(file_, entries); !st)
    return util::err(std::string(kSecureStorageFailure) + file_.string() + ": " + st.error());
  std::lock_guard<std::mutex> g(mutex_);
  ++writes_;
  struct stat st;
  if (::lstat(file_.c_str(), &st) == 0)
    cache_ = std::make_shared<const Snapshot>(Snapshot{identity_of(st), std::make_shared<SecretMap>(std::move(entries))});
  else
    cache_.reset();
  return util::Status::success();
}

util::Status FileSecretBackend::set(const std::string& account, const std::string& value) {
  if (!is_valid_utf8(account) || !is_valid_utf8(value)) return util::err(kSecretNotUtf8);
  return update([&](SecretMap& entries) {
    auto [it, added] = entries.try_emplace(account, value);
    if (added) return true;
    if (it->second == value) return false;
    it->second = value;
    return true;
  });
}

util::Status FileSecretBackend::remove(const std::string& account) {
  // Nothing stored yet: nothing to remove, and no folder to create for it.
  std::error_code ec;
  if (!fs::exists(folder_, ec) && !ec) return util::Status::success();
  return update([&](SecretMap& entries) { return entries.erase(account) > 0; });
}

util::Status FileSecretBackend::apply(const SecretChanges& changes) {
  for (const auto& [k, v] : changes.set)
    if (!is_valid_utf8(k) || !is_valid_utf8(v)) return util::err(kSecretNotUtf8);
  if (changes.empty()) return util::Status::success();
  std::error_code ec;
  if (changes.set.empty() && !fs::exists(folder_, ec) && !ec) return util::Status::success();
  return update([&](SecretMap& entries) {
    // Both maps in account order: one walk through the entries, each new one put in beside the last
    // (the file is written whole anyway, so the walk costs no more than the write).
    bool changed = false;
    auto at = entries.begin();
    for (const auto& [k, v] : changes.set) {
      while (at != entries.end() && at->first < k) ++at;
      if (at != entries.end() && at->first == k) {
        if (at->second != v) {
          at->second = v;
          changed = true;
        }
      } else {
        at = std::next(entries.emplace_hint(at, k, v));
        changed = true;
      }
    }
    if (std::is_sorted(changes.remove.begin(), changes.remove.end())) {
      at = entries.begin();
      for (const auto& a : changes.remove) {
        while (at != entries.end() && at->first < a) ++at;
        if (at != entries.end() && at->first == a) {
          at = entries.erase(at);
          changed = true;
        }
      }
    } else {
      for (const auto& a : changes.remove) changed = entries.erase(a) > 0 || changed;
    }
    return changed;
  });
}

}  // namespace zephlin::platform

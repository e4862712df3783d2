/*
 * Moves secret values between store files and the credential store, leaving "secret:<account>" in
 * the file for a value that was kept. Single-entry reads, writes and removals go through functions
 * that check the length limits before they call the backend and put a prefix before its error;
 * resolve_ref and store_ref build on them. A factory reset takes two steps joined by kForgetFile:
 * plan_forgetting writes the account names, and forget_pending later removes the entries and then
 * the file. Nothing is held in memory between calls.
 */
#include "core/state/secret_store/secret_store.hpp"

#include <iterator>

#include "platform/secret_backend.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/store_file.hpp"
#include "platform/os_calls.hpp"

namespace zephlin::secret_store {
namespace {

constexpr std::string_view kService = "cloud.zephlin.desktop";

std::string over_limit(const char* attribute, std::size_t limit) {
  return std::string("Attribute '") + attribute + "' is longer than platform limit of " + std::to_string(limit) +
         " chars";
}

// The limits of the desktop credential store this design started from, kept so that what can be
// stored does not depend on the platform.
std::optional<std::string> entry_limits(const std::string& account) {
  // Sizes are in bytes, so an account outside ASCII reaches the limit with fewer characters: 171
  // three-byte characters make 513 and pass, 172 make 516 and fail.
  if (account.size() > kMaxAccount) return over_limit("user", kMaxAccount);
  if (account.size() + 1 + kService.size() > 32767) return over_limit("target", 32767);
  return std::nullopt;
}

// Counts UTF-16 units by the lead byte of each UTF-8 sequence: up to three bytes make one unit,
// four bytes a surrogate pair. An "a" and a four-byte character are 5 bytes and give 1 + 2 = 3
// units. Expects valid UTF-8, since only lead bytes are looked at.
std::size_t utf16_units(const std::string& s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace

// The 7 is the length of kRefPrefix and has to change with it. The bare prefix also counts as a
// reference, to an account with an empty name.
bool is_ref(std::string_view value) { return value.size() >= kRefPrefix.size() && value.substr(0, 7) == kRefPrefix; }

std::string make_ref(std::string_view account) {
  std::string ref;
  ref.reserve(kRefPrefix.size() + account.size());
  ref += kRefPrefix;
  ref += account;
  return ref;
}

util::Result<std::optional<std::string>> get_entry(platform::SecretBackend& backend, const std::string& account) {
  if (auto e = entry_limits(account)) return util::err("创建凭据条目失败: " + *e);
  auto r = backend.get(account);
  if (!r.ok()) return util::err("读取凭据失败: " + r.error());
  return std::move(r).value();
}

std::optional<std::string> entry_problem(const std::string& account, const std::string& value) {
  if (auto e = entry_limits(account)) return "创建凭据条目失败: " + *e;
  // Both limits are needed, as either form can be the longer. 900 three-byte characters are 2700
  // bytes but 1800 as UTF-16, so this line stops them; 1281 ASCII characters are 1281 bytes but
  // 2562 as UTF-16, so the next one does.
  if (value.size() > 2560) return "写入凭据失败: " + over_limit("secret", 2560);
  if (utf16_units(value) * 2 > 2560) return "写入凭据失败: " + over_limit("password encoded as UTF-16", 2560);
  return std::nullopt;
}

util::Status set_entry(platform::SecretBackend& backend, const std::string& account, const std::string& value) {
  if (auto e = entry_problem(account, value)) return util::err(*e);
  auto s = backend.set(account, value);
  if (!s.ok()) return util::err("写入凭据失败: " + s.error());
  return util::Status::success();
}

util::Status delete_entry(platform::SecretBackend& backend, const std::string& account) {
  if (auto e = entry_limits(account)) return util::err("创建凭据条目失败: " + *e);
  auto s = backend.remove(account);
  if (!s.ok()) return util::err("删除凭据失败: " + s.error());
  return util::Status::success();
}

void delete_unnamed(platform::SecretBackend& backend, const std::vector<std::string>& accounts, util::Logger& log) {
  for (const auto& account : accounts)
    if (auto s = delete_entry(backend, account); !s.ok())
      log.warn("credential entry " + account + " no longer used, but it stays: " + s.error());
}

std::optional<std::string> resolve_ref(platform::SecretBackend& backend, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (!is_ref(*value)) return *value;
  auto r = get_entry(backend, value->substr(kRefPrefix.size()));
  // A failed read and an absent entry both come out as nothing; a caller that must tell them apart
  // needs get_entry.
  if (!r.ok()) return std::nullopt;
  return *r;
}

std::optional<std::string> store_ref(platform::SecretBackend& backend, const std::string& account,
                                     const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // Only the entry's own reference passes: a value that merely starts with "secret:" is stored.
  if (value->empty() || *value == make_ref(account)) return *value;
  // The reference is given out only after the write succeeded, so the file does not come to name a
  // value that was not kept.
  if (set_entry(backend, account, *value).ok()) return make_ref(account);
  return *value;
}

std::set<std::string, std::less<>> accounts_named_aside(const std::filesystem::path& file) {
  std::set<std::string, std::less<>> out;
  const std::string prefix = file.filename().string() + ".corrupt-";
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty range and so an empty set.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const auto file = platform::read_file(entry.path(), nullptr);
    const std::string text = file.ok() ? *file : std::string();
    // Searches the raw text instead of parsing it, as a damaged copy may not parse. From
    // "secret:node-7" in quotes, the search stops after the colon and takes the text up to the
    // closing quote, node-7.
    for (std::size_t at = text.find(kRefPrefix); at != std::string::npos; at = text.find(kRefPrefix, at)) {
      at += kRefPrefix.size();
      const std::size_t end = text.find('"', at);
      // No quote follows, so the text was cut inside this account and its full name is unknown;
      // nothing after it could be closed either.
      if (end == std::string::npos) break;
      out.emplace(text.substr(at, end - at));
    }
  }
  return out;
}

bool secrets_available(platform::SecretBackend& backend) {
  if (!set_entry(backend, "__zephlin_probe__", "probe").ok()) return false;
  (void)delete_entry(backend, "__zephlin_probe__");  // a probe left behind holds nothing and is overwritten next time
  return true;
}

util::Status plan_forgetting(const std::filesystem::path& data_dir, platform::SecretBackend& backend,
                             const std::vector<std::string>& known, util::store_file::Batch* change) {
  // A set, so an account that is both known and listed is written once.
  std::set<std::string> accounts(known.begin(), known.end());
  // Where the store lists its entries, every one of the program's is known now.
  if (auto all = backend.load_all(); all.ok())
    for (const auto& [account, value] : *all) accounts.insert(account);
  util::Json list = util::Json::array();
  for (const auto& a : accounts) list.push_back(a);
  return util::store_file::write(data_dir / kForgetFile, util::dump_pretty(util::Json{{"accounts", std::move(list)}}),
                                 change);
}

std::vector<std::string> forget_pending(const std::filesystem::path& data_dir, platform::SecretBackend& backend) {
  const std::filesystem::path file = data_dir / kForgetFile;
  auto r = util::store_file::read(file);
  // The file is the order to forget. Without this return, the load_all below would sweep up every
  // listed credential on a call where no reset was planned.
  if (r.status == util::store_file::ReadStatus::missing) return {};
  platform::SecretChanges gone;
  std::set<std::string> accounts;
  if (r.status == util::store_file::ReadStatus::ok) {
    try {
      const util::Json j = util::Json::parse(r.text);
      for (const auto& a : j.at("accounts"))
        if (a.is_string()) accounts.insert(a.get<std::string>());
    } catch (const util::Json::exception&) {
      // A damaged list: what the store lists still goes.
    }
  }
  // Adds entries made since the plan was written, and stands in for the list when the file could
  // not be read or parsed.
  if (auto all = backend.load_all(); all.ok())
    for (const auto& [account, value] : *all) accounts.insert(account);
  gone.remove.assign(accounts.begin(), accounts.end());
  std::vector<std::string> failed;
  if (!gone.empty()) {
    if (auto st = backend.apply(gone); !st.ok()) {
      // One by one, to say which stay.
      for (const auto& a : gone.remove)
        if (auto d = delete_entry(backend, a); !d.ok()) failed.push_back(a + ": " + d.error());
    }
  }
  // Also reached when the joint removal failed but each single one worked. While any entry stays,
  // the file stays too, so the next call tries again.
  if (failed.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  return failed;
}

}  // namespace zephlin::secret_store

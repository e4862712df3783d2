#include "util/store_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/json_limits.hpp"
#include "util/text/utf8.hpp"

namespace zephlin::util::store_file {
namespace fs = std::filesystem;

namespace {

std::mutex hook_mutex;
std::shared_ptr<const StepHook> hook;
std::atomic<bool> hooked{false};

// errno of a step a test made fail, else 0.
int injected(const fs::path& path, Step step) {
  if (!hooked.load(std::memory_order_relaxed)) return 0;
  std::shared_ptr<const StepHook> h;
  {
    std::lock_guard<std::mutex> g(hook_mutex);
    h = hook;
  }
  return h && *h ? (*h)(path, step) : 0;
}

std::string error_text(int e) { return std::strerror(e); }

// The files that open changes hold, on any thread, each with the change holding it. A write of one
// from outside that change is refused: put in place, it would be overwritten by the change's commit,
// and a change dropped would leave it standing as if it were the change's.
std::mutex held_mutex;
std::map<std::string, std::uint64_t> held_files;
std::atomic<std::uint64_t> next_change{1};

std::string held_key(const fs::path& path) { return path.lexically_normal().string(); }

Status refused_while_held(const fs::path& path) {
  return err(path.filename().string() + " 正由另一项尚未完成的更改写入，请稍后重试");
}

// Marks path as held by change; refused when another change holds it.
Status claim(const fs::path& path, std::uint64_t change) {
  std::lock_guard<std::mutex> g(held_mutex);
  auto [it, fresh] = held_files.try_emplace(held_key(path), change);
  if (!fresh && it->second != change) return refused_while_held(path);
  return Status::success();
}

void release(std::uint64_t change) {
  std::lock_guard<std::mutex> g(held_mutex);
  std::erase_if(held_files, [change](const auto& entry) { return entry.second == change; });
}

constexpr std::string_view kTempInfix = ".tmp-";

// Creates the missing folders of dir one by one, owner-only; existing folders keep their mode.
Status make_dirs(const fs::path& dir) {
  if (dir.empty()) return Status::success();
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return err(p.string() + ": " + error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return err(p.string() + ": " + error_text(errno));
    missing.push_back(p);
    if (p.parent_path() == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return err(it->string() + ": " + error_text(errno));
    }
    ::chmod(it->c_str(), 0700);  // whatever the umask
  }
  return Status::success();
}

}  // namespace

Status make_private_folder(const fs::path& dir) {
  if (auto st = make_dirs(dir); !st) return st;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return err(dir.string() + ": " + error_text(errno));
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      ::chmod(dir.c_str(), st.st_mode & 0700) != 0)
    return err(dir.string() + ": " + error_text(errno));
  return Status::success();
}

void set_step_hook_for_testing(StepHook h) {
  std::lock_guard<std::mutex> g(hook_mutex);
  hooked.store(static_cast<bool>(h));
  hook = std::make_shared<const StepHook>(std::move(h));
}

ReadResult read_bytes(const fs::path& path) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.code = errno;
    if (errno == ENOENT || errno == ENOTDIR) {
      r.status = ReadStatus::missing;
    } else {
      r.status = ReadStatus::unreadable;
      r.error = error_text(errno);
    }
    return r;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) r.text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.code = errno;
      r.status = ReadStatus::unreadable;
      r.error = error_text(errno);
      r.text.clear();
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  r.status = ReadStatus::ok;
  return r;
}

ReadResult read(const fs::path& path) {
  ReadResult r = read_bytes(path);
  if (r.status != ReadStatus::ok) return r;
  if (!text::is_valid_utf8(r.text)) {
    r.status = ReadStatus::unreadable;
    r.error = "stream did not contain valid UTF-8";
    r.not_utf8 = std::move(r.text);
    r.text.clear();
    return r;
  }
  // Editors on the desktop this started from put a byte-order mark in front; the readers take none.
  if (r.text.starts_with("\xEF\xBB\xBF")) r.text.erase(0, 3);
  return r;
}

Status write(const fs::path& path, std::string_view text, unsigned mode) { return write(path, text, nullptr, mode); }

Status write(const fs::path& path, std::string_view text, Batch* change, unsigned mode) {
  // A file the readers would refuse is never written: the one in place stays readable.
  if (find_too_deep(text)) return err(too_deep_message());
  return write_bytes(path, text, change, mode);
}

int write_fully(int fd, std::string_view bytes) {
  for (std::string_view left = bytes; !left.empty();) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

// The steps of every write up to the rename; body writes the content to the descriptor and gives 0 or
// an errno, or fails with a message of its own (kept in `refused`). On success fd holds the flushed
// temporary `name`, still locked.
Status prepare_steps(const fs::path& path, unsigned mode, const std::function<int(int fd)>& body,
                     std::optional<std::string>& refused, int& fd_out, std::string& name) {
  const fs::path dir = path.parent_path();
  if (auto st = make_dirs(dir); !st) return st;
  name = path.string();
  name += kTempInfix;
  name += "XXXXXX";
  int fd = -1;
  if (int e = injected(path, Step::create_temporary)) {
    errno = e;
  } else {
    // Created 0600 under a name no other writer uses, so two writers never share a temporary.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
  }
  if (fd < 0) return err(error_text(errno));
  // Held while writing: the sweep of stale temporaries leaves a live writer's file alone.
  ::flock(fd, LOCK_EX | LOCK_NB);
  auto fail = [&](int e) -> Status {
    ::close(fd);
    ::unlink(name.c_str());
    return err(error_text(e));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (int e = injected(path, Step::write)) return fail(e);
  if (int e = body(fd)) {
    if (refused) {
      ::close(fd);
      ::unlink(name.c_str());
      return err(*refused);
    }
    return fail(e);
  }
  if (int e = injected(path, Step::sync_file)) return fail(e);
  if (::fsync(fd) != 0) return fail(errno);
  fd_out = fd;
  return Status::success();
}

// The rest: the flushed temporary renamed over path and the folder flushed. Takes over fd. A write
// outside any change (change 0) does not take the place of a file an open change holds.
Status commit_steps(const fs::path& path, int fd, const std::string& name, std::uint64_t change) {
  auto fail = [&](int e) -> Status {
    ::close(fd);
    ::unlink(name.c_str());
    return err(error_text(e));
  };
  if (int e = injected(path, Step::rename)) return fail(e);
  {
    // Checked and renamed under one lock: a change cannot take the file in between.
    std::unique_lock<std::mutex> g(held_mutex, std::defer_lock);
    if (change == 0) {
      g.lock();
      if (held_files.contains(held_key(path))) {
        ::close(fd);
        ::unlink(name.c_str());
        return refused_while_held(path);
      }
    }
    if (::rename(name.c_str(), path.c_str()) != 0) return fail(errno);
  }
  ::close(fd);  // releases the lock only now, with the file in place
  if (int e = injected(path, Step::renamed)) return err(error_text(e));
  // The rename itself must reach the disk, or a crash can bring the old file back.
  const fs::path dir = path.parent_path();
  int e = injected(path, Step::sync_folder);
  int dfd = e ? -1 : ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return err(error_text(e ? e : errno));
  int synced = ::fsync(dfd);
  int sync_errno = errno;
  ::close(dfd);
  if (synced != 0 && sync_errno != EINVAL) return err(error_text(sync_errno));
  return Status::success();
}

Status write_steps(const fs::path& path, unsigned mode, const std::function<int(int fd)>& body,
                   std::optional<std::string>& refused) {
  int fd = -1;
  std::string name;
  if (auto st = prepare_steps(path, mode, body, refused, fd, name); !st) return st;
  return commit_steps(path, fd, name, 0);
}

// Starts writing what fd holds to the disk without waiting for it, so that the flush at the end of a
// long write has less left to wait for. A hint: where the system has no such call, nothing happens.
void start_writeback([[maybe_unused]] int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// The body of a streamed write: produce's text handed to the descriptor in pieces. Into the file that
// is kept (not a temporary that is copied elsewhere), each few MB start on their way to the disk.
std::function<int(int)> streamed_body(const std::function<Status(std::string&, const Spill&)>& produce,
                                      std::optional<std::string>& refused, bool kept = true) {
  return [&produce, &refused, kept](int fd) {
    constexpr std::size_t kWriteBackEvery = std::size_t{8} << 20;
    int failed = 0;
    std::size_t unsent = 0;
    std::string text;
    text.reserve(std::size_t{1} << 17);
    const Spill spill = [&](std::string& t) {
      if (!failed) failed = write_fully(fd, t);
      unsent += t.size();
      if (kept && unsent >= kWriteBackEvery) {
        start_writeback(fd);
        unsent = 0;
      }
      t.clear();
    };
    Status st = produce(text, spill);
    if (!st) {
      refused = st.error();
      return EINVAL;
    }
    spill(text);
    return failed;
  };
}

}  // namespace

struct Batch::Staged {
  fs::path path;
  std::string temporary;
  int fd = -1;  // the flushed temporary, locked until it is put in place or removed
};

struct Batch::Open {
  std::uint64_t id = 0;  // in held_files
  std::mutex m;          // a change may be handed to work on another thread
  std::vector<Staged> staged;
  std::vector<std::function<void()>> after;  // run once the files are in place
};

struct Batch::Internals {
  // A joined change's outer one, which holds what the change writes.
  static const Batch& root(const Batch& b) {
    const Batch* r = &b;
    while (r->outer_) r = r->outer_;
    return *r;
  }
  // The open change a write of path handed `change` waits for; none when the write lands at once.
  static Open* open_for(const Batch* change, const fs::path& path) {
    if (!change) return nullptr;
    const Batch& r = root(*change);
    if (!r.open_) return nullptr;
    const fs::path rel = path.lexically_normal().lexically_relative(r.folder_.lexically_normal());
    if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return nullptr;
    const std::string first = rel.begin()->string();
    if (first == "runtime" || rel == "secrets.json" || rel == kBatchJournal) return nullptr;
    return r.open_.get();
  }
  static Open* open_of(const Batch* change) { return change ? root(*change).open_.get() : nullptr; }
};

namespace {

using Open = Batch::Open;

void drop_staged(Batch::Staged& s) {
  if (s.fd < 0) return;
  ::close(s.fd);
  ::unlink(s.temporary.c_str());
  s.fd = -1;
}

// Keeps a flushed temporary for the change's commit; a file written twice in one change keeps
// its last text. Refused (the temporary removed) when another change holds the file.
Status stage(Open& open, Batch::Staged s) {
  if (Status st = claim(s.path, open.id); !st) {
    drop_staged(s);
    return st;
  }
  std::lock_guard<std::mutex> g(open.m);
  for (Batch::Staged& old : open.staged)
    if (old.path == s.path) {
      drop_staged(old);
      old = std::move(s);
      return Status::success();
    }
  open.staged.push_back(std::move(s));
  return Status::success();
}

bool sync_folder_of(const fs::path& path) {
  const fs::path dir = path.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = ::fsync(dfd) == 0 || errno == EINVAL;
  ::close(dfd);
  return ok;
}

}  // namespace

Batch::Batch(const fs::path& folder) : Batch(folder, nullptr) {}

Batch::Batch(const fs::path& folder, Batch* outer) : folder_(folder), outer_(outer) {
  if (outer_) return;
  open_ = std::make_unique<Open>();
  open_->id = next_change.fetch_add(1);
}

Batch::~Batch() {
  if (!open_) return;
  for (Staged& s : open_->staged) drop_staged(s);
  release(open_->id);
  open_.reset();
}

std::optional<std::string> Batch::staged_text(const fs::path& path) const {
  Open* open = Internals::open_for(this, path);
  if (!open) return std::nullopt;
  std::string temporary;
  {
    std::lock_guard<std::mutex> g(open->m);
    for (const Staged& s : open->staged)
      if (s.path == path) temporary = s.temporary;
  }
  if (temporary.empty()) return std::nullopt;
  ReadResult r = read_bytes(temporary);
  if (r.status != ReadStatus::ok) return std::nullopt;
  return std::move(r.text);
}

Status Batch::commit() {
  if (outer_ || done_ || !open_) return Status::success();
  done_ = true;
  std::vector<Staged> staged;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> g(open_->m);
    staged = std::move(open_->staged);
    after = std::move(open_->after);
  }
  const std::uint64_t id = open_->id;
  open_.reset();
  auto run_after = [&after] {
    for (auto& f : after) f();
  };
  if (staged.empty()) {
    release(id);
    journalled_ = true;
    run_after();
    return Status::success();
  }
  // The journal is the commit: once it is in place, the next start finishes what a kill cut off.
  Json files = Json::array();
  for (const Staged& s : staged) files.push_back(Json{{"path", s.path.string()}, {"staged", s.temporary}});
  const fs::path journal = folder_ / kBatchJournal;
  if (Status st = write(journal, dump_pretty(Json{{"files", std::move(files)}})); !st) {
    for (Staged& s : staged) drop_staged(s);
    release(id);
    return st;
  }
  journalled_ = true;
  Status first = Status::success();
  for (Staged& s : staged) {
    Status st = commit_steps(s.path, std::exchange(s.fd, -1), s.temporary, id);
    if (!st && first.ok()) first = err(s.path.filename().string() + ": " + st.error());
  }
  // Only once they stand may another writer replace them.
  release(id);
  // A file that could not be put in place is tried again at the next start.
  if (first.ok()) {
    ::unlink(journal.c_str());
    // A journal that comes back after a crash only puts the same files in place again.
    (void)sync_folder_of(journal);
    run_after();
  }
  return first;
}

std::size_t recover_batch(const fs::path& folder, Logger& log) {
  const fs::path journal = folder / kBatchJournal;
  remove_stale_temporaries(journal);  // a journal never put in place: its change never happened
  ReadResult r = read(journal);
  if (r.status == ReadStatus::missing) return 0;
  std::size_t done = 0;
  auto doc = r.status == ReadStatus::ok ? parse_json(r.text) : Result<Json>(err(r.error));
  if (!doc || !doc->is_object() || !doc->contains("files") || !(*doc)["files"].is_array()) {
    log.warn(std::string(kBatchJournal) + " could not be read; the change it names is left undone");
    set_aside(journal, doc ? "not a list of files" : doc.error(), log);
    return 0;
  }
  const fs::path base = folder.lexically_normal();
  for (const Json& f : (*doc)["files"]) {
    if (!f.is_object() || !f.value("path", Json()).is_string() || !f.value("staged", Json()).is_string()) continue;
    const fs::path path = fs::path(f["path"].get<std::string>()).lexically_normal();
    const std::string temporary = f["staged"].get<std::string>();
    // Only a temporary of that very file, inside the folder, is put in its place.
    const fs::path rel = path.lexically_relative(base);
    const std::string prefix = path.string() + std::string(kTempInfix);
    if (rel.empty() || rel.is_absolute() || *rel.begin() == ".." || !temporary.starts_with(prefix) ||
        temporary.size() != prefix.size() + 6)
      continue;
    struct stat st;
    if (::lstat(temporary.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // in place already
    if (::rename(temporary.c_str(), path.c_str()) == 0) {
      // Unflushed, the journal is still there to do it again after a crash.
      (void)sync_folder_of(path);
      ++done;
    }
  }
  ::unlink(journal.c_str());
  (void)sync_folder_of(journal);  // as in commit(): a journal back after a crash only repeats this
  log.info("completed a change cut off by the last run: " + std::to_string(done) + " store files put in place");
  return done;
}

Status write_bytes(const fs::path& path, std::string_view text, unsigned mode) {
  return write_bytes(path, text, nullptr, mode);
}

Status write_bytes(const fs::path& path, std::string_view text, Batch* change, unsigned mode) {
  std::optional<std::string> refused;
  if (Open* open = Batch::Internals::open_for(change, path)) {
    // Refused before anything is written when another change holds the file.
    if (Status st = claim(path, open->id); !st) return st;
    Batch::Staged s;
    s.path = path;
    if (Status st = prepare_steps(path, mode, [text](int fd) { return write_fully(fd, text); }, refused, s.fd,
                                  s.temporary);
        !st)
      return st;
    return stage(*open, std::move(s));
  }
  return write_steps(path, mode, [text](int fd) { return write_fully(fd, text); }, refused);
}

Status write_streamed(const fs::path& path, const std::function<Status(std::string& text, const Spill& spill)>& produce,
                      unsigned mode) {
  return write_streamed(path, produce, nullptr, mode);
}

Status write_streamed(const fs::path& path, const std::function<Status(std::string& text, const Spill& spill)>& produce,
                      Batch* change, unsigned mode) {
  std::optional<std::string> refused;
  if (Open* open = Batch::Internals::open_for(change, path)) {
    if (Status st = claim(path, open->id); !st) return st;
    Batch::Staged s;
    s.path = path;
    if (Status st = prepare_steps(path, mode, streamed_body(produce, refused), refused, s.fd, s.temporary); !st)
      return st;
    return stage(*open, std::move(s));
  }
  return write_steps(path, mode, streamed_body(produce, refused), refused);
}

bool in_batch(const Batch* change, const fs::path& path) { return Batch::Internals::open_for(change, path) != nullptr; }

void after_commit(Batch* change, std::function<void()> work) {
  if (Open* open = Batch::Internals::open_of(change)) {
    std::lock_guard<std::mutex> g(open->m);
    open->after.push_back(std::move(work));
    return;
  }
  work();
}

PendingWrite::PendingWrite(PendingWrite&& o) noexcept
    : path_(std::move(o.path_)), temporary_(std::move(o.temporary_)), fd_(std::exchange(o.fd_, -1)) {}

PendingWrite::~PendingWrite() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
}

Result<PendingWrite> PendingWrite::prepare(const fs::path& path, unsigned mode, const std::function<int(int)>& body,
                                           std::optional<std::string>& refused) {
  PendingWrite w;
  if (auto st = prepare_steps(path, mode, body, refused, w.fd_, w.temporary_); !st) return err(st.error());
  w.path_ = path;
  return w;
}

Status PendingWrite::commit(Batch* change) {
  if (fd_ < 0) return err("nothing to put in place");
  if (Open* open = Batch::Internals::open_for(change, path_)) {
    Batch::Staged s;
    s.path = path_;
    s.temporary = temporary_;
    s.fd = std::exchange(fd_, -1);
    return stage(*open, std::move(s));
  }
  return commit_steps(path_, std::exchange(fd_, -1), temporary_, 0);
}

Result<PendingWrite> prepare_streamed(const fs::path& path,
                                      const std::function<Status(std::string& text, const Spill& spill)>& produce,
                                      unsigned mode) {
  std::optional<std::string> refused;
  return PendingWrite::prepare(path, mode, streamed_body(produce, refused), refused);
}

std::size_t remove_stale_temporaries(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string base = path.filename().string();
  const std::string prefix = base + std::string(kTempInfix);
  const std::string legacy = base + ".tmp";  // the fixed name earlier builds wrote
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    const bool ours = name == legacy || (name.size() == prefix.size() + 6 && name.starts_with(prefix));
    if (!ours) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st;
    // A writer holds its lock until the rename; a lock we get belongs to no live writer.
    const bool stale = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (stale && ::unlink(entry.path().c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

namespace {

fs::path aside_name(const fs::path& path) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path target = path;
  target += std::string(".corrupt-") + stamp;
  std::error_code ec;
  for (int i = 1; fs::exists(fs::symlink_status(target, ec)) && i < 1000; ++i) {
    target = path;
    target += std::string(".corrupt-") + stamp + "-" + std::to_string(i);
  }
  return target;
}

}  // namespace

std::optional<fs::path> set_aside(const fs::path& path, std::string_view why, Logger& log) {
  fs::path target = aside_name(path);
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) {
    log.warn("could not move unreadable store file " + path.string() + " aside: " + ec.message());
    return std::nullopt;
  }
  log.warn("store file " + path.filename().string() + " could not be read (" + std::string(why) + "); kept as " +
           target.filename().string());
  return target;
}

std::optional<fs::path> keep_aside(const fs::path& path, std::string_view bytes, std::string_view why, Logger& log) {
  fs::path target = aside_name(path);
  if (Status st = write_bytes(target, bytes, kPrivateMode); !st) {
    log.warn("could not copy store file " + path.string() + " aside: " + st.error());
    return std::nullopt;
  }
  log.warn("store file " + path.filename().string() + ": " + std::string(why) + "; the whole file is kept as " +
           target.filename().string());
  return target;
}

std::optional<fs::path> copy_aside(const fs::path& path, std::string_view why, Logger& log) {
  // Byte for byte: the copy keeps exactly what the readers refused (a bad byte, a byte-order mark, a
  // record nested too deep).
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int e = fd < 0 ? errno : 0;
  for (char buf[65536]; fd >= 0;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  if (e) {
    log.warn("could not copy store file " + path.string() + " aside: " + error_text(e));
    return std::nullopt;
  }
  return keep_aside(path, bytes, why, log);
}

}  // namespace zephlin::util::store_file

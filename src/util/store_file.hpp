#pragma once
// The one way store files are read and written: written to a unique temporary beside the file,
// flushed, renamed over it and the folder flushed; a file that exists but cannot be read is moved
// aside before anything can overwrite it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/log.hpp"
#include "util/result.hpp"

namespace zephlin::util::store_file {

enum class ReadStatus { missing, ok, unreadable };

struct ReadResult {
  ReadStatus status = ReadStatus::missing;
  std::string text;   // ok: the whole file, valid UTF-8, without a leading byte-order mark
  std::string error;  // unreadable: why
  int code = 0;       // unreadable or missing: the system's error number, when it gave one
  // unreadable because a byte is not UTF-8: the file's bytes, for a salvage of the records around it
  std::string not_utf8;
};

// Reads the whole file as UTF-8 text.
ReadResult read(const std::filesystem::path& path);
// Reads the whole file as it is (any bytes): the one whole-file reader, which read() checks.
ReadResult read_bytes(const std::filesystem::path& path);

// Owner-only: store files may hold references to secrets, and the node list is the user's own.
inline constexpr unsigned kPrivateMode = 0600;

class Batch;

// Creates missing parent folders (0700), writes a unique "<name>.tmp-XXXXXX" beside path with `mode`
// from its creation, flushes it, renames it over path and flushes the folder. On any failure the
// temporary is removed and path is left as it was. Errors are the bare system text; a JSON text
// nested deeper than the readers take is refused.
Status write(const std::filesystem::path& path, std::string_view text, unsigned mode = kPrivateMode);
// The same as part of `change` when one is given (see Batch): the file waits for its commit.
Status write(const std::filesystem::path& path, std::string_view text, Batch* change, unsigned mode = kPrivateMode);
// Makes dir and its missing parents owner-only (0700), and takes group and other access away from
// dir itself when an earlier run made it more open: the folders beside the stores (the kernel's
// files, rule sets) hold secrets too.
Status make_private_folder(const std::filesystem::path& dir);
// The same for bytes that are not JSON (compiled rule sets): no nesting check.
Status write_bytes(const std::filesystem::path& path, std::string_view bytes, unsigned mode = kPrivateMode);
Status write_bytes(const std::filesystem::path& path, std::string_view bytes, Batch* change,
                   unsigned mode = kPrivateMode);
// The same for a text made in pieces, so a long one never sits whole in memory: produce appends to
// the text it is given and calls spill(text) now and then, which writes what the text holds and
// empties it; what is left when produce returns is written after it. A failing produce fails the
// write. The producer answers for the nesting (the text is never seen whole).
using Spill = std::function<void(std::string& text)>;
Status write_streamed(const std::filesystem::path& path,
                      const std::function<Status(std::string& text, const Spill& spill)>& produce,
                      unsigned mode = kPrivateMode);
Status write_streamed(const std::filesystem::path& path,
                      const std::function<Status(std::string& text, const Spill& spill)>& produce, Batch* change,
                      unsigned mode = kPrivateMode);
// The same in two steps, for a file that may only take its place once something else has been
// written: prepare_streamed writes and flushes the temporary, commit() renames it over path and
// flushes the folder (or, handed a change, leaves it to the change's commit). A write dropped without a
// commit removes its temporary and leaves path as it was.
class PendingWrite {
 public:
  PendingWrite(PendingWrite&& o) noexcept;
  PendingWrite& operator=(PendingWrite&&) = delete;
  ~PendingWrite();
  Status commit(Batch* change = nullptr);

 private:
  PendingWrite() = default;
  // The temporary written by body and flushed (prepare_streamed).
  static Result<PendingWrite> prepare(const std::filesystem::path& path, unsigned mode,
                                      const std::function<int(int fd)>& body, std::optional<std::string>& refused);
  friend Result<PendingWrite> prepare_streamed(const std::filesystem::path&,
                                               const std::function<Status(std::string&, const Spill&)>&, unsigned);
  std::filesystem::path path_;
  std::string temporary_;
  int fd_ = -1;  // the flushed temporary, locked until it is renamed or removed
};
Result<PendingWrite> prepare_streamed(const std::filesystem::path& path,
                                      const std::function<Status(std::string& text, const Spill& spill)>& produce,
                                      unsigned mode = kPrivateMode);
// Writes all of `bytes` to the open descriptor, again after an interrupted call: 0, or the errno
// that stopped it.
int write_fully(int fd, std::string_view bytes);

// Removes the temporaries that writes of path left behind (a write killed half-way). A temporary a
// live writer still holds is left alone. Returns the number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// Renames path to "<name>.corrupt-<UTC stamp>" and warns; returns the new path.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view why,
                                               Logger& log);

// Reads path and hands its text to parse (text -> Result<T>). A missing file gives nullopt; a file that
// cannot be read or parsed is set aside and gives nullopt, so the caller starts empty without losing it.
// Stale temporaries of path are removed first.
// Copies path aside as "<name>.corrupt-<UTC stamp>" (the file itself stays) and warns; for a file
// of which only some records could be read, so the rest can still be rescued by hand.
std::optional<std::filesystem::path> copy_aside(const std::filesystem::path& path, std::string_view why,
                                                Logger& log);

// Writes bytes (a file's text as it was read) as "<name>.corrupt-<UTC stamp>" beside path and warns,
// for a reader that already holds them and keeps only some of their records.
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view bytes,
                                                std::string_view why, Logger& log);

// What a list file still gives when the whole does not parse: the records that read, and how many
// did not.
template <class T>
struct Salvaged {
  T value;
  std::size_t dropped = 0;
};

// Like load, but when parse fails, salvage (text -> Result<Salvaged<T>>) may keep the records that
// still read: the whole file is then copied aside and a warning names how many records were lost.
// One bad record costs that record, not the list.
template <class T, class Parse, class Salvage>
std::optional<T> load_salvaging(const std::filesystem::path& path, Parse&& parse, Salvage&& salvage, Logger& log) {
  remove_stale_temporaries(path);
  ReadResult r = read(path);
  if (r.status == ReadStatus::missing) return std::nullopt;
  // One byte that is not UTF-8 costs the record it is in: the records around it are salvaged.
  const bool not_utf8 = r.status == ReadStatus::unreadable && !r.not_utf8.empty();
  if (r.status == ReadStatus::unreadable && !not_utf8) {
    set_aside(path, r.error, log);
    return std::nullopt;
  }
  Result<T> parsed = not_utf8 ? Result<T>(err(r.error)) : parse(std::string_view(r.text));
  if (parsed.ok()) return std::move(parsed).value();
  Result<Salvaged<T>> kept = salvage(std::string_view(not_utf8 ? r.not_utf8 : r.text));
  if (!kept.ok()) {
    set_aside(path, parsed.error(), log);
    return std::nullopt;
  }
  const std::string why =
      std::to_string(kept->dropped) + " records could not be read, the others are kept: " + parsed.error();
  // The next save replaces the file: without a copy the file itself goes aside.
  if (!copy_aside(path, why, log)) set_aside(path, why, log);
  return std::move(kept->value);
}

// Reads path and hands its text to parse (text -> Result<T>). A missing file gives nullopt; a file that
// cannot be read or parsed is set aside and gives nullopt, so the caller starts empty without losing it.
// Stale temporaries of path are removed first.
template <class T, class Parse>
std::optional<T> load(const std::filesystem::path& path, Parse&& parse, Logger& log) {
  return load_salvaging<T>(path, std::forward<Parse>(parse),
                           [](std::string_view) -> Result<Salvaged<T>> { return err("whole file only"); }, log);
}

// A change across store files, all or nothing. The writes handed an open Batch (write, write_bytes,
// write_streamed and PendingWrite::commit given it) of files under its `folder` (except the
// credential file and the kernel's runtime folder, whose writes must land when made) write and flush
// their temporary but do not put it in place. commit() writes the list of them to the journal
// "<folder>/pending-change.json", puts each in place and removes the journal; a Batch closed without
// commit removes its temporaries. A kill before the journal is in place leaves every file as it was
// (the temporaries are swept as stale); after, recover_batch() at the next start puts the rest in
// place. Reads see the files as they were until the commit. A write joins a change only when it is
// handed it, from whichever thread. A file a change holds (has written) is held until its commit or
// end: a write of it not handed that change (none, or another one) is refused with an error saying
// so, so the change's commit never overwrites it and a dropped change never leaves it behind.
class Batch {
 public:
  explicit Batch(const std::filesystem::path& folder);
  // For work done inside or outside a change: with an outer change this one joins it (its writes
  // are the outer one's and its commit is left to the outer one's), else it is a change of its own.
  Batch(const std::filesystem::path& folder, Batch* outer);
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();
  Status commit();
  // Whether commit() put the journal in place: the change then stands (what it could not put in place
  // now, the next start does), also when commit() gave an error.
  bool journalled() const { return journalled_; }
  // The text the change has written for path so far, when it has: for a store that must read its
  // file again in the middle of the change.
  std::optional<std::string> staged_text(const std::filesystem::path& path) const;

  struct Staged;
  struct Open;
  struct Internals;  // store_file.cpp's own

 private:
  std::filesystem::path folder_;
  Batch* outer_ = nullptr;
  std::unique_ptr<Open> open_;  // a change of its own: its staged files and after-work until its commit or end
  bool done_ = false;
  bool journalled_ = false;
};
inline constexpr const char* kBatchJournal = "pending-change.json";
// Runs work once change has put its files in place, or now when none is given; dropped with a
// change that never commits. For what may only go after the new files stand (the credential
// entries the old files still name).
void after_commit(Batch* change, std::function<void()> work);
// Whether a write of path handed change (none: never) waits for its commit.
bool in_batch(const Batch* change, const std::filesystem::path& path);
// Completes a change whose journal is in place in folder, before any store there is read. Gives the
// number of files put in place.
std::size_t recover_batch(const std::filesystem::path& folder, Logger& log);

// The steps of a write, for tests that make one fail or stop the process there.
enum class Step { create_temporary, write, sync_file, rename, renamed, sync_folder };
// Called before each step (and after the rename as Step::renamed) with the file being written. A
// non-zero return makes that step fail with this errno. Tests only; empty restores the real calls.
using StepHook = std::function<int(const std::filesystem::path& path, Step step)>;
void set_step_hook_for_testing(StepHook hook);

}  // namespace zephlin::util::store_file

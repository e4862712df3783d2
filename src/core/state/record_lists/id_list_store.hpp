#pragma once
// A list of records with string ids, kept in list order behind one named lock and mirrored whole in
// one store file. The stores of such lists hold one and add their own operations through lock().
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/state/list_salvage/list_salvage.hpp"
#include "util/guarded.hpp"
#include "util/log.hpp"
#include "util/result.hpp"
#include "util/store_file.hpp"

namespace zephlin {

template <class T>
class IdListStore {
 public:
  using List = std::vector<T>;
  using ParseFn = util::Result<List> (*)(std::string_view text);
  using WriteFn = std::string (*)(const List& list);
  // One record of the list on its own, for a file whose whole does not read.
  using ReadOneFn = util::Result<T> (*)(const util::Json& record);

  // Loads path unless it is empty (a list without a file is never written). Never fails: a missing
  // file gives an empty list; one that cannot be read or parsed is moved aside first. When the whole
  // does not read, the records that read_one still takes are kept (the file is copied aside whole)
  // and written back at once, so the next start reads a sound file.
  // A changing operation whose save fails leaves the list as it was before it, logs warn_prefix and
  // the error and answers it.
  IdListStore(std::filesystem::path path, std::string lock_name, ParseFn parse, ReadOneFn read_one, WriteFn write,
              std::string warn_prefix, util::Logger& log)
      : path_(std::move(path)), parse_(parse), read_one_(read_one), write_(write), warn_prefix_(std::move(warn_prefix)), log_(log),
        items_(std::move(lock_name)) {
    if (path_.empty()) return;
    bool salvaged = false;
    auto loaded = util::store_file::load_salvaging<List>(
        path_, parse,
        [&](std::string_view text) {
          salvaged = true;
          return list_salvage::salvage_list<T>(text, read_one);
        },
        log_);
    if (!loaded) return;
    items_.set(std::move(*loaded));
    if (salvaged) save_logged();
  }
  IdListStore(const IdListStore&) = delete;
  IdListStore& operator=(const IdListStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  List list() { return items_.copy(); }

  template <class Pred>
  std::optional<T> find_first(Pred&& pred) {
    auto l = items_.lock();
    for (const auto& item : *l)
      if (pred(item)) return item;
    return std::nullopt;
  }
  std::optional<T> get(std::string_view id) {
    return find_first([&](const T& item) { return item.id == id; });
  }

  // Replaces the first record with the same id whole, in place, or appends; saves. True when appended.
  util::Result<bool> upsert(T item, util::store_file::Batch* batch = nullptr) {
    bool appended = true;
    auto saved = change([&](List& l) {
      auto it = std::find_if(l.begin(), l.end(), [&](const T& x) { return x.id == item.id; });
      if (it != l.end()) {
        *it = std::move(item);
        appended = false;
      } else {
        l.push_back(std::move(item));
      }
      return true;
    }, batch);
    if (!saved.ok()) return util::err(saved.error());
    return appended;
  }

  // Removes every matching record; saves only when one was removed. Returns the number removed.
  template <class Pred>
  util::Result<std::size_t> remove_if(Pred&& pred, util::store_file::Batch* batch = nullptr) {
    std::size_t removed = 0;
    auto saved = change([&](List& l) {
      removed = std::erase_if(l, pred);
      return removed > 0;
    }, batch);
    if (!saved.ok()) return util::err(saved.error());
    return removed;
  }
  util::Result<std::size_t> remove(std::string_view id, util::store_file::Batch* batch = nullptr) {
    return remove_if([&](const T& item) { return item.id == id; }, batch);
  }

  // Puts the list in place as given (duplicates and order kept) and saves.
  util::Status replace_all(List items, util::store_file::Batch* batch = nullptr) {
    return change([&](List& l) {
      l = std::move(items);
      return true;
    }, batch);
  }

  util::Status clear(util::store_file::Batch* batch = nullptr) {
    return change([](List& l) {
      l.clear();
      return true;
    }, batch);
  }

  // One locked read-modify-write: `edit` changes the list and answers whether it did; a changed list
  // is saved, and when the save fails the list is put back as it was before the edit, the failure
  // logged as warn_prefix and answered. Handed a change, the save is part of it: the list in memory
  // is then ahead of the file until the change commits, and a refused save keeps what the change
  // saved before.
  template <class Edit>
  util::Status change(Edit&& edit, util::store_file::Batch* batch = nullptr) {
    auto l = items_.lock();
    List before = *l;
    if (!edit(*l)) return util::Status::success();
    auto s = save_locked(*l, batch);
    if (s.ok()) return s;
    *l = std::move(before);
    log_.warn(warn_prefix_ + s.error());
    return util::err(warn_prefix_ + s.error());
  }

  // Reads the file again: for a change across stores whose files did not take their place.
  void reload() {
    if (path_.empty()) return;
    auto loaded = util::store_file::load_salvaging<List>(
        path_, parse_, [&](std::string_view text) { return list_salvage::salvage_list<T>(text, read_one_); }, log_);
    items_.set(loaded ? std::move(*loaded) : List{});
  }

  // For the stores' own operations; release it before saving.
  typename util::Guarded<List>::Lock lock() { return items_.lock(); }

  util::Status save(util::store_file::Batch* batch = nullptr) {
    // Held through the write so two saves never share the temporary file.
    auto l = items_.lock();
    return save_locked(*l, batch);
  }

  // For the load's own save: a failure is logged, the list stays in memory for the next save.
  void save_logged() {
    if (auto s = save(); !s.ok()) log_.warn(warn_prefix_ + s.error());
  }

 private:
  util::Status save_locked(const List& list, util::store_file::Batch* batch) {
    if (path_.empty()) return util::Status::success();
    return util::store_file::write(path_, write_(list), batch);
  }

  std::filesystem::path path_;
  ParseFn parse_;
  ReadOneFn read_one_;
  WriteFn write_;
  std::string warn_prefix_;
  util::Logger& log_;
  util::Guarded<List> items_;
};

}  // namespace zephlin

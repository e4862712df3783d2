#pragma once
// Text → position, for the per-node lookups of one generation. Open addressing in one array: a
// generation indexes every node several times over, and a node-based map allocates for each entry.
// Keys are views: the texts must outlive the index.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace zephlin::config {

class TextIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  void reserve(std::size_t n) {
    entries_.reserve(n);
    std::size_t cap = 16;
    while (cap * 2 < n * 3) cap *= 2;
    if (cap > slots_.size()) rehash(cap);
  }
  std::size_t size() const { return entries_.size(); }

  // The value under the key, or npos.
  std::size_t find(std::string_view key) const {
    if (slots_.empty()) return npos;
    const std::uint64_t h = hash(key);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.entry) return npos;
      if (s.tag == tag && entries_[s.entry - 1].first == key) return entries_[s.entry - 1].second;
    }
  }
  bool contains(std::string_view key) const { return find(key) != npos; }

  // Adds the key; false (and nothing changed) when it is there already.
  bool insert(std::string_view key, std::size_t value) { return put(key, value, false); }
  // Adds the key or replaces its value.
  void assign(std::string_view key, std::size_t value) { put(key, value, true); }

 private:
  // Small slots keep the probed array in cache; the keys sit in entries_.
  struct Slot {
    std::uint32_t tag = 0;    // the hash's upper half
    std::uint32_t entry = 0;  // 1 + position in entries_; 0: free
  };

  static std::uint64_t hash(std::string_view k) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ k.size();
    const char* p = k.data();
    std::size_t n = k.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    if (n) {
      // Whole-word loads only: a word put together byte by byte stalls the load that reads it.
      std::uint64_t w;
      if (k.size() >= 8) {
        std::memcpy(&w, k.data() + k.size() - 8, 8);
      } else if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        w = (std::uint64_t{a} << 32) | b;
      } else {
        w = std::uint64_t{static_cast<unsigned char>(p[0])} | std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
            std::uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
      }
      h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    }
    h ^= h >> 29;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    return h;
  }

  bool put(std::string_view key, std::size_t value, bool replace) {
    if ((entries_.size() + 1) * 3 > slots_.size() * 2) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::uint64_t h = hash(key);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.entry) {
        entries_.emplace_back(key, value);
        s = Slot{tag, static_cast<std::uint32_t>(entries_.size())};
        return true;
      }
      if (s.tag == tag && entries_[s.entry - 1].first == key) {
        if (replace) entries_[s.entry - 1].second = value;
        return false;
      }
    }
  }

  void rehash(std::size_t cap) {
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const std::uint64_t h = hash(entries_[e].first);
      for (std::size_t i = h & mask_;; i = (i + 1) & mask_)
        if (!slots_[i].entry) {
          slots_[i] = Slot{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(e + 1)};
          break;
        }
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::pair<std::string_view, std::size_t>> entries_;
  std::size_t mask_ = 0;
};

}  // namespace zephlin::config

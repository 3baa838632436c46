// KeyTable: a map from 32-byte digest keys to values in one open-addressed array, for the
// replay's per-Run stores that every dispatch line probes (a Run holds up to hundreds of
// thousands of dispatches). Linear probing, at most half full; an erase shifts the following
// entries back, so no tombstones build up while dispatches start and finish.
//
// The keys are SHA-256 output, so their first eight bytes are the hash. find gives a pointer
// to the entry (nullptr when absent, which is also end()); an insert may move entries, so a
// pointer is valid only until the next insert. Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace engine::journal {

// The hash of a digest key: its first eight bytes (SHA-256 output is uniform in any of them).
struct Key32Hash {
  std::size_t operator()(const std::array<std::uint8_t, 32>& key) const noexcept {
    std::size_t h = 0;
    std::memcpy(&h, key.data(), sizeof h);
    return h;
  }
};

template <class T>
class KeyTable {
 public:
  using Key = std::array<std::uint8_t, 32>;
  struct Entry {
    Key first{};
    T second{};
  };
  using iterator = Entry*;
  using const_iterator = const Entry*;

  [[nodiscard]] Entry* find(const Key& key) noexcept {
    if (size_ == 0) return nullptr;
    const std::size_t i = slotOf(key);
    return full_[i] != 0 ? &entries_[i] : nullptr;
  }
  [[nodiscard]] const Entry* find(const Key& key) const noexcept {
    return const_cast<KeyTable*>(this)->find(key);
  }
  [[nodiscard]] Entry* end() noexcept { return nullptr; }
  [[nodiscard]] const Entry* end() const noexcept { return nullptr; }
  [[nodiscard]] bool contains(const Key& key) const noexcept { return find(key) != nullptr; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // Adds the key with its value when absent; an entry already there is left as it is.
  void emplace(const Key& key, T value) {
    if (2 * (size_ + 1) > full_.size()) grow();
    const std::size_t i = slotOf(key);
    if (full_[i] != 0) return;
    entries_[i].first = key;
    entries_[i].second = std::move(value);
    full_[i] = 1;
    ++size_;
  }
  void insert(const Key& key) { emplace(key, T{}); }
  void insert_or_assign(const Key& key, T value) {
    if (Entry* e = find(key)) {
      e->second = std::move(value);
      return;
    }
    emplace(key, std::move(value));
  }

  void erase(const Key& key) noexcept {
    if (size_ == 0) return;
    const std::size_t i = slotOf(key);
    if (full_[i] != 0) eraseSlot(i);
  }
  void erase(Entry* entry) noexcept {
    if (entry != nullptr) eraseSlot(static_cast<std::size_t>(entry - entries_.data()));
  }

  // Empties the table and keeps its array, unless it grew far past a small Run.
  void clear() {
    if (size_ == 0) return;
    if (full_.size() > kShrinkAbove) {
      entries_.clear();
      entries_.shrink_to_fit();
      full_.clear();
      full_.shrink_to_fit();
    } else {
      for (std::size_t i = 0; i < full_.size(); ++i) {
        if (full_[i] != 0) entries_[i].second = T{};
      }
      std::fill(full_.begin(), full_.end(), std::uint8_t{0});
    }
    size_ = 0;
  }

 private:
  static constexpr std::size_t kShrinkAbove = std::size_t{1} << 16;

  [[nodiscard]] static std::size_t hashOf(const Key& key) noexcept { return Key32Hash{}(key); }
  // The slot holding the key, or the empty slot where it would go; the array is never full.
  [[nodiscard]] std::size_t slotOf(const Key& key) const noexcept {
    const std::size_t mask = full_.size() - 1;
    std::size_t i = hashOf(key) & mask;
    while (full_[i] != 0 && entries_[i].first != key) i = (i + 1) & mask;
    return i;
  }

  void eraseSlot(std::size_t hole) noexcept {
    const std::size_t mask = full_.size() - 1;
    std::size_t j = hole;
    for (;;) {
      j = (j + 1) & mask;
      if (full_[j] == 0) break;
      const std::size_t home = hashOf(entries_[j].first) & mask;
      // The entry at j may move into the hole when its home is not in (hole, j] (cyclically).
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      entries_[hole] = std::move(entries_[j]);
      hole = j;
    }
    entries_[hole].second = T{};
    full_[hole] = 0;
    --size_;
  }

  void grow() {
    std::vector<Entry> oldEntries = std::move(entries_);
    std::vector<std::uint8_t> oldFull = std::move(full_);
    const std::size_t n = oldFull.empty() ? 64 : oldFull.size() * 2;
    entries_.assign(n, Entry{});
    full_.assign(n, 0);
    for (std::size_t i = 0; i < oldFull.size(); ++i) {
      if (oldFull[i] == 0) continue;
      const std::size_t k = slotOf(oldEntries[i].first);
      entries_[k] = std::move(oldEntries[i]);
      full_[k] = 1;
    }
  }

  std::vector<Entry> entries_;
  std::vector<std::uint8_t> full_;
  std::size_t size_ = 0;
};

// A set of digest keys.
struct KeyTableEmpty {};
using KeyTableSet = KeyTable<KeyTableEmpty>;

}  // namespace engine::journal

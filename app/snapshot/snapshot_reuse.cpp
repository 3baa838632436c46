#include "app/snapshot/snapshot_reuse.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "app/base/known_secrets.h"
#include "app/snapshot/snapshot_text.h"
#include "platform/crypto/sha256.h"

namespace app::snapshot {

SnapshotTextReuse::SnapshotTextReuse(SnapshotTextReuse&& other) noexcept
    : reused(other.reused),
      kept(other.kept),
      entries_(std::move(other.entries_)),
      setDigest_(other.setDigest_),
      setChanges_(other.setChanges_),
      hasSet_(other.hasSet_) {
  other.clear();
  other.hasSet_ = false;
}

SnapshotTextReuse& SnapshotTextReuse::operator=(SnapshotTextReuse&& other) noexcept {
  if (this != &other) {
    clear();
    // The entries move only within one memory; from another the store starts empty, as a copy
    // does (a move between memories would copy the texts and leave the old blocks to be wiped).
    const bool sameMemory = entries_.get_allocator() == other.entries_.get_allocator();
    if (sameMemory) entries_.swap(other.entries_);
    other.clear();
    setDigest_ = other.setDigest_;
    setChanges_ = other.setChanges_;
    hasSet_ = std::exchange(other.hasSet_, false) && sameMemory;
    reused = other.reused;
    kept = other.kept;
  }
  return *this;
}

SnapshotTextReuse::~SnapshotTextReuse() { clear(); }

void SnapshotTextReuse::wipe(Entry& e) noexcept {
  // The copies of the texts may hold what the masking set was to find in them.
  // So may the JSON written from them, under a set that did not hold it yet.
  if (!e.source.empty()) std::memset(e.source.data(), 0, e.source.size());
  if (!e.output.empty()) std::memset(e.output.data(), 0, e.output.size());
}

void SnapshotTextReuse::clear() noexcept {
  for (auto& [key, entry] : entries_) wipe(entry);
  entries_.clear();
}

std::optional<std::array<std::uint8_t, 32>> SnapshotTextReuse::setDigest(
    std::span<const std::string_view> secrets) noexcept {
  // What is masked is decided by the set of distinct secrets alone (the longest one found at a
  // place is masked, whichever holds it): the same secret kept for several tasks, or under
  // several keys, or gathered in another order, is the same set.
  using Digest = std::array<std::uint8_t, 32>;
  std::vector<Digest> each;
  const auto add = [&](std::string_view s) noexcept {
    const platform::crypto::Sha256Digest d = platform::crypto::sha256(s);
    Digest out;
    std::memcpy(out.data(), d.data(), out.size());
    each.push_back(out);
  };
  try {
    each.reserve(secrets.size() + knownSecretCount() + 8);
    for (std::string_view s : secrets)
      if (!s.empty()) add(s);
    bool room = true;
    forEachKnownSecret([&](std::string_view s) noexcept {
      if (each.size() == each.capacity()) return room = false;
      if (!s.empty()) add(s);
      return true;
    });
    if (!room) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  std::sort(each.begin(), each.end());
  each.erase(std::unique(each.begin(), each.end()), each.end());
  platform::crypto::Sha256State hash;
  for (const Digest& d : each) hash.update(std::span<const std::uint8_t>(d.data(), d.size()));
  const platform::crypto::Sha256Digest d = hash.digest();
  Digest out;
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

void SnapshotTextReuse::begin(std::span<const std::string_view> secrets) noexcept {
  // Read before the digest and the build read the set, so that any change after it is seen at the end.
  setChanges_ = knownSecretChanges();
  const auto digest = setDigest(secrets);
  if (!hasSet_ || !digest || *digest != setDigest_) clear();
  hasSet_ = digest.has_value();
  if (digest) setDigest_ = *digest;
  for (auto& [key, entry] : entries_) {
    entry.used = false;
  }
}

bool SnapshotTextReuse::end(bool succeeded, std::span<const std::string_view> secrets) noexcept {
  const auto digest = setDigest(secrets);
  if (!hasSet_ || !digest || *digest != setDigest_ || knownSecretChanges() != setChanges_) {
    clear();
    hasSet_ = false;
    return false;
  }
  if (!succeeded) return true;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.used) {
      ++it;
      continue;
    }
    wipe(it->second);
    it = entries_.erase(it);
  }
  return true;
}

SnapshotTextReuse::Found SnapshotTextReuse::find(Kind kind, std::string_view source,
                                                 std::span<const std::uint64_t> ends) noexcept {
  if (!hasSet_ || source.size() < kReusedTextBytes) return {};
  const auto it = entries_.find(Key{source.data(), source.size(), kind});
  if (it == entries_.end()) return {};
  Entry& e = it->second;
  if (e.ends.size() != ends.size() || !std::equal(ends.begin(), ends.end(), e.ends.begin()) ||
      std::memcmp(e.source.data(), source.data(), source.size()) != 0)
    return {};
  e.used = true;
  ++reused;
  return {true, e.output, e.flag};
}

void SnapshotTextReuse::keep(Kind kind, std::string_view source, std::span<const std::uint64_t> ends,
                             std::string_view output, std::uint8_t flag) noexcept {
  if (!hasSet_ || source.size() < kReusedTextBytes) return;
  try {
    Entry& e = entries_.try_emplace(Key{source.data(), source.size(), kind}).first->second;
    wipe(e);
    e.source.assign(source);
    e.ends.assign(ends.begin(), ends.end());
    e.output.assign(output);
    e.flag = flag;
    e.used = true;
    ++kept;
  } catch (...) {
    const auto it = entries_.find(Key{source.data(), source.size(), kind});
    if (it != entries_.end()) {
      wipe(it->second);
      entries_.erase(it);
    }
  }
}

}  // namespace app::snapshot

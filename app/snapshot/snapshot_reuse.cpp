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
      tasksReused(other.tasksReused),
      tasksKept(other.tasksKept),
      entries_(std::move(other.entries_)),
      tasks_(std::move(other.tasks_)),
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
    if (sameMemory) {
      entries_.swap(other.entries_);
      tasks_.swap(other.tasks_);
    }
    other.clear();
    setDigest_ = other.setDigest_;
    setChanges_ = other.setChanges_;
    hasSet_ = std::exchange(other.hasSet_, false) && sameMemory;
    reused = other.reused;
    kept = other.kept;
    tasksReused = other.tasksReused;
    tasksKept = other.tasksKept;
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
  for (auto& [id, entry] : tasks_) wipe(entry);
  tasks_.clear();
  writing_ = nullptr;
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
  for (auto& [id, entry] : tasks_) entry.used = false;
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
  // A task no longer written (deleted, or its slot given to another) goes too.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second.used) {
      ++it;
      continue;
    }
    wipe(it->second);
    it = tasks_.erase(it);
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
  noteText(it->first);
  return {true, e.output, e.flag};
}

void SnapshotTextReuse::noteText(const Key& key) noexcept {
  if (writing_ == nullptr) return;
  try {
    writing_->texts.push_back(key);
  } catch (...) {
    // Unnoted, the text is only written again when the task is.
  }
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
    noteText(Key{source.data(), source.size(), kind});
  } catch (...) {
    const auto it = entries_.find(Key{source.data(), source.size(), kind});
    if (it != entries_.end()) {
      wipe(it->second);
      entries_.erase(it);
    }
  }
}

std::optional<std::string_view> SnapshotTextReuse::findTask(std::uint64_t id, std::string_view inputs) noexcept {
  if (!hasSet_) return std::nullopt;
  try {
    Entry& e = tasks_.try_emplace(id).first->second;
    e.used = true;
    if (e.written && e.source.size() == inputs.size() && std::memcmp(e.source.data(), inputs.data(), inputs.size()) == 0) {
      ++tasksReused;
      for (const Key& key : e.texts) {
        const auto text = entries_.find(key);
        if (text != entries_.end()) text->second.used = true;
      }
      return std::string_view(e.output);
    }
    // What the task is written from now: the JSON follows once written.
    wipe(e);
    e.written = false;
    e.output.clear();
    e.texts.clear();
    e.source.assign(inputs);
    writing_ = &e;
  } catch (...) {
    writing_ = nullptr;
    const auto it = tasks_.find(id);
    if (it != tasks_.end()) {
      wipe(it->second);
      tasks_.erase(it);
    }
  }
  return std::nullopt;
}

void SnapshotTextReuse::keepTask(std::uint64_t id, std::string_view output, bool succeeded) noexcept {
  writing_ = nullptr;
  const auto it = tasks_.find(id);
  if (!succeeded || !hasSet_ || it == tasks_.end() || it->second.written) return;
  try {
    it->second.output.assign(output);
    it->second.written = true;
    ++tasksKept;
  } catch (...) {
    wipe(it->second);
    tasks_.erase(it);
  }
}

}  // namespace app::snapshot

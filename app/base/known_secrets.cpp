/*
 * Keeps the process's keyed secrets in one vector under a mutex and mirrors their count and
 * greatest length in atomics, which are read without the lock. Both writers change the vector
 * first and then call publish while still holding the lock. The change counter moves separately,
 * once for each entry erased or added.
 */
#include "app/base/known_secrets.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/base/wipe_text.h"

namespace app {
namespace {

struct Entry {
  std::string key;
  std::string secret;
};

struct KnownSecretSet {
  std::mutex lock;
  std::vector<Entry> entries;
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> longest{0};
  std::atomic<std::uint64_t> changes{0};  // bumped under the lock with each entry kept or erased

  // Call with the lock held. The maximum is found afresh because erasing the longest entry cannot
  // tell which length comes next.
  void publish() noexcept {
    std::size_t n = 0;
    for (const Entry& e : entries) n = std::max(n, e.secret.size());
    longest.store(n, std::memory_order_release);
    count.store(entries.size(), std::memory_order_release);
  }
  // The last entry fills the hole, so order is not kept: erasing index 0 of A, B, C leaves C, B.
  // Callers stop their loop afterwards.
  void eraseAt(std::size_t i) noexcept {
    changes.fetch_add(1, std::memory_order_acq_rel);
    wipeText(entries[i].secret);
    if (i + 1 != entries.size()) std::swap(entries[i], entries.back());
    entries.pop_back();
  }
};

// Made once and kept for the life of the process (the masking may run while the process ends).
KnownSecretSet& set() noexcept {
  static KnownSecretSet* s = new KnownSecretSet();
  return *s;
}

}  // namespace

bool rememberKnownSecret(std::string_view key, std::string_view secret) noexcept {
  KnownSecretSet& s = set();
  std::lock_guard guard(s.lock);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    if (s.entries[i].key != key) continue;
    // Storing the same secret again returns before any change, so the change counter stays still.
    if (s.entries[i].secret == secret && secret.size() >= kMinKnownSecretBytes) return true;
    s.eraseAt(i);
    break;
  }
  bool kept = true;
  if (secret.size() >= kMinKnownSecretBytes) {
    // The old entry is already gone here, so replacing a key in a full set still succeeds: 256,
    // then 255, then 256.
    if (s.entries.size() >= kMaxKnownSecrets) {
      kept = false;
    } else {
      try {
        Entry e;
        e.key.assign(key);
        e.secret.reserve(std::max<std::size_t>(secret.size(), 32));  // never inline: moves then carry no copy
        e.secret.assign(secret);
        s.entries.push_back(std::move(e));
        // Reached only once push_back has succeeded, so a throw counts no addition.
        s.changes.fetch_add(1, std::memory_order_acq_rel);
      } catch (...) {
        kept = false;
      }
    }
  }
  // Needed on failure too, since the key's old entry may have been erased above.
  s.publish();
  return kept;
}

void forgetKnownSecret(std::string_view key) noexcept {
  KnownSecretSet& s = set();
  std::lock_guard guard(s.lock);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    if (s.entries[i].key == key) {
      s.eraseAt(i);
      break;
    }
  }
  s.publish();
}

std::size_t knownSecretCount() noexcept { return set().count.load(std::memory_order_acquire); }

std::size_t longestKnownSecret() noexcept { return set().longest.load(std::memory_order_acquire); }

std::uint64_t knownSecretChanges() noexcept { return set().changes.load(std::memory_order_acquire); }

// The views point into the stored bytes and hold only while the lock does; a visitor must copy
// what it needs later.
bool visitKnownSecrets(void* context, bool (*visit)(void* context, std::string_view secret) noexcept) noexcept {
  KnownSecretSet& s = set();
  std::lock_guard guard(s.lock);
  for (const Entry& e : s.entries)
    if (!visit(context, e.secret)) return false;
  return true;
}

}  // namespace app
